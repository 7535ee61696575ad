#include "sim/converter.h"

#include "platform/wait.h"

#include <algorithm>
#include <cstring>

namespace sim {

const char* CallName(Call call) {
    switch (call) {
    case Call::ListDevices:
        return "FT_ListDevices";
    case Call::Open:
        return "FT_Open";
    case Call::Close:
        return "FT_Close";
    case Call::Read:
        return "FT_Read";
    case Call::Write:
        return "FT_Write";
    case Call::SetBaudRate:
        return "FT_SetBaudRate";
    case Call::SetDataCharacteristics:
        return "FT_SetDataCharacteristics";
    case Call::SetFlowControl:
        return "FT_SetFlowControl";
    case Call::Purge:
        return "FT_Purge";
    case Call::GetQueueStatus:
        return "FT_GetQueueStatus";
    case Call::GetDeviceInfo:
        return "FT_GetDeviceInfo";
    case Call::GetDriverVersion:
        return "FT_GetDriverVersion";
    }
    return "?";
}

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

Converter::Converter() {
    SetDescription("R62 FT-X");
    SetSerial("R62SIM01");
}

void Converter::SetDescription(const std::string& text) {
    description.fill(0);
    std::memcpy(description.data(), text.data(), std::min(text.size(), description.size()));
}

void Converter::SetSerial(const std::string& text) {
    serial.fill(0);
    std::memcpy(serial.data(), text.data(), std::min(text.size(), serial.size()));
}

void Converter::QueueRx(const uint8_t* data, size_t size, uint64_t at) {
    // Bytes never overtake each other: one queued later is readable no earlier.
    uint64_t floor = rx_.empty() ? 0 : rx_.back().at;
    for (size_t i = 0; i < size; ++i) rx_.push_back({std::max(at, floor), data[i]});
    if (size > 0) platform::NotifyWaiters();
}

size_t Converter::RxReady(uint64_t now) const {
    // Arrival times never decrease along the queue.
    auto it = std::partition_point(rx_.begin(), rx_.end(),
                                   [now](const RxByte& b) { return b.at <= now; });
    return static_cast<size_t>(it - rx_.begin());
}

uint64_t Converter::NextRxDue(uint64_t now) const {
    auto it = std::partition_point(rx_.begin(), rx_.end(),
                                   [now](const RxByte& b) { return b.at <= now; });
    uint64_t due = it == rx_.end() ? Peer::kNoneDue : it->at;
    if (peer) due = std::min(due, peer->NextDue(now));
    return due;
}

size_t Converter::TakeRx(uint8_t* out, size_t max, uint64_t now) {
    size_t n = std::min(max, RxReady(now));
    for (size_t i = 0; i < n; ++i) out[i] = rx_[i].value;
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void Converter::PurgeRx(uint64_t now) {
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(RxReady(now)));
}

size_t Converter::CountCalls(Call call) const {
    return static_cast<size_t>(std::count_if(
        calls.begin(), calls.end(), [call](const CallRecord& r) { return r.call == call; }));
}

const Fault* Converter::TakeFault(Call call) {
    auto it = faults.find(call);
    if (it == faults.end()) return nullptr;
    Fault& f = it->second;
    if (f.skip > 0) {
        --f.skip;
        return nullptr;
    }
    if (f.times == 0) return nullptr;
    if (f.times > 0) --f.times;
    return &f;
}

} // namespace sim
