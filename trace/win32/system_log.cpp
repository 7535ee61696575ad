#include "trace/system_log.h"

#include <string>

#include <windows.h>

namespace trace {

// OutputDebugStringA takes a string and never waits for a debugger to read it.
struct SystemLog::Connection {};

SystemLog::SystemLog(std::string) : connection_(std::make_unique<Connection>()) {}

SystemLog::~SystemLog() = default;

bool SystemLog::Write(std::string_view line) {
    const std::string text(line);
    ::OutputDebugStringA(text.c_str());
    return true;
}

} // namespace trace
