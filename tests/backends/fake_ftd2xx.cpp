// A stand-in for the vendor's D2XX library (libftd2xx.so, ftd2xx.dll), built from our sim
// backend: the same C entry points, served by simulated converters on the real clock.
// Tests reach its converters through R62FakeD2xxSim(); on Windows they come from the
// scenario file R62_STANDIN_SCENARIO names, else the built-in board, as the tests there
// load it beside them by name. Built a second time without FT_SetEventNotification
// (R62_FAKE_NO_EVENTS), as an older library would be.
#include "platform/clock.h"
#include "platform/wait.h"
#include "sim/scenario.h"
#include "sim/sim_backend.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// The vendor's types as we declare them. <windows.h> has a DWORD and a ULONG of its own,
// of the same width; its UCHAR and USHORT are the same types as ours.
#ifdef _WIN32
#define R62_EXPORT extern "C" __declspec(dllexport)
#else
#define R62_EXPORT extern "C" __attribute__((visibility("default")))
using d2xx::UCHAR;
using d2xx::USHORT;
#endif
using d2xx::FT_DEVICE;
using d2xx::FT_HANDLE;
using d2xx::FT_STATUS;
using U32 = d2xx::DWORD;
using sim::SimBackend;

namespace {

#ifdef _WIN32
// The environment variable as UTF-8; empty when unset.
std::string Environment(const wchar_t* name) {
    std::wstring value(::GetEnvironmentVariableW(name, nullptr, 0), L'\0');
    if (value.empty()) return {};
    // Without the terminating zero; 0 when it went meanwhile, more when it grew.
    const ::DWORD n = ::GetEnvironmentVariableW(name, value.data(), ::DWORD(value.size()));
    if (n == 0 || n >= value.size()) return {};
    value.resize(n);
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, value.data(), int(n), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(std::max(size, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, value.data(), int(n), out.data(), size, nullptr, nullptr);
    return out;
}

sim::Converters LoadConverters() {
    const std::string path = Environment(L"R62_STANDIN_SCENARIO");
    if (path.empty()) return sim::DefaultScenario();
    try {
        return sim::LoadScenarioFile(path);
    } catch (const std::exception& e) {
        // No converters then: the caller sees an empty list.
        std::fprintf(stderr, "ftd2xx stand-in: %s\n", e.what());
        return {};
    }
}

#else
sim::Converters LoadConverters() {
    return {};
}
#endif

// Made at the first call, so that a test may name its scenario before. Never destroyed:
// the notifier's thread may still ask it while the process ends.
SimBackend& Sim() {
    static SimBackend* sim = new SimBackend(LoadConverters());
    return *sim;
}

#ifndef R62_FAKE_NO_EVENTS
#ifdef _WIN32
// An auto-reset event: one set before the waiter sleeps stays set, so once per arrival
// is enough.
using EventHandle = std::remove_pointer_t<HANDLE>;
constexpr uint64_t kResignalMs = 0;

void Signal(HANDLE event) {
    ::SetEvent(event);
}
#else
// The Linux event handle as the library's users lay it out.
struct EventHandle {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
};
// Like the library, keep signalling while bytes wait to be read: a waiter may have asked
// the queue just before the signal and slept just after.
constexpr uint64_t kResignalMs = 5;

void Signal(EventHandle* event) {
    pthread_mutex_lock(&event->eMutex);
    pthread_cond_signal(&event->eCondVar);
    pthread_mutex_unlock(&event->eMutex);
}
#endif

// Signals each registered event when received bytes become readable, as the library does
// for FT_EVENT_RXCHAR. A thread looks at the queues whenever a byte is queued (through
// the wake hooks), written, read or purged, and sleeps until the next byte is due (on
// Linux, while some wait unread, for a few milliseconds at most).
class Notifier {
  public:
    void Register(FT_HANDLE h, EventHandle* event) {
        // Outside our lock: the wake hooks run under the platform's, and call Kick.
        std::call_once(started_, [this] {
            platform::AddWakeHook([this] { Kick(); });
            std::thread([this] { Run(); }).detach();
        });
        std::lock_guard<std::mutex> lock(mutex_);
        if (event)
            events_[h] = event;
        else
            events_.erase(h);
        ++kicks_;
        cv_.notify_all();
    }
    void Kick() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++kicks_;
        cv_.notify_all();
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const uint64_t kicks = kicks_;
            const std::map<FT_HANDLE, EventHandle*> events = events_;
            lock.unlock();
            // The sim is asked without our lock: its calls reach Kick.
            uint64_t next = sim::Peer::kNoneDue;
            std::vector<FT_HANDLE> readable;
            for (const auto& [h, event] : events) {
                U32 ready = 0;
                uint64_t due = sim::Peer::kNoneDue;
                if (Sim().RxDue(h, &ready, &due) != d2xx::FT_OK) continue;
                if (ready > 0) readable.push_back(h);
                next = std::min(next, due);
            }
            if (kResignalMs > 0 && !readable.empty())
                next = std::min(next, platform::NowMs() + kResignalMs);
            lock.lock();
            // Under our lock: an event unregistered at close is never set after.
            for (FT_HANDLE h : readable) {
                auto it = events_.find(h);
                if (it != events_.end()) Signal(it->second);
            }
            auto kicked = [&] { return kicks_ != kicks; };
            if (next == sim::Peer::kNoneDue) {
                cv_.wait(lock, kicked);
            } else {
                // At least a millisecond: the clock counts whole ones.
                const uint64_t now = platform::NowMs();
                cv_.wait_for(lock, std::chrono::milliseconds(next > now ? next - now : 1), kicked);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<FT_HANDLE, EventHandle*> events_;
    uint64_t kicks_ = 0;
    std::once_flag started_;
};

// Never destroyed: its thread lives as long as the process.
Notifier& Events() {
    static Notifier* notifier = new Notifier;
    return *notifier;
}

void Kick() {
    Events().Kick();
}
#else
void Kick() {}
#endif

// Each open handle's latency timer, as FT_SetLatencyTimer left it; a fresh open has the
// chip's default of 16 ms.
struct Latencies {
    std::mutex mutex;
    std::map<FT_HANDLE, unsigned> ms;
};
Latencies& Latency() {
    static Latencies* latencies = new Latencies;
    return *latencies;
}

} // namespace

R62_EXPORT void* R62FakeD2xxSim() {
    return &Sim();
}
// Test only: the latency timer of an open handle, in ms; 0 for a handle not open.
R62_EXPORT unsigned R62FakeD2xxLatency(FT_HANDLE h) {
    std::lock_guard<std::mutex> lock(Latency().mutex);
    auto it = Latency().ms.find(h);
    return it == Latency().ms.end() ? 0 : it->second;
}

R62_EXPORT FT_STATUS FT_ListDevices(void* a, void* b, U32 flags) {
    return Sim().ListDevices(a, b, flags);
}
R62_EXPORT FT_STATUS FT_Open(int index, FT_HANDLE* h) {
    const FT_STATUS st = Sim().Open(index, h);
    if (st == d2xx::FT_OK && h) {
        std::lock_guard<std::mutex> lock(Latency().mutex);
        Latency().ms[*h] = 16;
    }
    return st;
}
R62_EXPORT FT_STATUS FT_Close(FT_HANDLE h) {
    const FT_STATUS st = Sim().Close(h);
    if (st == d2xx::FT_OK) {
        std::lock_guard<std::mutex> lock(Latency().mutex);
        Latency().ms.erase(h);
    }
#ifndef R62_FAKE_NO_EVENTS
    if (st == d2xx::FT_OK) Events().Register(h, nullptr);
#endif
    return st;
}
R62_EXPORT FT_STATUS FT_Read(FT_HANDLE h, void* buf, U32 n, U32* got) {
    const FT_STATUS st = Sim().Read(h, buf, n, got);
    Kick(); // what is still queued may be due at another time now
    return st;
}
R62_EXPORT FT_STATUS FT_Write(FT_HANDLE h, void* buf, U32 n, U32* put) {
    const FT_STATUS st = Sim().Write(h, buf, n, put);
    Kick(); // the board may have queued its reply
    return st;
}
R62_EXPORT FT_STATUS FT_SetBaudRate(FT_HANDLE h, U32 baud) {
    return Sim().SetBaudRate(h, baud);
}
R62_EXPORT FT_STATUS FT_SetDataCharacteristics(FT_HANDLE h, UCHAR bits, UCHAR stop, UCHAR parity) {
    return Sim().SetDataCharacteristics(h, bits, stop, parity);
}
R62_EXPORT FT_STATUS FT_SetFlowControl(FT_HANDLE h, USHORT flow, UCHAR xon, UCHAR xoff) {
    return Sim().SetFlowControl(h, flow, xon, xoff);
}
R62_EXPORT FT_STATUS FT_Purge(FT_HANDLE h, U32 mask) {
    const FT_STATUS st = Sim().Purge(h, mask);
    Kick();
    return st;
}
R62_EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE h, U32* rx) {
    return Sim().GetQueueStatus(h, rx);
}
R62_EXPORT FT_STATUS FT_GetDeviceInfo(FT_HANDLE h, FT_DEVICE* type, U32* id, char* serial,
                                      char* description, void* dummy) {
    return Sim().GetDeviceInfo(h, type, id, serial, description, dummy);
}
R62_EXPORT FT_STATUS FT_GetDriverVersion(FT_HANDLE h, U32* version) {
    return Sim().GetDriverVersion(h, version);
}
// A timer of 0 ms is refused.
R62_EXPORT FT_STATUS FT_SetLatencyTimer(FT_HANDLE h, UCHAR ms) {
    std::lock_guard<std::mutex> lock(Latency().mutex);
    auto it = Latency().ms.find(h);
    if (it == Latency().ms.end()) return d2xx::FT_INVALID_HANDLE;
    if (ms == 0) return d2xx::FT_INVALID_PARAMETER;
    it->second = ms;
    return d2xx::FT_OK;
}
#if defined(_WIN32) && !defined(R62_FAKE_NO_EVENTS)
// Every converter of the stand-in is on COM7, as the vendor's library would say; the
// older stand-in, without FT_SetEventNotification, has no FT_GetComPortNumber either.
R62_EXPORT FT_STATUS FT_GetComPortNumber(FT_HANDLE h, int32_t* port) {
    U32 queued = 0;
    if (const FT_STATUS st = Sim().GetQueueStatus(h, &queued); st != d2xx::FT_OK) return st;
    if (!port) return d2xx::FT_INVALID_PARAMETER;
    *port = 7;
    return d2xx::FT_OK;
}
#endif

#ifndef R62_FAKE_NO_EVENTS
R62_EXPORT FT_STATUS FT_SetEventNotification(FT_HANDLE h, U32 mask, void* param) {
    U32 ready = 0;
    uint64_t due = 0;
    const FT_STATUS st = Sim().RxDue(h, &ready, &due);
    if (st != d2xx::FT_OK) return st;
    // Only the receive event (FT_EVENT_RXCHAR) is modelled.
    if (mask != 1 || !param) return d2xx::FT_INVALID_PARAMETER;
    Events().Register(h, static_cast<EventHandle*>(param));
    return d2xx::FT_OK;
}
#endif
