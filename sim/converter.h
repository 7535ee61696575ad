// A simulated USB serial converter: what it reports, its line settings, its
// queues, and the faults a test scripts into it. The sim backend drives it.
#pragma once

#include "d2xx/backend.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Converter;

// Line settings as the driver last applied them.
struct LineSettings {
    uint32_t baud = 9600;
    uint8_t data_bits = 8;
    uint8_t stop_bits = 0;
    uint8_t parity = 0;
    uint16_t flow = 0;
    uint8_t xon = 0x11;
    uint8_t xoff = 0x13;
};

// The device behind the converter (a board). Called with the backend's lock held.
class Peer {
  public:
    virtual ~Peer() = default;
    // Bytes the driver wrote, at time now (ms on the platform clock).
    virtual void OnReceive(Converter& converter, const uint8_t* data, size_t size,
                           uint64_t now) = 0;
    // Before the converter answers a queue or read call, so that a streaming peer can
    // queue what it has produced by now.
    virtual void OnPoll(Converter& /*converter*/, uint64_t /*now*/) {}
    // The next moment after now at which OnPoll would queue bytes; kNoneDue for none.
    virtual uint64_t NextDue(uint64_t /*now*/) const { return kNoneDue; }

    static constexpr uint64_t kNoneDue = UINT64_MAX;
};

enum class Call {
    ListDevices,
    Open,
    Close,
    Read,
    Write,
    SetBaudRate,
    SetDataCharacteristics,
    SetFlowControl,
    Purge,
    GetQueueStatus,
    GetDeviceInfo,
    GetDriverVersion,
};

const char* CallName(Call call);

// Ports are named as the libftdi backend names them.
using d2xx::IsUsbPath;

// A scripted fault for one kind of call.
struct Fault {
    uint32_t status = 0; // returned instead of the real outcome when not 0
    bool raise = false;  // throw std::runtime_error instead of answering
    int64_t count = -1;  // Read/Write: the count reported; -1 leaves it untouched
    int times = -1;      // how many calls it hits; -1 for every call
    int skip = 0;        // calls that pass before it hits
};

// One call as the converter saw it, for tests.
struct CallRecord {
    Call call;
    uint64_t arg = 0;
    uint64_t at = 0;
};

class Converter {
  public:
    Converter();

    uint32_t type = 9;        // D2XX device type (8 = FT232H, 9 = FT-X)
    uint32_t id = 0x04036015; // vendor id << 16 | product id
    std::array<char, 64> description{};
    std::array<char, 16> serial{};
    uint32_t driver_version = 0x00021228;
    bool unplugged = false;
    // When it is plugged in and pulled out, in ms on the platform clock after the sim
    // backend's start (see SimBackend::SetStart); kNever: never pulled out. Before it is
    // plugged in no call sees it; once pulled out it is unplugged and no longer listed.
    uint64_t attach_ms = 0;
    uint64_t remove_ms = kNever;
    static constexpr uint64_t kNever = UINT64_MAX;
    // Where it is plugged, as a USB path ("1-3"); empty when not known.
    std::string port;
    // A program that has the converter's serial port open. Opening the converter then
    // fails, as it does on real converters.
    struct User {
        long pid = 0;
        std::string program; // may be empty
        std::string tty;     // "ttyUSB0"
    };
    std::optional<User> in_use;

    LineSettings line;
    bool open = false;

    // Sets the strings; text longer than the field is cut, text that fills it has no zero.
    void SetDescription(const std::string& text);
    void SetSerial(const std::string& text);

    // Board -> driver: bytes that become readable one after the other, the first at time
    // `at` and each later one `gap_ms` after the one before it. A byte is never readable
    // before one queued ahead of it. Wakes the waits under way.
    void QueueRx(const uint8_t* data, size_t size, uint64_t at, uint32_t gap_ms = 0);
    void QueueRx(const std::vector<uint8_t>& data, uint64_t at, uint32_t gap_ms = 0) {
        QueueRx(data.data(), data.size(), at, gap_ms);
    }
    void QueueRx(std::vector<uint8_t>&& data, uint64_t at, uint32_t gap_ms = 0);
    // Board -> driver: `count` bytes of `value`, as QueueRx would queue them.
    void QueueRxFill(uint8_t value, size_t count, uint64_t at, uint32_t gap_ms = 0);
    // Bytes readable at time now.
    size_t RxReady(uint64_t now) const;
    // Bytes queued, readable now or later.
    size_t RxPending() const { return rx_size_; }
    // When the next byte that is not readable at time now becomes readable, counting
    // what the peer will queue; Peer::kNoneDue for never.
    uint64_t NextRxDue(uint64_t now) const;
    // Takes up to max readable bytes; with out null, drops them.
    size_t TakeRx(uint8_t* out, size_t max, uint64_t now);
    // Drops the bytes readable at time now; later ones still arrive.
    void PurgeRx(uint64_t now);
    void ClearRx();

    // Driver -> board: everything written, in order.
    std::vector<uint8_t> written;
    // Every call, in order.
    std::vector<CallRecord> calls;
    // Off where nobody reads the calls and the bytes written (a fuzz run): they would
    // only grow.
    bool record_calls = true;
    size_t CountCalls(Call call) const;

    // Scripted faults, one per kind of call.
    std::map<Call, Fault> faults;
    void SetFault(Call call, Fault fault) { faults[call] = fault; }
    void ClearFaults() { faults.clear(); }
    // The fault that hits this call, if any; consumes one hit.
    const Fault* TakeFault(Call call);

    std::shared_ptr<Peer> peer;

  private:
    // Bytes queued by one QueueRx: byte i becomes readable at max(at + i * gap, floor),
    // floor being when the last byte queued before them became readable.
    struct RxRun {
        uint64_t at;
        uint64_t gap;
        uint64_t floor;
        size_t size;
        std::vector<uint8_t> bytes; // empty: `size` bytes of `fill`
        uint8_t fill = 0;
        size_t taken = 0; // bytes already read or purged from the front

        uint64_t Due(size_t i) const { return std::max(at + i * gap, floor); }
        // Bytes not yet taken that are readable at time now.
        size_t Ready(uint64_t now) const;
    };
    // Readable times never decrease along the queue.
    std::deque<RxRun> rx_;
    size_t rx_size_ = 0;
    void Push(RxRun run);
};

} // namespace sim
