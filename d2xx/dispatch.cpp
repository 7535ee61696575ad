/*
 * Routes the D2XX calls and the waits to one process-wide backend, which SetBackend installs. Each
 * call copies the shared pointer under the mutex and then runs without the lock, so a long read or
 * wait does not hold up other threads, and a backend replaced meanwhile lives until its last call
 * returns. With no backend installed, listing finds no converters, FT_Open gives
 * FT_DEVICE_NOT_FOUND and calls on a handle give FT_INVALID_HANDLE. The Backend methods here are
 * defaults for backends that cannot signal input.
 */
#include "d2xx/d2xx.h"

#include "d2xx/backend.h"
#include "platform/wait.h"

#include <algorithm>
#include <mutex>

namespace d2xx {

namespace {
std::mutex backend_mutex;
std::shared_ptr<Backend> backend;
// Longest sleep of a backend that does not say when input arrives.
constexpr DWORD kPollSliceMs = 1;
} // namespace

// FT_OK says that the wait ended, not that input came, so callers look at the queue again. With ms
// = 50 this still asks for 1 ms at most.
FT_STATUS Backend::WaitForRx(FT_HANDLE /*handle*/, DWORD /*known*/, DWORD ms, uint64_t seen) {
    platform::WaitFor(seen, std::min(ms, kPollSliceMs));
    return FT_OK;
}

// Input that has come is seen at once; what comes later, within a slice.
FT_STATUS Backend::RxQuietMs(FT_HANDLE handle, DWORD known, DWORD* ms) {
    if (!ms) return FT_INVALID_PARAMETER;
    DWORD queued = 0;
    // With known = 12, a queue of 15 gives 0 and a queue still at 12 gives 1.
    if (const FT_STATUS st = GetQueueStatus(handle, &queued); st != FT_OK) return st;
    *ms = queued != known ? 0 : kPollSliceMs;
    return FT_OK;
}

FT_STATUS Backend::WaitForRxBatch(FT_HANDLE handle, DWORD bytes, DWORD ms, uint64_t seen) {
    DWORD queued = 0;
    if (const FT_STATUS st = GetQueueStatus(handle, &queued); st != FT_OK) return st;
    // The queue is counted once, before the wait, so FT_OK can come back with fewer than the bytes
    // asked for.
    if (queued < bytes) platform::WaitForRequest(seen, ms);
    return FT_OK;
}

// If this drops the last reference, the old backend is destroyed with the mutex held, so its
// destructor must not call the functions here.
void SetBackend(std::shared_ptr<Backend> b) {
    std::lock_guard<std::mutex> lock(backend_mutex);
    backend = std::move(b);
}

std::shared_ptr<Backend> CurrentBackend() {
    std::lock_guard<std::mutex> lock(backend_mutex);
    return backend;
}

FT_STATUS FT_ListDevices(void* pArg1, void* pArg2, DWORD Flags) {
    if (auto b = CurrentBackend()) return b->ListDevices(pArg1, pArg2, Flags);
    return AnswerListDevices(
        pArg1, pArg2, Flags, [](bool) { return DWORD(0); },
        [](DWORD, char*) { return FT_DEVICE_NOT_FOUND; });
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* pHandle) {
    auto b = CurrentBackend();
    return b ? b->Open(deviceNumber, pHandle) : FT_DEVICE_NOT_FOUND;
}

// Declares a local and returns, so it must be the whole body of a function that has no parameter
// named b.
#define R62_FORWARD(call)                                                                          \
    auto b = CurrentBackend();                                                                     \
    return b ? b->call : FT_INVALID_HANDLE

FT_STATUS FT_Close(FT_HANDLE h) {
    R62_FORWARD(Close(h));
}
FT_STATUS FT_Read(FT_HANDLE h, void* buf, DWORD n, DWORD* got) {
    R62_FORWARD(Read(h, buf, n, got));
}
FT_STATUS FT_Write(FT_HANDLE h, const void* buf, DWORD n, DWORD* put) {
    R62_FORWARD(Write(h, buf, n, put));
}
FT_STATUS FT_SetBaudRate(FT_HANDLE h, ULONG baud) {
    R62_FORWARD(SetBaudRate(h, baud));
}
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE h, UCHAR bits, UCHAR stop, UCHAR parity) {
    R62_FORWARD(SetDataCharacteristics(h, bits, stop, parity));
}
FT_STATUS FT_SetFlowControl(FT_HANDLE h, USHORT flow, UCHAR xon, UCHAR xoff) {
    R62_FORWARD(SetFlowControl(h, flow, xon, xoff));
}
FT_STATUS FT_Purge(FT_HANDLE h, ULONG mask) {
    R62_FORWARD(Purge(h, mask));
}
FT_STATUS FT_GetQueueStatus(FT_HANDLE h, DWORD* rx) {
    R62_FORWARD(GetQueueStatus(h, rx));
}
FT_STATUS FT_GetDeviceInfo(FT_HANDLE h, FT_DEVICE* type, DWORD* id, char* serial, char* desc,
                           void* dummy) {
    R62_FORWARD(GetDeviceInfo(h, type, id, serial, desc, dummy));
}
FT_STATUS FT_GetDriverVersion(FT_HANDLE h, DWORD* version) {
    R62_FORWARD(GetDriverVersion(h, version));
}

FT_STATUS WaitForRx(FT_HANDLE h, DWORD known, DWORD ms, uint64_t seen) {
    R62_FORWARD(WaitForRx(h, known, ms, seen));
}
FT_STATUS RxQuietMs(FT_HANDLE h, DWORD known, DWORD* ms) {
    R62_FORWARD(RxQuietMs(h, known, ms));
}
FT_STATUS WaitForRxBatch(FT_HANDLE h, DWORD bytes, DWORD ms, uint64_t seen) {
    R62_FORWARD(WaitForRxBatch(h, bytes, ms, seen));
}

// With no backend this returns at once instead of waiting out ms, so a loop around it must check
// the status.
FT_STATUS WaitForPorts(const std::vector<PortInfo>& known, DWORD ms, uint64_t seen) {
    R62_FORWARD(WaitForPorts(known, ms, seen));
}

#undef R62_FORWARD

std::string LastOpenError() {
    auto b = CurrentBackend();
    return b ? b->LastOpenError() : std::string();
}

} // namespace d2xx
