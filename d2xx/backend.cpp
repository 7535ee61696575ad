/*
 * Gives backends shared answers to listing calls and a polling fallback for noticing converters
 * come and go. The default port list is built from a backend's own ListDevices, first the count
 * and then one serial per index, and the default wait compares that list with the caller's. A
 * backend that lists its converters itself can pass callbacks to the flag handling here and use
 * the text writer to fill buffers.
 */
#include "d2xx/backend.h"

#include "platform/wait.h"

#include <algorithm>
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
        // A separator needs a number before it, so "-3" and "1-.2" fail here.
        if (digits == 0) return false;
        if (c == '-' && !dash) {
            dash = true;
        } else if (c != '.' || !dash) {
            return false;
        }
        digits = 0;
    }
    // Rejects a lone number such as "12" and a trailing separator as in "1-".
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
        // Added even when the serial could not be read, so that an entry's position stays the
        // converter's index.
        out.push_back(std::move(info));
    }
    return out;
}

FT_STATUS Backend::WaitForPorts(const std::vector<PortInfo>& known, DWORD ms, uint64_t seen) {
    ++rescans_;
    if (Ports() != known) return FT_OK;
    // An endless wait is cut to kRescanMs too; the caller's next call finds what changed during
    // the sleep.
    platform::WaitFor(seen, std::min(ms, kRescanMs));
    return FT_OK;
}

FT_STATUS AnswerListDevices(void* arg1, void* arg2, DWORD flags, const ListCount& count,
                            const ListText& text) {
    if (flags & FT_LIST_NUMBER_ONLY) {
        if (!arg1) return FT_INVALID_PARAMETER;
        *static_cast<DWORD*>(arg1) = count(false);
        return FT_OK;
    }
    if (!(flags & (FT_LIST_BY_INDEX | FT_LIST_ALL))) return FT_INVALID_ARGS;
    // The caller's buffers would be DWORDs, not texts.
    if (flags & FT_OPEN_BY_LOCATION) return FT_NOT_SUPPORTED;
    if (flags & FT_LIST_BY_INDEX) {
        // The pointer's value is itself the index, not an address.
        const auto index = reinterpret_cast<uintptr_t>(arg1);
        const DWORD n = count(true);
        if (index >= n || !arg2) return FT_DEVICE_NOT_FOUND;
        return text(static_cast<DWORD>(index), static_cast<char*>(arg2));
    }
    if (!arg1 || !arg2) return FT_INVALID_PARAMETER;
    const DWORD n = count(true);
    auto** buffers = static_cast<char**>(arg1);
    for (DWORD i = 0; i < n && buffers[i]; ++i)
        if (FT_STATUS st = text(i, buffers[i]); st != FT_OK) return st;
    *static_cast<DWORD*>(arg2) = n;
    return FT_OK;
}

void PutListedText(char* out, DWORD flags, std::string_view serial, std::string_view description) {
    const bool by_description = flags & FT_OPEN_BY_DESCRIPTION;
    const std::string_view text = by_description ? description : serial;
    // Leaves room for the zero byte: a 20-byte serial is cut to 15.
    const size_t n = std::min(text.size(), (by_description ? kDescriptionSize : kSerialSize) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

} // namespace d2xx
