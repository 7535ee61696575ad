#include "driver/ftdi_thread.h"

#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/ui.h"
#include "platform/wait.h"
#include "platform/win_names.h"
#include "trace/trace.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

namespace {

constexpr uint32_t kSilenceMs = 500;
// While a silence lasts, the quiet passes that report it come this far apart.
constexpr uint32_t kSilenceRepeatMs = 100;
constexpr int64_t kFrameTestFrom = 100;
// Bound on the real time Stop_acquisition waits for a worker to reach its safe point
// while the tick count stands still (a test clock); the real clock ends it first.
constexpr auto kParkWaitCap = std::chrono::seconds(2);

} // namespace

TFTDIThread::TFTDIThread(TEvent* frame_event) : TThread(true), FrameEvent(frame_event) {
    SetFreeOnTerminate(true);
}

TFTDIThread::~TFTDIThread() {
    TFTDIThread* self = this;
    AcqThread.compare_exchange_strong(self, nullptr);
}

void TFTDIThread::Execute() {
    for (;;) {
        // Taken before the halt and terminate requests are looked at, so that one made
        // after that ends the wait below.
        const uint64_t seen = platform::WaitEpoch();
        const uint64_t asked = platform::RequestEpoch();
        if (!SafePoint()) break;
        // A pass that raises must neither end the body, which would free the object
        // under its owner, nor run again at once: the worker parks, as if halted, and
        // Resume lets it go on.
        bool took;
        try {
            took = RunPass();
        } catch (const std::exception& e) {
            PassFailed(e.what());
            continue;
        } catch (...) {
            PassFailed("unknown");
            continue;
        }
        if (took) {
            // More comes soon: let it gather, unless a batch is queued already.
            if (left_ >= kBatchBytes) continue;
            Wait_Link_Rx_Batch(kBatchBytes, kBatchMs, asked);
            // Where the queue is empty still (a converter that hands over its input in
            // larger pieces), a pass would find nothing: wait for input instead. Bytes
            // left queued are taken now, whatever came.
            if (left_ != 0 || HaltRequested() || Terminated() || Link_Rx_Changed(0)) continue;
            queued_ = 0;
        }
        if (held_off_)
            platform::WaitFor(seen, platform::kWaitForever); // until the command ends
        else
            WaitForInput(seen);
    }
}

void TFTDIThread::PassFailed(const char* what) noexcept {
    Suspend();
    try {
        Trace(std::string("**** acquisition exception: ") + what);
    } catch (...) {
    }
}

uint32_t TFTDIThread::QuietSpan() {
    TVAZEZ8* d = BoardDriver.load();
    const uint32_t last = d ? d->LastRxTick.load() : 0;
    if (last == 0) return platform::kWaitForever; // no silence before the first byte
    const uint32_t quiet = GetTickCount() - last;
    // The first pass past 500 ms reports the silence; later ones repeat it.
    return quiet <= kSilenceMs ? kSilenceMs + 1 - quiet : kSilenceRepeatMs;
}

void TFTDIThread::WaitForInput(uint64_t seen) {
    const uint32_t known = queued_;
    const uint32_t span = QuietSpan();
    const uint32_t start = GetTickCount();
    for (;;) {
        const uint32_t spent = GetTickCount() - start;
        if (span != platform::kWaitForever && spent >= span) return;
        Wait_Link_Rx(known, span == platform::kWaitForever ? span : span - spent, seen);
        seen = platform::WaitEpoch();
        // Only input, a halt or a termination ends the wait early: a silence is not
        // reported more often than every kSilenceRepeatMs.
        if (HaltRequested() || Terminated() || Link_Rx_Changed(known)) return;
    }
}

bool TFTDIThread::RunPass() {
    passes_.fetch_add(1, std::memory_order_relaxed);
    if (TVAZEZ8* d = BoardDriver.load()) {
        uint32_t last = d->LastRxTick.load();
        if (last != 0) SilenceTime = GetTickCount() - last;
    }
    bool took = false;
    bool received = false;
    bool stored = false;
    bool measured = false;
    bool silent = false;
    {
        // The queue query, the read and the copy out of InBuffer form one step for the
        // commands, which use InBuffer under the same lock. Nothing that can block
        // (the event, the trace) runs under it.
        std::lock_guard<std::recursive_mutex> lock(LinkMutex());
        held_off_ = CommandsInFlight.load() != 0;
        if (!held_off_) {
            Get_Link_Queue();
            uint32_t queued = RxQueueCount.load();
            queued_ = queued;
            if (queued != 0) {
                received = true;
                // Never more than InBuffer holds; the rest stays queued for the next pass.
                int32_t n = Read_Link(int32_t(std::min<uint32_t>(queued, kLinkBufferSize)));
                n = std::clamp<int32_t>(n, 0, int32_t(kLinkBufferSize));
                took = n > 0;
                left_ = queued - std::min(queued, uint32_t(n));
                // The driver is looked up afresh at each step: the window may replace it.
                TVAZEZ8* d = BoardDriver.load();
                if (d && d->Measuring.load()) {
                    measured = true;
                    TMemoryStream* stream = d->AcqStream.get();
                    if (stream && n > 0) {
                        stream->Write(InBuffer, n);
                        RxQueueCount.store(0);
                        stored = true;
                    }
                }
            } else {
                silent = SilenceTime.load() > kSilenceMs;
            }
        }
    }
    if (stored && FrameEvent) FrameEvent->SetEvent();
    if (measured) {
        TVAZEZ8* d = BoardDriver.load();
        TMemoryStream* stream = d ? d->AcqStream.get() : nullptr;
        if (stream && stream->Position() > kFrameTestFrom)
            d->StatusFlags[TVAZEZ8::kFrameComplete] = d->Check_Frame_End() > 0;
    }
    if (received) {
        if (TVAZEZ8* d = BoardDriver.load()) d->LastRxTick = GetTickCount();
    }
    if (silent) {
        if (TVAZEZ8* d = BoardDriver.load()) d->StatusFlags[TVAZEZ8::kSilenceSeen] = true;
        Trace("* SILENCE 500 ms");
    }
    Sleep(PollDelay.load());
    platform::ProcessMessages();
    return took;
}

bool TFTDIThread::Stop_acquisition() {
    Trace(" ** Stop_acquisition **");
    if (!Suspended()) Suspend();
    uint32_t t = GetTickCount() + 10;
    auto cap = std::chrono::steady_clock::now() + kParkWaitCap;
    while (GetTickCount() < t) {
        const uint64_t seen = platform::WaitEpoch();
        // While the worker is still on its way to its safe point, wait for it rather
        // than pump: the wait ends as soon as it parks.
        if (!Suspended() && std::chrono::steady_clock::now() < cap && !WaitSuspended(1)) continue;
        platform::ProcessMessages();
        // Then sleep until the window has an event or the 10 ms are up.
        const uint32_t now = GetTickCount();
        if (now < t) platform::WaitForEvents(seen, t - now);
    }
    if (!Suspended()) Trace(" ** thread not suspended **");
    return Suspended();
}
