#include "d2xx/backend.h"

#include <cstring>

namespace d2xx {

bool IsUsbPath(const std::string& text) {
    // Numbers of 1 to 3 digits: "BUS-PORT", then ".PORT" for each hub on the way.
    size_t digits = 0;
    bool dash = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
            continue;
        }
        if (digits == 0) return false;
        if (c == '-' && !dash) {
            dash = true;
        } else if (c != '.' || !dash) {
            return false;
        }
        digits = 0;
    }
    return dash && digits > 0;
}

std::vector<PortInfo> Backend::Ports() {
    std::vector<PortInfo> out;
    DWORD count = 0;
    if (ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY) != FT_OK) return out;
    for (DWORD i = 0; i < count; ++i) {
        // Serial buffers hold 16 bytes; the rest is room for a library that writes more.
        char serial[kDescriptionSize + 1] = {};
        PortInfo info;
        if (ListDevices(reinterpret_cast<void*>(uintptr_t(i)), serial,
                        FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER) == FT_OK)
            info.serial.assign(serial, strnlen(serial, kSerialSize));
        out.push_back(std::move(info));
    }
    return out;
}

} // namespace d2xx
