/*
 * Models the receive side of a USB serial converter as a queue of byte runs, each with its own
 * start time and gap. Queued bytes go through Push, which keeps the readable times in order;
 * RxReady, NextRxDue and TakeRx then work out from the caller's `now` what can be read, so no
 * timer runs here. rx_size_ counts the untaken bytes and has to change together with rx_.
 * TakeFault hands out the scripted failures.
 */
#include "sim/converter.h"

#include "platform/wait.h"

#include <algorithm>
#include <cstring>
#include <utility>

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

Converter::Converter() {
    SetDescription("R62 FT-X");
    SetSerial("R62SIM01");
}

void Converter::SetDescription(const std::string& text) {
    // Cleared first, so that a shorter text leaves no tail of the old one.
    description.fill(0);
    std::memcpy(description.data(), text.data(), std::min(text.size(), description.size()));
}

void Converter::SetSerial(const std::string& text) {
    serial.fill(0);
    std::memcpy(serial.data(), text.data(), std::min(text.size(), serial.size()));
}

void Converter::QueueRx(const uint8_t* data, size_t size, uint64_t at, uint32_t gap_ms) {
    if (size > 0) Push({at, gap_ms, 0, size, std::vector<uint8_t>(data, data + size)});
}

void Converter::QueueRx(std::vector<uint8_t>&& data, uint64_t at, uint32_t gap_ms) {
    const size_t size = data.size();
    if (size > 0) Push({at, gap_ms, 0, size, std::move(data)});
}

void Converter::QueueRxFill(uint8_t value, size_t count, uint64_t at, uint32_t gap_ms) {
    if (count > 0) Push({at, gap_ms, 0, count, {}, value});
}

void Converter::Push(RxRun run) {
    // Bytes never overtake each other: one queued later is readable no earlier.
    run.floor = rx_.empty() ? 0 : rx_.back().Due(rx_.back().size - 1);
    rx_size_ += run.size;
    rx_.push_back(std::move(run));
    platform::NotifyInput();
}

// With at 100, gap 10 and now 125, (125 - 100) / 10 + 1 = 3 bytes have come due; if one was taken,
// 2 are left. Bytes whose own time lies before floor come due together at floor.
size_t Converter::RxRun::Ready(uint64_t now) const {
    if (floor > now || at > now) return 0;
    // Byte i is readable once at + i * gap has passed.
    const uint64_t last = gap == 0 ? size : (now - at) / gap + 1;
    return last > taken ? size_t(std::min<uint64_t>(last, size)) - taken : 0;
}

size_t Converter::RxReady(uint64_t now) const {
    size_t ready = 0;
    for (const RxRun& run : rx_) {
        const size_t n = run.Ready(now);
        ready += n;
        // Later runs cannot be readable before this one's last byte.
        if (run.taken + n < run.size) break;
    }
    return ready;
}

uint64_t Converter::NextRxDue(uint64_t now) const {
    uint64_t due = Peer::kNoneDue;
    for (const RxRun& run : rx_) {
        // Index of the run's first byte still to come; it equals size when the whole run is
        // readable.
        const size_t next = run.taken + run.Ready(now);
        if (next < run.size) {
            due = run.Due(next);
            break;
        }
    }
    if (peer) due = std::min(due, peer->NextDue(now));
    return due;
}

size_t Converter::TakeRx(uint8_t* out, size_t max, uint64_t now) {
    const size_t n = std::min(max, RxReady(now));
    size_t done = 0;
    while (done < n) {
        // n never exceeds RxReady, so the front run exists and the part taken from it is due.
        RxRun& run = rx_.front();
        const size_t part = std::min(run.size - run.taken, n - done);
        if (out && run.bytes.empty())
            std::memset(out + done, run.fill, part);
        else if (out)
            std::memcpy(out + done, run.bytes.data() + run.taken, part);
        run.taken += part;
        done += part;
        if (run.taken == run.size) rx_.pop_front();
    }
    rx_size_ -= n;
    return n;
}

void Converter::PurgeRx(uint64_t now) {
    TakeRx(nullptr, RxReady(now), now);
}

void Converter::ClearRx() {
    rx_.clear();
    rx_size_ = 0;
}

size_t Converter::CountCalls(Call call) const {
    return static_cast<size_t>(std::count_if(
        calls.begin(), calls.end(), [call](const CallRecord& r) { return r.call == call; }));
}

// With skip 2 and times 1 the third call fails and later ones pass. The result points into
// `faults` and does not outlive ClearFaults.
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
