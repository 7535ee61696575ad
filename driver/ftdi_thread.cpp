#include "driver/ftdi_thread.h"

#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/clock.h"
#include "platform/ui.h"
#include "trace/trace.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <string>

namespace {

constexpr uint32_t kSilenceMs = 500;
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
    while (SafePoint()) {
        // A pass that raises must neither end the body, which would free the object
        // under its owner, nor run again at once: the worker parks, as if halted, and
        // Resume lets it go on.
        try {
            RunPass();
        } catch (const std::exception& e) {
            PassFailed(e.what());
        } catch (...) {
            PassFailed("unknown");
        }
    }
}

void TFTDIThread::PassFailed(const char* what) noexcept {
    Suspend();
    try {
        Trace(std::string("**** acquisition exception: ") + what);
    } catch (...) {
    }
}

void TFTDIThread::RunPass() {
    if (TVAZEZ8* d = BoardDriver.load()) {
        uint32_t last = d->LastRxTick.load();
        if (last != 0) SilenceTime = GetTickCount() - last;
    }
    bool received = false;
    bool stored = false;
    bool measured = false;
    bool silent = false;
    {
        // The queue query, the read and the copy out of InBuffer form one step for the
        // commands, which use InBuffer under the same lock. Nothing that can block
        // (the event, the trace) runs under it.
        std::lock_guard<std::recursive_mutex> lock(LinkMutex());
        if (CommandsInFlight.load() == 0) {
            Get_Link_Queue();
            uint32_t queued = RxQueueCount.load();
            if (queued != 0) {
                received = true;
                // Never more than InBuffer holds; the rest stays queued for the next pass.
                int32_t n = Read_Link(int32_t(std::min<uint32_t>(queued, kLinkBufferSize)));
                n = std::clamp<int32_t>(n, 0, int32_t(kLinkBufferSize));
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
}

bool TFTDIThread::Stop_acquisition() {
    Trace(" ** Stop_acquisition **");
    if (!Suspended()) Suspend();
    uint32_t t = GetTickCount() + 10;
    auto cap = std::chrono::steady_clock::now() + kParkWaitCap;
    while (GetTickCount() < t) {
        // While the worker is still on its way to its safe point, wait for it rather
        // than pump: the wait ends as soon as it parks.
        if (!Suspended() && std::chrono::steady_clock::now() < cap && !WaitSuspended(1)) continue;
        platform::ProcessMessages();
    }
    if (!Suspended()) Trace(" ** thread not suspended **");
    return Suspended();
}

int32_t TVAZEZ8::Check_Frame_End() {
    TMemoryStream* stream = AcqStream.get();
    if (!stream) return -1;
    int64_t position = stream->Position();
    if (position < 3) return -1;
    uint8_t tail[3] = {};
    if (stream->ReadAt(position - 3, tail, 3) != 3) return -1;
    if (tail[0] != 0xFF || tail[1] != 0xFF || tail[2] != 0xFF) return -1;
    char line[96];
    std::snprintf(line, sizeof line, "3x255 ms position %" PRId64 " - size %" PRId64, position,
                  stream->Size());
    Trace(line);
    // Past 2 GiB the position does not fit; the mark is there all the same.
    return int32_t(std::min<int64_t>(position, INT32_MAX));
}
