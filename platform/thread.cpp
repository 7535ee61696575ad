#include "platform/thread.h"

#include "platform/wait.h"

#include <chrono>
#include <cstdlib>
#include <set>
#include <vector>

namespace {

// Every live thread object. A suspended object set to free itself whose owner let go
// of it would live until the process ends; it is released then.
class Registry {
  public:
    void Add(TThread* t) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.insert(t);
    }
    void Remove(TThread* t) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.erase(t);
    }
    void ReleaseIdle() {
        std::vector<TThread*> idle;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (TThread* t : threads_)
                if (t->FreeOnTerminate() && t->Suspended()) idle.push_back(t);
        }
        for (TThread* t : idle) delete t;
    }

  private:
    std::mutex mutex_;
    std::set<TThread*> threads_;
};

// Never destroyed, so that a body ending during exit can still remove itself.
Registry& Threads() {
    static Registry* registry = [] {
        auto* r = new Registry;
        std::atexit([] { Threads().ReleaseIdle(); });
        return r;
    }();
    return *registry;
}

} // namespace

TThread::TThread(bool create_suspended) : create_suspended_(create_suspended) {
    Threads().Add(this);
}

TThread::~TThread() {
    Threads().Remove(this);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Freed by its own body: nobody joins a thread that deletes itself.
        thread_.detach();
        return;
    }
    terminated_.store(true);
    destroying_ = true;
    cv_.notify_all();
    lock.unlock();
    thread_.join();
}

void TThread::AfterConstruction() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!create_suspended_ && !started_) StartLocked();
}

void TThread::StartLocked() {
    started_ = true;
    // Run takes mutex_ before it touches thread_, so the assignment is seen whole.
    thread_ = std::thread(&TThread::Run, this);
}

void TThread::Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_.load()) return;
    halt_requested_.store(false);
    if (!started_) {
        StartLocked();
        return;
    }
    cv_.notify_all();
}

void TThread::Suspend() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A body that never started is suspended already.
        if (started_ && !finished_.load()) halt_requested_.store(true);
    }
    // A body waiting for input goes on to its safe point at once.
    platform::NotifyWaiters();
}

bool TThread::Suspended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !started_ || parked_;
}

bool TThread::WaitSuspended(uint32_t timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                 [this] { return !started_ || parked_ || finished_.load(); });
    return !started_ || parked_;
}

void TThread::Terminate() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        terminated_.store(true);
    }
    platform::NotifyWaiters();
}

void TThread::WaitFor() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_ || !thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    lock.unlock();
    thread_.join();
}

bool TThread::SafePoint() {
    if (halt_requested_.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (halt_requested_.load() && !destroying_) {
            parked_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return !halt_requested_.load() || destroying_; });
            parked_ = false;
        }
    }
    return !terminated_.load();
}

void TThread::Run() {
    {
        // Wait for the starter to finish storing thread_.
        std::lock_guard<std::mutex> lock(mutex_);
    }
    try {
        Execute();
    } catch (...) {
        // A body that throws ends like one that returns.
    }
    bool free_self;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.store(true);
        parked_ = false;
        halt_requested_.store(false);
        // A body ended by the destructor leaves the freeing to it.
        free_self = free_on_terminate_.load() && !destroying_;
        cv_.notify_all();
    }
    if (free_self) delete this;
}
