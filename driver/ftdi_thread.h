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

    // One pass of the polling loop. Stays off the link while a command is under way.
    void RunPass();

  protected:
    void Execute() override;

  private:
    // A pass raised: traces it and parks.
    void PassFailed(const char* what) noexcept;
};
