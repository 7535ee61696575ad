/*
 * Keeps the state of one converter connection in process-wide variables and wraps each library
 * call in an operation that works on them. An operation takes the link lock, runs its call through
 * Contained so that no exception escapes, stores what came back, then reports a failure, which is
 * noted for LastLinkFailure before any box is considered. Line settings and the bytes to send are
 * not arguments: the caller fills the globals first, then calls the operation. The waits differ:
 * they copy the handle and sleep without the lock.
 */
#include "link/d2xx_unit.h"

#include "d2xx/backend.h"
#include "platform/ui.h"
#include "platform/wait.h"
#include "trace/trace.h"

#include <algorithm>
#include <cstring>

using namespace d2xx;

// Atomic because the waits and ReportLinkError read it without taking the link lock.
std::atomic<FT_HANDLE> LinkHandle{nullptr};
std::atomic<uint32_t> DeviceCount{0};
std::atomic<bool> LinkOpen{false};
uint32_t LineBaud = 0;
uint8_t LineDataBits = 0;
uint8_t LineStopBits = 0;
uint8_t LineParity = 0;
uint16_t LineFlow = 0;
uint8_t XonChar = 0x11;
uint8_t XoffChar = 0x13;
std::atomic<bool> ErrorReportOn{true};
std::atomic<FT_STATUS> LastIoStatus{0};
std::atomic<uint32_t> RxQueueCount{0};
char DeviceSerial[16] = {};
char DeviceDescription[64] = {};
uint8_t InBuffer[kLinkBufferSize] = {};
uint8_t OutBuffer[kLinkBufferSize] = {};

// Recursive, so a thread that holds it across a queue query and a read can still call the
// operations, which lock it again.
std::recursive_mutex& LinkMutex() {
    static std::recursive_mutex m;
    return m;
}

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Passes the status through, so an operation can report and return in one expression. The report,
// box included, runs while the caller still holds the link lock.
FT_STATUS Checked(const char* label, FT_STATUS status) {
    ReportLinkError(label, status);
    return status;
}

// Runs one D2XX call: whatever the library raises becomes kStatusRaised.
template <class Call> FT_STATUS Contained(Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return kStatusRaised;
    }
}

// A negative count becomes 0 and 70000 becomes 65536, so the cast to DWORD never turns a negative
// number into a huge length.
int32_t ClampCount(int32_t n) {
    return std::clamp<int32_t>(n, 0, int32_t(kLinkBufferSize));
}

// The handle whose refusal a box has shown. A converter refused at its first use (the
// libftdi backend takes it only then) refuses every later call on its handle alike.
std::atomic<FT_HANDLE> refusal_shown{nullptr};

// Separate from the link lock, so LastLinkFailure need not wait for a link call in progress.
std::mutex& FailureMutex() {
    static std::mutex m;
    return m;
}
// Guarded by FailureMutex. A later success does not clear it; only ResetLinkState does.
LinkFailure last_failure;

// Builds the text a box would show: "FT_Read" with status 4 gives "FT_Read - General IO error...",
// and a non-empty `why` follows on its own line.
void NoteFailure(const char* label, FT_STATUS status, const std::string& why) {
    std::lock_guard<std::mutex> lock(FailureMutex());
    last_failure = {
        label, status,
        label +
            (status == kStatusRaised ? std::string(" raised an exception") : StatusText(status)) +
            (why.empty() ? "" : "\n" + why)};
}

} // namespace

std::string StatusText(FT_STATUS status) {
    static const char* const texts[] = {
        "",
        " - Invalid handle...",
        " - Device not found...",
        " - Device not opened...",
        " - General IO error...",
        " - Insufficient resources...",
        " - Invalid parameter...",
        " - Invalid baud rate...",
        " Device not opened for erase...",
        " Device not opened for write...",
        " - Failed to write...",
        " - EEPROM read failed...",
        " - EEPROM write failed...",
        " - EEPROM erase failed...",
        " - EEPROM not present...",
        " - EEPROM not programmed...",
        " - Invalid arguments...",
        " - Other error ...",
    };
    // The status is the index, so the order of the texts must follow the library's status codes.
    // The table covers 0 to 17; 18 gives " - Unknown error (status 18)...".
    if (status < std::size(texts)) return texts[status];
    return " - Unknown error (status " + std::to_string(status) + ")...";
}

void ReportLinkError(const char* label, FT_STATUS status) {
    if (status == FT_OK) return;
    std::string why;
    if (status == FT_DEVICE_NOT_OPENED) why = LastOpenError();
    // Noted before the reporting switch is looked at, so the failure can be asked for even when no
    // box appears.
    NoteFailure(label, status, why);
    if (!ErrorReportOn.load() || status == kStatusRaised) return;
    if (status == FT_DEVICE_NOT_OPENED) {
        // Refused by the backend, which says why: one box for the handle, the reason below
        // its text, as for a refused open.
        const FT_HANDLE handle = LinkHandle.load();
        // The exchange stores this handle and yields the previous one in a single step: the first
        // refusal finds another value and shows its box, the next finds its own handle and stays
        // silent. With an empty `why` nothing is stored and the box is shown each time.
        if (!why.empty() && handle && refusal_shown.exchange(handle) == handle) return;
    }
    platform::ShowErrorBox(std::string(label) + StatusText(status) +
                           (why.empty() ? "" : "\n" + why));
}

LinkFailure LastLinkFailure() {
    std::lock_guard<std::mutex> lock(FailureMutex());
    return last_failure;
}

FT_STATUS GetFTDeviceCount() {
    Guard g(LinkMutex());
    // Starts from the stored count, so a call that fails without writing one leaves DeviceCount as
    // it was.
    DWORD count = DeviceCount.load();
    FT_STATUS st = Contained([&] { return FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY); });
    DeviceCount.store(count);
    return Checked("GetFTDeviceCount", st);
}

FT_STATUS Open_Link(int32_t index) {
    Guard g(LinkMutex());
    FT_HANDLE handle = LinkHandle.load();
    FT_STATUS st = Contained([&] { return FT_Open(index, &handle); });
    // A call that raised gave no handle; the last one stays.
    if (st != kStatusRaised) LinkHandle.store(handle);
    if (st == FT_OK) {
        LinkOpen.store(true);
        // A new handle may have the same value as an earlier one, whose remembered refusal would
        // then suppress the first box for this device.
        refusal_shown.store(nullptr);
        return st;
    }
    // What the backend knows of the cause goes to the trace, and below the box's text.
    const std::string why = st == kStatusRaised ? std::string() : LastOpenError();
    if (!why.empty()) Trace(why);
    // Done here and not through ReportLinkError, since an open gives the backend's reason for any
    // failing status and its box is never held back as a repeat.
    NoteFailure("FT_Open", st, why);
    if (ErrorReportOn.load() && st != kStatusRaised) {
        platform::ShowErrorBox("FT_Open" + StatusText(st) + (why.empty() ? "" : "\n" + why));
    }
    return st;
}

FT_STATUS Close_Link() {
    Guard g(LinkMutex());
    FT_STATUS st = Contained([] { return FT_Close(LinkHandle.load()); });
    // Cleared even when the close fails, while LinkHandle keeps its value; LinkOpen, not the
    // handle, tells whether a device is open.
    LinkOpen.store(false);
    return Checked("FT_Close", st);
}

int32_t Read_Link(int32_t n) {
    return Read_Link_At(0, n);
}

int32_t Read_Link_At(size_t offset, int32_t n) {
    Guard g(LinkMutex());
    if (offset > kLinkBufferSize) offset = kLinkBufferSize;
    // Limits the read to the room left after `offset`: at offset 65000 a request for 1000 asks for
    // 536, and at 65536 or beyond it asks for 0.
    int32_t asked = std::min(ClampCount(n), int32_t(kLinkBufferSize - offset));
    // A one-byte read that fails without a count reports 1; any other reports none.
    DWORD got = asked == 1 ? 1 : 0;
    FT_STATUS st = Contained(
        [&] { return FT_Read(LinkHandle.load(), InBuffer + offset, DWORD(asked), &got); });
    // Stored on success as well, so the caller can tell a one-byte read that failed but returned 1
    // from a byte that really arrived.
    LastIoStatus.store(st);
    ReportLinkError("FT_Read", st);
    return static_cast<int32_t>(std::min<DWORD>(got, DWORD(asked)));
}

int32_t Write_Link(int32_t n) {
    Guard g(LinkMutex());
    int32_t asked = ClampCount(n);
    // Starts at 0 whatever the length, so a write that fails without a count reports nothing sent,
    // unlike a one-byte read.
    DWORD put = 0;
    FT_STATUS st =
        Contained([&] { return FT_Write(LinkHandle.load(), OutBuffer, DWORD(asked), &put); });
    LastIoStatus.store(st);
    ReportLinkError("FT_Write", st);
    return static_cast<int32_t>(std::min<DWORD>(put, DWORD(asked)));
}

FT_STATUS Set_Link_Baud() {
    Guard g(LinkMutex());
    return Checked("FT_SetBaudRate",
                   Contained([] { return FT_SetBaudRate(LinkHandle.load(), LineBaud); }));
}

FT_STATUS Set_Link_Characteristics() {
    Guard g(LinkMutex());
    return Checked("FT_SetDataCharacteristics", Contained([] {
                       return FT_SetDataCharacteristics(LinkHandle.load(), LineDataBits,
                                                        LineStopBits, LineParity);
                   }));
}

FT_STATUS Set_Link_Flow() {
    Guard g(LinkMutex());
    return Checked("FT_SetFlowControl", Contained([] {
                       return FT_SetFlowControl(LinkHandle.load(), LineFlow, XonChar, XoffChar);
                   }));
}

FT_STATUS Purge_Link_Rx() {
    Guard g(LinkMutex());
    return Checked("FT_Purge RX",
                   Contained([] { return FT_Purge(LinkHandle.load(), FT_PURGE_RX); }));
}

FT_STATUS Purge_Link_Tx() {
    Guard g(LinkMutex());
    return Checked("FT_Purge TX",
                   Contained([] { return FT_Purge(LinkHandle.load(), FT_PURGE_TX); }));
}

FT_STATUS Get_Link_Queue() {
    Guard g(LinkMutex());
    DWORD count = RxQueueCount.load();
    FT_STATUS st = Contained([&] { return FT_GetQueueStatus(LinkHandle.load(), &count); });
    RxQueueCount.store(count);
    return Checked("FT_GetQueueStatus", st);
}

// `type` and `id` go in as well as out, keeping their values if the call writes none. The library
// is given no sizes for the two text buffers, so the caller must provide enough room.
FT_STATUS Get_Link_Device_Info(uint32_t& type, uint32_t& id, char* serial, char* description) {
    Guard g(LinkMutex());
    DWORD scratch = 0;
    FT_DEVICE t = type;
    DWORD i = id;
    FT_STATUS st = Contained(
        [&] { return FT_GetDeviceInfo(LinkHandle.load(), &t, &i, serial, description, &scratch); });
    type = t;
    id = i;
    return Checked("FT_GetDeviceInfo ", st);
}

FT_STATUS Get_Link_Driver_Version(uint32_t& version) {
    Guard g(LinkMutex());
    DWORD v = version;
    FT_STATUS st = Contained([&] { return FT_GetDriverVersion(LinkHandle.load(), &v); });
    version = v;
    return Checked("FT_GetDriverVersion", st);
}

void Wait_Link_Rx(uint32_t known, uint32_t ms, uint64_t seen) {
    // No link lock here: the other thread must be able to use the link meanwhile.
    const FT_HANDLE handle = LinkHandle.load();
    if (platform::CanWaitForWindow()) {
        // The window's wait ends on window events; the backend's input must end it too,
        // either by notifying or by the wait being cut to when input can next come.
        DWORD quiet = 0;
        // `quiet` is how long no input can come: with `ms` 500 and `quiet` 20 the window wait
        // lasts at most 20, and 0 returns at once. If the backend cannot tell, the full `ms`
        // applies.
        if (Contained([&] { return d2xx::RxQuietMs(handle, known, &quiet); }) != FT_OK) quiet = ms;
        if (quiet > 0) platform::WaitForWindow(seen, std::min<uint32_t>(ms, quiet));
        return;
    }
    // A backend that cannot wait on this handle (closed, gone) gives a plain wait, so
    // that the caller does not spin.
    if (Contained([&] { return d2xx::WaitForRx(handle, known, ms, seen); }) != FT_OK)
        platform::WaitFor(seen, ms);
}

void Wait_Link_Rx_Batch(uint32_t bytes, uint32_t ms, uint64_t seen) {
    const FT_HANDLE handle = LinkHandle.load();
    // The fallback still ends on a request, so a worker can be halted even when the backend cannot
    // wait on the handle.
    if (Contained([&] { return d2xx::WaitForRxBatch(handle, bytes, ms, seen); }) != FT_OK)
        platform::WaitForRequest(seen, ms);
}

bool Link_Rx_Changed(uint32_t known) {
    // Starts above 0, so only a backend that succeeds and reports no quiet time counts as a
    // change; a failed call gives false.
    DWORD quiet = 1;
    const FT_HANDLE handle = LinkHandle.load();
    return Contained([&] { return d2xx::RxQuietMs(handle, known, &quiet); }) == FT_OK && quiet == 0;
}

// Forgets the handle without closing it, so an open device needs Close_Link first.
void ResetLinkState() {
    Guard g(LinkMutex());
    LinkHandle.store(nullptr);
    DeviceCount.store(0);
    LinkOpen.store(false);
    LineBaud = 0;
    LineDataBits = LineStopBits = LineParity = 0;
    LineFlow = 0;
    XonChar = 0x11;
    XoffChar = 0x13;
    ErrorReportOn.store(true);
    refusal_shown.store(nullptr);
    {
        // Taken inside the link lock, the same order as when an operation notes a failure; the
        // reverse order elsewhere could deadlock.
        std::lock_guard<std::mutex> lock(FailureMutex());
        last_failure = {};
    }
    LastIoStatus.store(0);
    RxQueueCount.store(0);
    std::memset(DeviceSerial, 0, sizeof DeviceSerial);
    std::memset(DeviceDescription, 0, sizeof DeviceDescription);
    std::memset(InBuffer, 0, sizeof InBuffer);
    std::memset(OutBuffer, 0, sizeof OutBuffer);
}
