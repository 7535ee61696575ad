// The acquisition thread: collects what the board sends into the driver's stream.
#pragma once

#include "platform/event.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdint>

class TFTDIThread : public TThread {
  public:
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
    // The queue count the latest pass found.
    uint32_t queued_ = 0;
    // The latest pass stayed off the link for a command under way.
    bool held_off_ = false;
};
