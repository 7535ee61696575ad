/*
 * Builds the texts that name a device's holder; the in-use sentence wraps the holder text, so both
 * escape the program name alike.
 */
#include "d2xx/port_in_use.h"

#include "platform/text.h"

namespace d2xx {

std::string HolderText(long pid, const std::string& program) {
    return "PID " + std::to_string(pid) +
           (program.empty() ? "" : " (" + platform::EscapeControls(program) + ")");
}

std::string InUseText(const std::string& node, long pid, const std::string& program) {
    return node + " is in use by " + HolderText(pid, program);
}

} // namespace d2xx
