/*
 * Simulates the FTDI D2XX driver in memory: each call acts on Converter objects instead of USB
 * hardware. Open turns an index in the current device list into a handle, and the handle calls go
 * through Enter, which finds the converter, records the call and applies unplugging and injected
 * faults before the call does its own work. Written bytes go straight to the converter's peer, and
 * replies become readable as the platform clock advances. Attach and remove times are offsets from
 * one shared start time. One recursive mutex guards the converters, the handles and the counters,
 * and the wait methods let go of it before they sleep.
 */
#include "sim/sim_backend.h"

#include "d2xx/port_in_use.h"
#include "platform/clock.h"
#include "platform/wait.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace sim {

using namespace d2xx;

namespace {

// A converter's string field up to its first zero byte.
template <size_t N> std::string_view Field(const std::array<char, N>& field) {
    return {field.data(), strnlen(field.data(), N)};
}

// Adds without wrapping, so an offset of kNever stays kNever: with a = 1000 and b = kNever, b
// exceeds kNever - 1000 and the sum is capped. Needs a to be no greater than kNever.
uint64_t AddMs(uint64_t a, uint64_t b) {
    return b > Converter::kNever - a ? Converter::kNever : a + b;
}

} // namespace

SimBackend::SimBackend() : start_ms_(platform::NowMs()) {}

SimBackend::SimBackend(std::vector<std::shared_ptr<Converter>> converters)
    : converters_(std::move(converters)), start_ms_(platform::NowMs()) {}

// Shifts every attach and remove time at once, since they are stored as offsets. Converters
// already marked unplugged stay marked.
void SimBackend::SetStart(uint64_t ms) {
    auto lock = Lock();
    start_ms_ = ms;
}

uint64_t SimBackend::Start() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return start_ms_;
}

// Goes by the clock alone and ignores the unplugged flag. The removal moment itself counts as
// gone: with start 1000, attach 500 and remove 2000, the converter is there from 1500 to 2999.
bool SimBackend::Attached(const Converter& c, uint64_t now) const {
    // Present calls this with the mutex already held, which is why the mutex has to be recursive.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // One there from the start is there whatever the clock says.
    return (c.attach_ms == 0 || now >= AddMs(start_ms_, c.attach_ms)) &&
           now < AddMs(start_ms_, c.remove_ms);
}

// Finds the earliest attach or remove time strictly after now, or kNever if none is left. With
// start 1000, attach 500 and remove 2000, it gives 1500 at time 1200 and 3000 at time 1500. A
// change due exactly now is left out, so a wait based on the result is never zero.
uint64_t SimBackend::NextPlugChange(uint64_t now) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    uint64_t next = Converter::kNever;
    for (const auto& c : converters_)
        for (uint64_t at : {AddMs(start_ms_, c->attach_ms), AddMs(start_ms_, c->remove_ms)})
            if (at > now) next = std::min(next, at);
    return next;
}

// Lists the attached converters in the order they were added; a position in this list is the index
// Open takes, so it shifts when an earlier converter comes or goes. The raw pointers rely on
// converters_ keeping the objects alive.
std::vector<Converter*> SimBackend::Present() {
    auto lock = Lock();
    const uint64_t now = platform::NowMs();
    std::vector<Converter*> out;
    for (const auto& c : converters_) {
        // Passing the removal time sets a lasting flag, so handles that are already open start
        // failing as well.
        if (now >= AddMs(start_ms_, c->remove_ms)) c->unplugged = true;
        if (Attached(*c, now)) out.push_back(c.get());
    }
    return out;
}

uint64_t SimBackend::PortWaits() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return port_waits_;
}

// Returns at once if the list already differs from known, otherwise sleeps until the next plug
// change or for ms, whichever is sooner: with ms 5000 and a change 300 ms away it waits at most
// 300. FT_OK does not say that anything changed, so the caller has to compare Ports again.
FT_STATUS SimBackend::WaitForPorts(const std::vector<PortInfo>& known, DWORD ms, uint64_t seen) {
    if (Ports() != known) return FT_OK;
    const uint64_t now = platform::NowMs();
    const uint64_t next = NextPlugChange(now);
    {
        // The count goes up before the sleep, and the lock is dropped at the end of this block so
        // that other threads can use the backend meanwhile.
        auto lock = Lock();
        ++port_waits_;
    }
    // On the virtual clock time moves straight to the next change.
    const uint64_t until = next == Converter::kNever ? platform::kWaitForever : next - now;
    platform::WaitFor(seen, DWORD(std::min<uint64_t>(ms, until)));
    return FT_OK;
}

// A null argument adds a default converter. The returned pointer shares ownership with the
// backend, so the caller can go on changing the converter it added.
std::shared_ptr<Converter> SimBackend::Add(std::shared_ptr<Converter> c) {
    if (!c) c = std::make_shared<Converter>();
    auto lock = Lock();
    converters_.push_back(c);
    return c;
}

SimBackend::HandleList::iterator SimBackend::HandleEntry(FT_HANDLE handle) {
    return std::find_if(handles_.begin(), handles_.end(), [handle](const auto& entry) {
        return entry.first == reinterpret_cast<uintptr_t>(handle);
    });
}

Converter* SimBackend::Find(FT_HANDLE handle) {
    const auto it = HandleEntry(handle);
    return it == handles_.end() ? nullptr : it->second;
}

// Common start of the handle calls; the caller must hold the lock. c is set whenever the handle is
// known, even if an error is returned, so callers can tell an unplugged converter from a bad
// handle. fault stays null unless one was taken, which shows whether a failure was injected.
FT_STATUS SimBackend::Enter(FT_HANDLE handle, Call call, uint64_t arg, Converter*& c,
                            const Fault*& fault) {
    c = Find(handle);
    fault = nullptr;
    if (!c) return FT_INVALID_HANDLE;
    uint64_t now = platform::NowMs();
    if (now >= AddMs(start_ms_, c->remove_ms)) c->unplugged = true;
    // Recorded before the checks below, so calls that then fail are in the list too.
    if (c->record_calls) c->calls.push_back({call, arg, now});
    // Write logs itself later, once it knows which bytes were delivered.
    if (call_log_ && call != Call::Write) LogCall(call);
    // Checked before TakeFault, so a call on an unplugged converter does not use up a fault.
    if (c->unplugged) return FT_IO_ERROR;
    fault = c->TakeFault(call);
    if (fault && fault->raise)
        throw std::runtime_error(std::string("simulated fault in ") + CallName(call));
    if (fault && fault->status != FT_OK) return fault->status;
    // Lets the peer catch up with the clock before the call looks at or changes the converter.
    if (c->peer) c->peer->OnPoll(*c, now);
    return FT_OK;
}

FT_STATUS SimBackend::ListDevices(void* arg1, void* arg2, DWORD flags) {
    auto lock = Lock();
    // A positive times counts down with each failing call, zero turns the fault off and a negative
    // value never runs out. With times 2, two calls fail and the third lists normally.
    if (list_fault.raise && list_fault.times != 0) {
        if (list_fault.times > 0) --list_fault.times;
        throw std::runtime_error("simulated fault in FT_ListDevices");
    }
    if (list_fault.status != FT_OK && list_fault.times != 0) {
        if (list_fault.times > 0) --list_fault.times;
        return list_fault.status;
    }
    const std::vector<Converter*> present = Present();
    auto count = [&](bool) { return static_cast<DWORD>(present.size()); };
    return AnswerListDevices(arg1, arg2, flags, count, [&](DWORD index, char* out) {
        PutListedText(out, flags, Field(present[index]->serial),
                      Field(present[index]->description));
        return FT_OK;
    });
}

FT_STATUS SimBackend::Open(int index, FT_HANDLE* handle) {
    auto lock = Lock();
    open_error_.clear();
    const std::vector<Converter*> present = Present();
    if (index < 0 || static_cast<size_t>(index) >= present.size()) return FT_DEVICE_NOT_FOUND;
    auto& c = *present[static_cast<size_t>(index)];
    if (c.record_calls)
        c.calls.push_back({Call::Open, static_cast<uint64_t>(index), platform::NowMs()});
    if (call_log_) LogCall(Call::Open);
    // The list goes by times alone, so a converter already marked unplugged can still appear in
    // it; opening it is refused here.
    if (c.unplugged) return FT_DEVICE_NOT_FOUND;
    if (const Fault* f = c.TakeFault(Call::Open)) {
        if (f->raise) throw std::runtime_error("simulated fault in FT_Open");
        if (f->status != FT_OK) return f->status;
    }
    if (c.open) return FT_DEVICE_NOT_OPENED;
    // Only this refusal leaves a text for LastOpenError. The text was cleared on entry, so after
    // any other outcome it is empty.
    if (c.in_use) {
        open_error_ = "converter " +
                      (c.port.empty() ? "at index " + std::to_string(index) : c.port) + ": " +
                      InUseText("/dev/" + c.in_use->tty, c.in_use->pid, c.in_use->program);
        return FT_DEVICE_NOT_OPENED;
    }
    if (!handle) return FT_INVALID_PARAMETER;
    c.open = true;
    // Handles are never reused, so a stale one stays invalid.
    uintptr_t h = next_handle_;
    next_handle_ += 0x10;
    // The entry keeps a plain pointer to the converter, which converters_ owns.
    handles_.emplace_back(h, &c);
    *handle = reinterpret_cast<FT_HANDLE>(h);
    return FT_OK;
}

FT_STATUS SimBackend::Close(FT_HANDLE handle) {
    auto lock = Lock();
    Converter* c;
    const Fault* f;
    FT_STATUS st = Enter(handle, Call::Close, 0, c, f);
    // Past this point c is not null. An injected failure returns below with the handle still open,
    // so Close can be tried again.
    if (st == FT_INVALID_HANDLE) return st;
    // An unplugged device is closed all the same, without complaint, as the vendor's
    // library does.
    if (c->unplugged)
        st = FT_OK;
    else if (st != FT_OK)
        return st;
    c->open = false;
    handles_.erase(HandleEntry(handle));
    return st;
}

FT_STATUS SimBackend::Read(FT_HANDLE handle, void* buffer, DWORD to_read, DWORD* returned) {
    auto lock = Lock();
    Converter* c;
    const Fault* f;
    FT_STATUS st = Enter(handle, Call::Read, to_read, c, f);
    // An injected failure can report a byte count of its own, while an unplugged converter or
    // unknown handle reports 0. Either way no bytes leave the receive queue.
    if (f && f->count >= 0 && returned) *returned = static_cast<DWORD>(f->count);
    if (st != FT_OK) {
        if (!f && returned) *returned = 0;
        return st;
    }
    if (!buffer || !returned) return FT_INVALID_PARAMETER;
    *returned =
        static_cast<DWORD>(c->TakeRx(static_cast<uint8_t*>(buffer), to_read, platform::NowMs()));
    return FT_OK;
}

FT_STATUS SimBackend::Write(FT_HANDLE handle, const void* buffer, DWORD to_write, DWORD* written) {
    auto lock = Lock();
    Converter* c;
    const Fault* f;
    FT_STATUS st = Enter(handle, Call::Write, to_write, c, f);
    if (st != FT_OK) {
        if (f && f->count >= 0 && written)
            *written = static_cast<DWORD>(f->count);
        else if (!f && written)
            *written = 0;
        return st;
    }
    if (!buffer || !written) return FT_INVALID_PARAMETER;
    // A short write delivers only what it reports.
    DWORD n = to_write;
    // With to_write 10 and a fault count of 4, the peer, the record and the log all get the first
    // 4 bytes and the caller is told 4. A count above to_write is cut down to it.
    if (f && f->count >= 0) n = std::min<DWORD>(to_write, static_cast<DWORD>(f->count));
    auto* bytes = static_cast<const uint8_t*>(buffer);
    if (c->record_calls) c->written.insert(c->written.end(), bytes, bytes + n);
    if (call_log_) LogCall(Call::Write, bytes, n);
    *written = n;
    // Runs with the lock held and after the result is stored; an empty write does not reach the
    // peer.
    if (c->peer && n > 0) c->peer->OnReceive(*c, bytes, n, platform::NowMs());
    return FT_OK;
}

FT_STATUS SimBackend::SetBaudRate(FT_HANDLE handle, ULONG baud) {
    auto lock = Lock();
    Converter* c;
    const Fault* f;
    FT_STATUS st = Enter(handle, Call::SetBaudRate, baud, c, f);
    if (st == FT_OK) c->line.baud = baud;
    return st;
}

FT_STATUS SimBackend::SetDataCharacteristics(FT_HANDLE handle, UCHAR word_length, UCHAR stop_bits,
                                             UCHAR parity) {
    auto lock = Lock();
    Converter* c;
    const Fault* f;
    // Packs the three settings into one recorded number: word length 8, stop bits 0 and parity 2
    // give 0x080002.
    FT_STATUS st = Enter(handle, Call::SetDataCharacteristics,
                         uint64_t(word_length) << 16 | uint64_t(stop_bits) << 8 | parity, c, f);
    if (st != FT_OK) return st;
    c->line.data_bits = word_length;
    c->line.stop_bits = stop_bits;
    c->line.parity = parity;
    return FT_OK;
}

FT_STATUS SimBackend::SetFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff) {
    auto lock = Lock();
    Converter* c;
    const Fault* f;
    FT_STATUS st = Enter(handle, Call::SetFlowControl, flow, c, f);
    if (st != FT_OK) return st;
    c->line.flow = flow;
    c->line.xon = xon;
    c->line.xoff = xoff;
    return FT_OK;
}

FT_STATUS SimBackend::Purge(FT_HANDLE handle, ULONG mask) {
    auto lock = Lock();
    Converter* c;
    const Fault* f;
    FT_STATUS st = Enter(handle, Call::Purge, mask, c, f);
    if (st != FT_OK) return st;
    // An unknown bit refuses the whole call, so nothing is purged even if the receive bit is set
    // too.
    if (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) return FT_INVALID_PARAMETER;
    // Writes reach the board at once, so there is no transmit queue to empty.
    if (mask & FT_PURGE_RX) c->PurgeRx(platform::NowMs());
    return FT_OK;
}

FT_STATUS SimBackend::GetQueueStatus(FT_HANDLE handle, DWORD* rx_bytes) {
    auto lock = Lock();
    Converter* c;
    const Fault* f;
    FT_STATUS st = Enter(handle, Call::GetQueueStatus, 0, c, f);
    if (st != FT_OK) return st;
    if (!rx_bytes) return FT_INVALID_PARAMETER;
    *rx_bytes = static_cast<DWORD>(c->RxReady(platform::NowMs()));
    return FT_OK;
}

FT_STATUS SimBackend::GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial,
                                    char* description, void* /*dummy*/) {
    auto lock = Lock();
    Converter* c;
    const Fault* f;
    FT_STATUS st = Enter(handle, Call::GetDeviceInfo, 0, c, f);
    // The vendor's library answers FT_OTHER_ERROR for a device that is gone.
    if (st != FT_OK) return c && c->unplugged ? FT_OTHER_ERROR : st;
    if (type) *type = c->type;
    if (id) *id = c->id;
    // Copies the whole fixed-size field, not just the text, so the caller's buffer must be at
    // least that large. The same goes for the description.
    if (serial) std::memcpy(serial, c->serial.data(), c->serial.size());
    if (description) std::memcpy(description, c->description.data(), c->description.size());
    return FT_OK;
}

FT_STATUS SimBackend::GetDriverVersion(FT_HANDLE handle, DWORD* version) {
    auto lock = Lock();
    Converter* c;
    const Fault* f;
    FT_STATUS st = Enter(handle, Call::GetDriverVersion, 0, c, f);
    // Given for a device that is gone too, as the vendor's library does.
    if (st != FT_OK && !(c && c->unplugged)) return st;
    if (!version) return FT_INVALID_PARAMETER;
    *version = c->driver_version;
    return FT_OK;
}

std::vector<PortInfo> SimBackend::Ports() {
    auto lock = Lock();
    std::vector<PortInfo> out;
    for (const Converter* c : Present()) out.push_back({std::string(Field(c->serial)), c->port});
    return out;
}

std::string SimBackend::LastOpenError() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return open_error_;
}

// Looks at the receive queue without going through Enter: nothing is recorded or logged and no
// fault is used up, so waiting does not disturb what a test counts. Both outputs must be valid
// pointers, and they are left untouched on failure.
FT_STATUS SimBackend::RxDue(FT_HANDLE handle, DWORD* ready, uint64_t* next_due) {
    auto lock = Lock();
    Converter* c = Find(handle);
    if (!c) return FT_INVALID_HANDLE;
    const uint64_t now = platform::NowMs();
    if (now >= AddMs(start_ms_, c->remove_ms)) c->unplugged = true;
    if (c->unplugged) return FT_IO_ERROR;
    if (c->peer) c->peer->OnPoll(*c, now);
    *ready = static_cast<DWORD>(c->RxReady(now));
    *next_due = c->NextRxDue(now);
    return FT_OK;
}

// Tells how long the receive count will stay at known: 0 if it already differs, kWaitForever if
// nothing is due. With now 100, a byte due at 130 gives 30, and a removal at 120 cuts that to 20.
FT_STATUS SimBackend::RxQuietMs(FT_HANDLE handle, DWORD known, DWORD* ms) {
    if (!ms) return FT_INVALID_PARAMETER;
    DWORD ready = 0;
    uint64_t due = Peer::kNoneDue;
    FT_STATUS st = RxDue(handle, &ready, &due);
    if (st != FT_OK) return st;
    if (ready != known) {
        *ms = 0;
        return FT_OK;
    }
    // Bytes become readable as time passes, with nobody to announce them; a converter
    // pulled out meanwhile ends the wait too.
    const uint64_t now = platform::NowMs();
    {
        auto lock = Lock();
        if (Converter* c = Find(handle)) due = std::min(due, AddMs(start_ms_, c->remove_ms));
    }
    *ms = due == Peer::kNoneDue
              ? platform::kWaitForever
              : DWORD(std::min<uint64_t>(due > now ? due - now : 0, platform::kWaitForever - 1));
    return FT_OK;
}

// Sleeps for the shorter of ms and the quiet time. FT_OK covers a timeout as well, so the caller
// has to read the queue status again.
FT_STATUS SimBackend::WaitForRx(FT_HANDLE handle, DWORD known, DWORD ms, uint64_t seen) {
    DWORD quiet = 0;
    FT_STATUS st = RxQuietMs(handle, known, &quiet);
    if (st != FT_OK) return st;
    if (quiet > 0) platform::WaitFor(seen, std::min(ms, quiet));
    return FT_OK;
}

// Sleeps only if fewer than bytes are ready, and passes on ms without shortening it to the next
// arrival. FT_OK does not promise that the batch is complete.
FT_STATUS SimBackend::WaitForRxBatch(FT_HANDLE handle, DWORD bytes, DWORD ms, uint64_t seen) {
    DWORD ready = 0;
    uint64_t due = Peer::kNoneDue;
    FT_STATUS st = RxDue(handle, &ready, &due);
    if (st != FT_OK) return st;
    if (ready < bytes) platform::WaitForRequest(seen, ms);
    return FT_OK;
}

// The new backend has no converters; the caller adds them through the returned pointer, which
// shares ownership with the installed backend.
std::shared_ptr<SimBackend> UseSimBackend() {
    auto b = std::make_shared<SimBackend>();
    SetBackend(b);
    return b;
}

} // namespace sim

namespace sim {

// Appends to the file and closes any earlier log first. If opening fails, call_log_ is null and
// logging is off, since callers test it before LogCall.
bool SimBackend::LogCallsTo(const std::string& path) {
    if (call_log_) std::fclose(call_log_);
    call_log_ = std::fopen(path.c_str(), "ab");
    if (!call_log_) return false;
    // Without buffering, each line is handed on as it is written and is not lost if the process
    // dies.
    std::setvbuf(call_log_, nullptr, _IONBF, 0);
    return true;
}

SimBackend::~SimBackend() {
    if (call_log_) std::fclose(call_log_);
}

// Needs an open log. Writes the call's name and, if bytes is given, a space and two hex digits per
// byte: 0x1f 0xa0 becomes 1fa0.
void SimBackend::LogCall(Call call, const void* bytes, size_t n) {
    std::string line = CallName(call);
    if (bytes) {
        line += ' ';
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = static_cast<const uint8_t*>(bytes)[i];
            line += digits[b >> 4];
            line += digits[b & 15];
        }
    }
    line += '\n';
    // One write for the line.
    std::fwrite(line.data(), 1, line.size(), call_log_);
}

} // namespace sim
