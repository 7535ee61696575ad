// Worker thread with the life of a toolkit thread object: created suspended or
// running, resumed, halted at a safe point between passes, asked to terminate,
// and optionally freed when its body ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class TThread {
  public:
    explicit TThread(bool create_suspended);
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts the body, or lets a halted body go on.
    void Resume();
    // Asks the body to halt at its next safe point. Returns at once.
    void Suspend();
    // True while the body is not running: never started, or parked at a safe point.
    bool Suspended() const;
    // Sets the terminate request; the body sees it at its next safe point.
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    // With this set, the object deletes itself when its body has returned.
    void SetFreeOnTerminate(bool value) { free_on_terminate_.store(value); }
    bool FreeOnTerminate() const { return free_on_terminate_.load(); }
    // True once the body has returned.
    bool Finished() const { return finished_.load(); }
    // Waits for the body to return (not for a thread set to free itself).
    void WaitFor();

  protected:
    virtual void Execute() = 0;
    // Called by Execute between passes: parks while a halt is asked for, and returns
    // false once termination is requested.
    bool SafePoint();

  private:
    void Run();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
    bool started_ = false;
    bool halt_requested_ = false;
    bool parked_ = false;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> free_on_terminate_{false};
    std::atomic<bool> finished_{false};
};
