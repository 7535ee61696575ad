// The sim backend: D2XX calls served by simulated converters.
#pragma once

#include "d2xx/backend.h"
#include "sim/converter.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sim {

class SimBackend : public d2xx::Backend {
  public:
    using DWORD = d2xx::DWORD;
    using ULONG = d2xx::ULONG;
    using USHORT = d2xx::USHORT;
    using UCHAR = d2xx::UCHAR;
    using FT_STATUS = d2xx::FT_STATUS;
    using FT_DEVICE = d2xx::FT_DEVICE;
    using FT_HANDLE = d2xx::FT_HANDLE;

    SimBackend();
    explicit SimBackend(std::vector<std::shared_ptr<Converter>> converters);

    std::string Name() const override { return "sim"; }

    // Converters in index order. Change them only while no call is under way, or
    // under Lock().
    std::vector<std::shared_ptr<Converter>>& Converters() { return converters_; }
    std::shared_ptr<Converter> Add(std::shared_ptr<Converter> c = nullptr);
    std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mutex_); }
    // Fault for FT_ListDevices, which concerns no single converter.
    Fault list_fault;
    // The moment converters' attach_ms and remove_ms count from; the platform clock's
    // time when the backend was made, unless set.
    void SetStart(uint64_t ms);
    uint64_t Start() const;
    // Whether the converter is plugged in at `now`.
    bool Attached(const Converter& c, uint64_t now) const;
    // When a converter is next plugged in or pulled out after `now`; Converter::kNever
    // for never.
    uint64_t NextPlugChange(uint64_t now) const;
    // Waits on the platform clock until the next plug change (see Backend).
    FT_STATUS WaitForPorts(const std::vector<d2xx::PortInfo>& known, DWORD ms,
                           uint64_t seen) override;
    // Times WaitForPorts blocked, for tests.
    uint64_t PortWaits() const;
    // Appends a line for each per-handle call to the file at `path`, unbuffered, so that
    // a process that is killed leaves what it did: "FT_Write 18ff" for a write with its
    // bytes, the call's name for the others. Returns false when it cannot be opened.
    bool LogCallsTo(const std::string& path);
    ~SimBackend() override;

    FT_STATUS ListDevices(void* arg1, void* arg2, DWORD flags) override;
    FT_STATUS Open(int index, FT_HANDLE* handle) override;
    FT_STATUS Close(FT_HANDLE handle) override;
    FT_STATUS Read(FT_HANDLE handle, void* buffer, DWORD to_read, DWORD* returned) override;
    FT_STATUS Write(FT_HANDLE handle, const void* buffer, DWORD to_write, DWORD* written) override;
    FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG baud) override;
    FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR word_length, UCHAR stop_bits,
                                     UCHAR parity) override;
    FT_STATUS SetFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff) override;
    FT_STATUS Purge(FT_HANDLE handle, ULONG mask) override;
    FT_STATUS GetQueueStatus(FT_HANDLE handle, DWORD* rx_bytes) override;
    FT_STATUS GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial,
                            char* description, void* dummy) override;
    FT_STATUS GetDriverVersion(FT_HANDLE handle, DWORD* version) override;
    std::vector<d2xx::PortInfo> Ports() override;
    std::string LastOpenError() const override;
    // Wakes when the next byte is due on the platform clock: on the virtual clock time
    // moves straight there.
    FT_STATUS WaitForRx(FT_HANDLE handle, DWORD known, DWORD ms, uint64_t seen) override;
    FT_STATUS RxQuietMs(FT_HANDLE handle, DWORD known, DWORD* ms) override;
    // Bytes come as time passes and nobody announces them: sleeps the whole time unless
    // the queue holds `bytes` already.
    FT_STATUS WaitForRxBatch(FT_HANDLE handle, DWORD bytes, DWORD ms, uint64_t seen) override;

    // Bytes readable now, and when the next one becomes readable (Peer::kNoneDue
    // for never), after the peer has queued what it has produced by now. Not recorded
    // as a call.
    FT_STATUS RxDue(FT_HANDLE handle, DWORD* ready, uint64_t* next_due);

  private:
    using HandleList = std::vector<std::pair<uintptr_t, Converter*>>;
    // The converters plugged in now, in index order; those pulled out by now are marked
    // unplugged on the way.
    std::vector<Converter*> Present();
    // The open converter behind a handle, or null.
    Converter* Find(FT_HANDLE handle);
    // The handle's entry in handles_, or its end.
    HandleList::iterator HandleEntry(FT_HANDLE handle);
    // Common entry of the per-handle calls: records the call, and gives the status that
    // ends it early (invalid handle, unplugged, scripted fault), or FT_OK to go on.
    FT_STATUS Enter(FT_HANDLE handle, Call call, uint64_t arg, Converter*& c, const Fault*& fault);

    mutable std::recursive_mutex mutex_;
    std::vector<std::shared_ptr<Converter>> converters_;
    // Open handles and their converters; a handful at most.
    HandleList handles_;
    uintptr_t next_handle_ = 0x1000;
    std::string open_error_;
    uint64_t start_ms_ = 0;
    uint64_t port_waits_ = 0;
    std::FILE* call_log_ = nullptr;
    void LogCall(Call call, const void* bytes = nullptr, size_t n = 0);
};

// Installs a new sim backend and returns it.
std::shared_ptr<SimBackend> UseSimBackend();

} // namespace sim
