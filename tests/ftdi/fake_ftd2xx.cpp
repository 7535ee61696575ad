// A stand-in for the vendor's libftd2xx.so, built from our sim backend: the same C
// entry points, served by simulated converters. Tests load it through the vendor
// backend and reach its converters through R62FakeD2xxSim(). Built a second time
// without FT_SetEventNotification (R62_FAKE_NO_EVENTS), as an older library would be.
#include "platform/clock.h"
#include "platform/wait.h"
#include "sim/sim_backend.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#define R62_EXPORT extern "C" __attribute__((visibility("default")))

using namespace d2xx;
using sim::SimBackend;

namespace {
SimBackend& Sim() {
    static SimBackend sim;
    return sim;
}

#ifndef R62_FAKE_NO_EVENTS
// The Linux event handle as the library's users lay it out.
struct EventHandle {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
};

// Signals each registered event while received bytes are readable, as the library
// does for FT_EVENT_RXCHAR: a thread looks at the converters' queues whenever a byte
// is queued (through the wake hooks), read or purged, when the next one is due, and
// every few milliseconds while some wait unread.
class Notifier {
    static constexpr uint64_t kResignalMs = 5;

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
            std::map<FT_HANDLE, EventHandle*> events = events_;
            lock.unlock();
            // The sim is asked without our lock: its calls reach Kick.
            uint64_t next = sim::Peer::kNoneDue;
            std::vector<FT_HANDLE> readable;
            for (auto& [h, event] : events) {
                DWORD ready = 0;
                uint64_t due = sim::Peer::kNoneDue;
                if (Sim().RxDue(h, &ready, &due) != FT_OK) continue;
                if (ready > 0) readable.push_back(h);
                next = std::min(next, due);
            }
            // Like the library, keep signalling while bytes wait to be read: a waiter
            // may have asked the queue just before the signal and slept just after.
            if (!readable.empty()) next = std::min(next, platform::NowMs() + kResignalMs);
            lock.lock();
            // Under our lock: an event unregistered at close is never signalled after.
            for (FT_HANDLE h : readable) {
                auto it = events_.find(h);
                if (it == events_.end()) continue;
                pthread_mutex_lock(&it->second->eMutex);
                pthread_cond_signal(&it->second->eCondVar);
                pthread_mutex_unlock(&it->second->eMutex);
            }
            auto kicked = [&] { return kicks_ != kicks; };
            if (next == sim::Peer::kNoneDue) {
                cv_.wait(lock, kicked);
            } else {
                const uint64_t now = platform::NowMs();
                cv_.wait_for(lock, std::chrono::milliseconds(next > now ? next - now : 0), kicked);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<FT_HANDLE, EventHandle*> events_;
    uint64_t kicks_ = 0;
    std::once_flag started_;
};

// Never destroyed: its thread outlives the tests.
Notifier& Events() {
    static Notifier* notifier = new Notifier;
    return *notifier;
}
#endif
} // namespace

R62_EXPORT void* R62FakeD2xxSim() {
    return &Sim();
}

R62_EXPORT FT_STATUS FT_ListDevices(void* a, void* b, DWORD flags) {
    return Sim().ListDevices(a, b, flags);
}
R62_EXPORT FT_STATUS FT_Open(int index, FT_HANDLE* h) {
    return Sim().Open(index, h);
}
R62_EXPORT FT_STATUS FT_Close(FT_HANDLE h) {
    FT_STATUS st = Sim().Close(h);
#ifndef R62_FAKE_NO_EVENTS
    Events().Register(h, nullptr);
#endif
    return st;
}
R62_EXPORT FT_STATUS FT_Read(FT_HANDLE h, void* buf, DWORD n, DWORD* got) {
    FT_STATUS st = Sim().Read(h, buf, n, got);
#ifndef R62_FAKE_NO_EVENTS
    Events().Kick(); // a later arrival is news again
#endif
    return st;
}
R62_EXPORT FT_STATUS FT_Write(FT_HANDLE h, void* buf, DWORD n, DWORD* put) {
    FT_STATUS st = Sim().Write(h, buf, n, put);
#ifndef R62_FAKE_NO_EVENTS
    // A peer made by the caller queues its reply through the caller's wake hooks, not
    // ours: look at the queues again, as the library's own thread would.
    Events().Kick();
#endif
    return st;
}
R62_EXPORT FT_STATUS FT_SetBaudRate(FT_HANDLE h, ULONG baud) {
    return Sim().SetBaudRate(h, baud);
}
R62_EXPORT FT_STATUS FT_SetDataCharacteristics(FT_HANDLE h, UCHAR bits, UCHAR stop, UCHAR parity) {
    return Sim().SetDataCharacteristics(h, bits, stop, parity);
}
R62_EXPORT FT_STATUS FT_SetFlowControl(FT_HANDLE h, USHORT flow, UCHAR xon, UCHAR xoff) {
    return Sim().SetFlowControl(h, flow, xon, xoff);
}
R62_EXPORT FT_STATUS FT_Purge(FT_HANDLE h, ULONG mask) {
    FT_STATUS st = Sim().Purge(h, mask);
#ifndef R62_FAKE_NO_EVENTS
    Events().Kick();
#endif
    return st;
}
R62_EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE h, DWORD* rx) {
    return Sim().GetQueueStatus(h, rx);
}
R62_EXPORT FT_STATUS FT_GetDeviceInfo(FT_HANDLE h, FT_DEVICE* type, DWORD* id, char* serial,
                                      char* description, void* dummy) {
    return Sim().GetDeviceInfo(h, type, id, serial, description, dummy);
}
R62_EXPORT FT_STATUS FT_GetDriverVersion(FT_HANDLE h, DWORD* version) {
    return Sim().GetDriverVersion(h, version);
}

#ifndef R62_FAKE_NO_EVENTS
R62_EXPORT FT_STATUS FT_SetEventNotification(FT_HANDLE h, DWORD mask, void* param) {
    DWORD ready = 0;
    uint64_t due = 0;
    FT_STATUS st = Sim().RxDue(h, &ready, &due);
    if (st != FT_OK) return st;
    // Only the receive event (FT_EVENT_RXCHAR) is modelled.
    if (mask != 1 || !param) return FT_INVALID_PARAMETER;
    Events().Register(h, static_cast<EventHandle*>(param));
    return FT_OK;
}
#endif
