// The acquisition thread: collects what the board sends into the driver's stream.
//
// It gathers input in batches rather than waking for each arrival: after a pass that
// took bytes it sleeps until kBatchBytes are queued or kBatchMs pass on the platform
// clock, whichever comes first, so a byte waits at most kBatchMs (10 ms) longer in the
// receive queue than it would with a pass per arrival. A pass that leaves kBatchBytes
// or more queued is followed by the next at once, the first byte after a quiet spell is
// taken at once, and a halt or termination ends the sleep at once. Each pass that
// appends signals FrameEvent. The replies of commands are not delayed: their waits wake
// at each arrival as before, and the worker keeps off the link while a command runs.
#pragma once

#include "platform/event.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdint>

class TFTDIThread : public TThread {
  public:
    // Longest sleep after a pass that took bytes, ms; and the queued bytes that end it
    // sooner.
    static constexpr uint32_t kBatchMs = 10;
    static constexpr uint32_t kBatchBytes = 4096;

    // Created suspended, freed when its body ends.
    explicit TFTDIThread(TEvent* frame_event);
    // AcqThread never points to a freed thread: it is cleared when it points here.
    ~TFTDIThread() override;

    // Sleep at the end of each pass, ms.
    std::atomic<uint32_t> PollDelay{0};
    // Time since LastRxTick as of the latest pass, ms; 0 while nothing was received.
    std::atomic<uint32_t> SilenceTime{0};
    // The driver's event, signalled after each append to the stream; not owned.
    TEvent* FrameEvent;

    // Halts the thread and pumps messages for about 10 ms; true when it is suspended.
    bool Stop_acquisition();

    // One pass of the polling loop; true when it took bytes off the link. Stays off
    // the link while a command is under way.
    bool RunPass();
    // Passes run so far.
    uint64_t Passes() const { return passes_.load(); }

  protected:
    void Execute() override;

  private:
    // A pass raised: traces it and parks.
    void PassFailed(const char* what) noexcept;
    // After a pass that took nothing: sleeps until input comes, a halt or termination
    // is asked for, or the next silence report is due. `seen` is the wait epoch taken
    // before the pass.
    void WaitForInput(uint64_t seen);
    // How long the worker may sleep before a silence report is due.
    uint32_t QuietSpan();
    // The queue count the latest pass found, and what it left queued.
    uint32_t queued_ = 0;
    uint32_t left_ = 0;
    std::atomic<uint64_t> passes_{0};
    // The latest pass stayed off the link for a command under way.
    bool held_off_ = false;
};
