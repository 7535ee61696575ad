#include "d2xx/selection.h"

#include <cstdint>

namespace d2xx {

bool Selection::Matches(const PortInfo& info) const {
    // FT_GetDeviceInfo, and so --list, gives the first 15 characters of a longer serial
    // number; the whole one, as the system shows it, is taken too.
    const size_t shown = kSerialSize - 1;
    const bool serial_matches =
        serial.empty() || info.serial == serial ||
        (serial.size() == shown && info.serial.size() > shown && info.serial.starts_with(serial));
    return serial_matches && (port.empty() || info.port == port);
}

std::string Selection::Describe() const {
    std::string text;
    if (!serial.empty()) text = "with serial number \"" + serial + "\"";
    if (!port.empty()) text += (text.empty() ? "on port " : " on port ") + port;
    return text;
}

SelectingBackend::SelectingBackend(std::shared_ptr<Backend> inner, Selection selection)
    : inner_(std::move(inner)), selection_(std::move(selection)) {}

std::vector<int> SelectingBackend::Chosen() {
    std::vector<int> chosen;
    const std::vector<PortInfo> ports = inner_->Ports();
    for (size_t i = 0; i < ports.size(); ++i)
        if (selection_.Matches(ports[i])) chosen.push_back(static_cast<int>(i));
    return chosen;
}

std::vector<PortInfo> SelectingBackend::Ports() {
    std::vector<PortInfo> out;
    for (PortInfo& info : inner_->Ports())
        if (selection_.Matches(info)) out.push_back(std::move(info));
    return out;
}

FT_STATUS SelectingBackend::ListDevices(void* arg1, void* arg2, DWORD flags) {
    const DWORD text_flags = flags & (FT_OPEN_BY_SERIAL_NUMBER | FT_OPEN_BY_DESCRIPTION);
    if (flags & FT_LIST_NUMBER_ONLY) {
        if (!arg1) return FT_INVALID_PARAMETER;
        *static_cast<DWORD*>(arg1) = static_cast<DWORD>(Chosen().size());
        return FT_OK;
    }
    if (flags & FT_LIST_BY_INDEX) {
        const auto index = reinterpret_cast<uintptr_t>(arg1);
        const std::vector<int> chosen = Chosen();
        if (index >= chosen.size()) return FT_DEVICE_NOT_FOUND;
        return inner_->ListDevices(reinterpret_cast<void*>(uintptr_t(chosen[index])), arg2,
                                   FT_LIST_BY_INDEX | text_flags);
    }
    if (flags & FT_LIST_ALL) {
        // arg1: null-terminated array of buffer pointers; arg2: the count.
        if (!arg1 || !arg2) return FT_INVALID_PARAMETER;
        const std::vector<int> chosen = Chosen();
        auto** buffers = static_cast<char**>(arg1);
        for (size_t i = 0; i < chosen.size() && buffers[i]; ++i) {
            FT_STATUS st = inner_->ListDevices(reinterpret_cast<void*>(uintptr_t(chosen[i])),
                                               buffers[i], FT_LIST_BY_INDEX | text_flags);
            if (st != FT_OK) return st;
        }
        *static_cast<DWORD*>(arg2) = static_cast<DWORD>(chosen.size());
        return FT_OK;
    }
    return FT_INVALID_ARGS;
}

FT_STATUS SelectingBackend::Open(int index, FT_HANDLE* handle) {
    // Chosen again at each open, so that the index names the converter asked for even
    // when others were plugged in or out since they were counted.
    const std::vector<int> chosen = Chosen();
    if (index < 0 || static_cast<size_t>(index) >= chosen.size()) return FT_DEVICE_NOT_FOUND;
    return inner_->Open(chosen[static_cast<size_t>(index)], handle);
}

} // namespace d2xx
