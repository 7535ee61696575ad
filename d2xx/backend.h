// What serves the D2XX calls: the backend interface, the one in use, and the calls
// beyond the vendor's API that the link layer makes of it.
#pragma once

#include "d2xx/d2xx.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace d2xx {

// What a backend tells of a converter without opening it, for choosing one.
struct PortInfo {
    std::string serial; // the serial number, as FT_ListDevices gives it
    std::string port;   // where it is plugged, as a USB path ("1-3.2"); empty when unknown

    bool operator==(const PortInfo&) const = default;
};

// How often a backend that is not told of arrivals and removals looks again at the
// converters attached, while a wait for them lasts.
constexpr DWORD kRescanMs = 500;

// Whether text is a USB path as the libftdi backend names ports: bus, then the port
// numbers from the root hub, "1-3" or "2-1.4.2".
bool IsUsbPath(const std::string& text);

// What a backend implements. A backend may throw from any call, as a misbehaving
// driver can; the link layer turns that into a failing status.
class Backend {
  public:
    virtual ~Backend() = default;
    virtual std::string Name() const = 0;
    virtual FT_STATUS ListDevices(void* arg1, void* arg2, DWORD flags) = 0;
    virtual FT_STATUS Open(int index, FT_HANDLE* handle) = 0;
    virtual FT_STATUS Close(FT_HANDLE handle) = 0;
    virtual FT_STATUS Read(FT_HANDLE handle, void* buffer, DWORD to_read, DWORD* returned) = 0;
    virtual FT_STATUS Write(FT_HANDLE handle, const void* buffer, DWORD to_write,
                            DWORD* written) = 0;
    virtual FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG baud) = 0;
    virtual FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR word_length, UCHAR stop_bits,
                                             UCHAR parity) = 0;
    virtual FT_STATUS SetFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff) = 0;
    virtual FT_STATUS Purge(FT_HANDLE handle, ULONG mask) = 0;
    virtual FT_STATUS GetQueueStatus(FT_HANDLE handle, DWORD* rx_bytes) = 0;
    virtual FT_STATUS GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial,
                                    char* description, void* dummy) = 0;
    virtual FT_STATUS GetDriverVersion(FT_HANDLE handle, DWORD* version) = 0;
    // FT_GetComPortNumber (the vendor's Windows library): the COM port's number, -1 when
    // the converter has none. The others have no COM ports: FT_NOT_SUPPORTED.
    virtual FT_STATUS GetComPortNumber(FT_HANDLE /*handle*/, int32_t* /*port*/) {
        return FT_NOT_SUPPORTED;
    }

    // Beyond the D2XX calls. One entry per converter, in index order; by default the
    // serial numbers that FT_ListDevices gives, and no ports.
    virtual std::vector<PortInfo> Ports();
    // Why the last failed Open failed, in words, with what the user can do about it;
    // empty when it did not fail or the backend cannot tell.
    virtual std::string LastOpenError() const { return {}; }
    // Not part of the vendor's API: waiting for receive data.
    //
    // Blocks until the receive queue may hold other than `known` bytes, `ms` pass
    // (platform::kWaitForever: no limit), or platform::WaitEpoch() differs from `seen`
    // (platform/wait.h). It may end early; the caller asks the queue again. Takes no
    // lock that the other calls need while it blocks. The default sleeps in 1 ms slices.
    virtual FT_STATUS WaitForRx(FT_HANDLE handle, DWORD known, DWORD ms, uint64_t seen);
    // How long a wait that only platform::NotifyWaiters ends may sleep without missing
    // input on the queue: 0 when it holds other than `known` bytes now,
    // platform::kWaitForever when the backend notifies every arrival. The default asks
    // the queue: 0 when it holds other than `known`, else 1 ms.
    virtual FT_STATUS RxQuietMs(FT_HANDLE handle, DWORD known, DWORD* ms);
    // The batch form, for a worker that gathers input: blocks until the receive queue
    // holds at least `bytes`, `ms` pass, or platform::RequestEpoch() differs from `seen`
    // (a halt, a termination). Input that leaves the queue short of `bytes` does not end
    // it, and neither does platform::NotifyInput, so the other waits (a reply's) are
    // woken by each arrival as before. It may end early. The default looks at the queue
    // once, then sleeps until `ms` pass or a request comes.
    virtual FT_STATUS WaitForRxBatch(FT_HANDLE handle, DWORD bytes, DWORD ms, uint64_t seen);
    // Blocks until Ports() may give other than `known` (a converter was plugged in or
    // pulled out), `ms` pass (platform::kWaitForever: no limit), or platform::WaitEpoch()
    // differs from `seen`. It may end early; the caller asks Ports() again. The default,
    // for a backend that is not told of arrivals, looks again every kRescanMs.
    virtual FT_STATUS WaitForPorts(const std::vector<PortInfo>& known, DWORD ms, uint64_t seen);
    // Times the waits above looked at the converters again, for tests and benchmarks.
    virtual uint64_t Rescans() const { return rescans_; }

  protected:
    std::atomic<uint64_t> rescans_{0};
};

// FT_ListDevices, for a backend that lists its converters itself:
//  FT_LIST_NUMBER_ONLY: the count at arg1;
//  FT_LIST_BY_INDEX: the text of converter arg1 in the buffer arg2, FT_DEVICE_NOT_FOUND
//   past the last one;
//  FT_LIST_ALL: the text of each converter in the buffers of arg1, an array of pointers
//   that a null pointer ends, and the count at arg2.
// The text is the description with FT_OPEN_BY_DESCRIPTION, else the serial number;
// location ids (FT_OPEN_BY_LOCATION) are not given. `count` is asked once, before any
// text; its argument says whether texts follow, so that a backend may read them with
// it. `text(index, out)` writes the text of converter index < count to out.
using ListCount = std::function<DWORD(bool texts)>;
using ListText = std::function<FT_STATUS(DWORD index, char* out)>;
FT_STATUS AnswerListDevices(void* arg1, void* arg2, DWORD flags, const ListCount& count,
                            const ListText& text);
// Writes the text the flags pick as FT_ListDevices gives it: at most 15 bytes of the
// serial number or 63 of the description, and a zero byte.
void PutListedText(char* out, DWORD flags, std::string_view serial, std::string_view description);

// Routes every call to this backend from now on. With none set, every call fails
// with FT_DEVICE_NOT_FOUND and FT_ListDevices lists no converter.
void SetBackend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> CurrentBackend();

// The current backend's LastOpenError().
std::string LastOpenError();

// The waiting calls of the current backend (see Backend).
FT_STATUS WaitForPorts(const std::vector<PortInfo>& known, DWORD ms, uint64_t seen);
FT_STATUS WaitForRx(FT_HANDLE handle, DWORD known, DWORD ms, uint64_t seen);
FT_STATUS RxQuietMs(FT_HANDLE handle, DWORD known, DWORD* ms);
FT_STATUS WaitForRxBatch(FT_HANDLE handle, DWORD bytes, DWORD ms, uint64_t seen);

} // namespace d2xx
