// Worker thread with the life of a toolkit thread object: created suspended or
// running, resumed, halted at a safe point between passes, asked to terminate,
// and optionally freed when its body ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

class TThread {
  public:
    // A thread created running starts its body in AfterConstruction, once the whole
    // object is built (Create does that; whoever builds one with new calls it).
    explicit TThread(bool create_suspended);
    // Never while a body that does not free itself is still running: Terminate and
    // WaitFor first. A parked body is woken, told to terminate and joined.
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Builds a T and starts it unless it was created suspended.
    template <class T, class... Args> static T* Create(Args&&... args) {
        T* thread = new T(std::forward<Args>(args)...);
        thread->AfterConstruction();
        return thread;
    }
    // Starts the body of a thread created running; does nothing for one created suspended.
    void AfterConstruction();

    // Starts the body, or lets a halted body go on.
    void Resume();
    // Asks the body to halt at its next safe point, waking it from a wait (platform/wait.h).
    // Returns at once. A body may ask it of itself.
    void Suspend();
    // True while the body is not running: never started, or parked at a safe point with
    // the halt still asked for. A resumed body counts as running at once, before it wakes.
    bool Suspended() const;
    // Waits up to timeout_ms (real time) for the body to park; true when it is suspended.
    bool WaitSuspended(uint32_t timeout_ms) const;
    // Sets the terminate request and wakes the body from a wait; the body sees it at its
    // next safe point. A parked or never started body stays where it is.
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    // True from Suspend until the next Resume.
    bool HaltRequested() const { return halt_requested_.load(); }
    // With this set, the object deletes itself when its body has returned.
    void SetFreeOnTerminate(bool value) { free_on_terminate_.store(value); }
    bool FreeOnTerminate() const { return free_on_terminate_.load(); }
    // True once the body has returned.
    bool Finished() const { return finished_.load(); }
    // Waits for the body to return (not for a thread set to free itself). Returns at
    // once for a body that never started.
    void WaitFor();
    // The owner lets go of an object set to free itself: sets the terminate request and
    // lets the body end, which frees the object; a parked body is woken for that, and an
    // object whose body never started is freed at once. The caller must not use the
    // object afterwards.
    void Release();

    // Frees every object set to free itself whose body is not running (never started, or
    // parked). Runs when the process ends; each object is freed once, even when its body
    // wakes and ends meanwhile.
    static void ReleaseIdle();
    // Thread objects alive now.
    static size_t Count();
    // Waits until at most `count` thread objects are alive, or timeout_ms pass (real
    // time); true when they are. An object let go of frees itself on its own thread.
    static bool WaitCount(size_t count, uint32_t timeout_ms);

  protected:
    virtual void Execute() = 0;
    // Called by Execute between passes: parks while a halt is asked for, and returns
    // false once termination is requested.
    bool SafePoint();

  private:
    void Run();
    // Starts the std::thread; mutex_ held.
    void StartLocked();
    // Suspended(), mutex_ held.
    bool IdleLocked() const;
    // Claims an idle self-freeing object for ReleaseIdle; false when it is not idle or
    // somebody else frees it. Takes mutex_.
    bool ClaimIdle();

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::thread thread_;
    bool create_suspended_;
    bool started_ = false;
    bool parked_ = false;
    // The destructor runs: a parked body is woken to end.
    bool destroying_ = false;
    // Somebody has taken on freeing the object (its own body, Release or ReleaseIdle):
    // nobody else frees it, and it is not resumed.
    bool claimed_ = false;
    std::atomic<bool> halt_requested_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> free_on_terminate_{false};
    std::atomic<bool> finished_{false};
};
