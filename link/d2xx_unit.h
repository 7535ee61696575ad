// The link layer: process-wide state of the one open converter and one operation
// per D2XX call. A failing call shows an error box while ErrorReportOn is set.
#pragma once

#include "d2xx/d2xx.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

constexpr size_t kLinkBufferSize = 65536;

// The status a link operation returns when its D2XX call raised an exception. No link
// operation lets an exception through, and none shows an error box for this status.
constexpr d2xx::FT_STATUS kStatusRaised = 0xFFFFFFFF;

extern std::atomic<d2xx::FT_HANDLE> LinkHandle;
extern std::atomic<uint32_t> DeviceCount;
// A device is open through LinkHandle: set by a successful Open_Link, cleared by Close_Link.
extern std::atomic<bool> LinkOpen;
extern uint32_t LineBaud;
extern uint8_t LineDataBits;
extern uint8_t LineStopBits;
extern uint8_t LineParity;
extern uint16_t LineFlow;
extern uint8_t XonChar;
extern uint8_t XoffChar;
extern std::atomic<bool> ErrorReportOn;
extern std::atomic<d2xx::FT_STATUS> LastIoStatus;
extern std::atomic<uint32_t> RxQueueCount;
extern char DeviceSerial[16];
extern char DeviceDescription[64];
extern uint8_t InBuffer[kLinkBufferSize];
extern uint8_t OutBuffer[kLinkBufferSize];

// Held by every link operation. A thread that reads InBuffer or RxQueueCount together
// with a link call holds it across both.
std::recursive_mutex& LinkMutex();

// The text that follows the label in the error box, e.g. " - Invalid handle...".
std::string StatusText(d2xx::FT_STATUS status);
// Shows label + StatusText(status) in an error box when reporting is on and status != 0.
// The label is a constant text: the message is built only when the box is shown.
void ReportLinkError(const char* label, d2xx::FT_STATUS status);

// The last failed link call, whether a box showed it or not: the label (the call, such
// as "FT_Open"), its status (kStatusRaised when it raised) and the text a box shows for
// it. Empty label when none failed.
struct LinkFailure {
    std::string call;
    d2xx::FT_STATUS status = 0;
    std::string text;
};
LinkFailure LastLinkFailure();

d2xx::FT_STATUS GetFTDeviceCount();
d2xx::FT_STATUS Open_Link(int32_t index);
d2xx::FT_STATUS Close_Link();
// Reads up to n bytes into InBuffer (never more than it holds); returns the count read.
int32_t Read_Link(int32_t n);
// Reads up to n bytes into InBuffer from offset on, never past its end.
int32_t Read_Link_At(size_t offset, int32_t n);
// Sends the first n bytes of OutBuffer; returns the count written.
int32_t Write_Link(int32_t n);
d2xx::FT_STATUS Set_Link_Baud();
d2xx::FT_STATUS Set_Link_Characteristics();
d2xx::FT_STATUS Set_Link_Flow();
d2xx::FT_STATUS Purge_Link_Rx();
d2xx::FT_STATUS Purge_Link_Tx();
d2xx::FT_STATUS Get_Link_Queue();
d2xx::FT_STATUS Get_Link_Device_Info(uint32_t& type, uint32_t& id, char* serial, char* description);
d2xx::FT_STATUS Get_Link_Driver_Version(uint32_t& version);

// Sleeps until the receive queue may hold other than `known` bytes, `ms` pass
// (platform::kWaitForever: no limit), or platform::WaitEpoch() differs from `seen`.
// On the thread that runs the window, a window event ends it too. Holds no lock of
// the link while it sleeps, and may end early: the caller asks the queue again.
void Wait_Link_Rx(uint32_t known, uint32_t ms, uint64_t seen);
// True when the receive queue now holds other than `known` bytes, as far as the
// backend can tell without a queue query.
bool Link_Rx_Changed(uint32_t known);
// For a worker gathering input in batches: sleeps until the receive queue holds at least
// `bytes`, `ms` pass, or platform::RequestEpoch() differs from `seen` (a halt, a
// termination); arrivals short of `bytes` do not wake it. Holds no lock of the link. Not
// for the thread that runs the window.
void Wait_Link_Rx_Batch(uint32_t bytes, uint32_t ms, uint64_t seen);

// Back to the start-up state: no device, reporting on, buffers zero. For tests.
void ResetLinkState();
