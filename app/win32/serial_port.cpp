#include "app/serial_port.h"

#include "d2xx/backend.h"
#include "link/d2xx_unit.h"

#include <atomic>
#include <mutex>

namespace app {

namespace {

// The number the library gave while the converter was open; 0 for none.
std::atomic<int32_t> com_port{0};

} // namespace

void NoteComPort() {
    std::lock_guard<std::recursive_mutex> lock(LinkMutex());
    const auto backend = d2xx::CurrentBackend();
    if (!backend || !LinkOpen.load()) return;
    int32_t number = -1;
    try {
        if (backend->GetComPortNumber(LinkHandle.load(), &number) != d2xx::FT_OK) return;
    } catch (...) {
        return;
    }
    if (number > 0) com_port.store(number);
}

HandOff WaitForHandOff(const std::string& /*backend*/, const std::string& /*usb_port*/) {
    HandOff out;
    if (const int32_t number = com_port.load(); number > 0) out.com_port = number;
    return out;
}

} // namespace app
