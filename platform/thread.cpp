#include "platform/thread.h"

#include "platform/wait.h"

#include <chrono>
#include <cstdlib>
#include <set>
#include <vector>

namespace {

// Every live thread object. A suspended object set to free itself that its owner kept
// (never let go of) would live until the process ends; it is released then.
struct Registry {
    std::mutex mutex;
    std::condition_variable gone; // an object left the set
    std::set<TThread*> threads;
};

// Never destroyed, so that a body ending during exit can still remove itself.
Registry& Threads() {
    static Registry* registry = [] {
        auto* r = new Registry;
        std::atexit([] { TThread::ReleaseIdle(); });
        return r;
    }();
    return *registry;
}

} // namespace

void TThread::ReleaseIdle() {
    std::vector<TThread*> idle;
    {
        // An object leaves the set only in its destructor, which waits here: every
        // pointer in the set stays valid while the lock is held.
        Registry& r = Threads();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (TThread* t : r.threads)
            if (t->ClaimIdle()) idle.push_back(t);
    }
    for (TThread* t : idle) delete t;
}

size_t TThread::Count() {
    Registry& r = Threads();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.threads.size();
}

bool TThread::WaitCount(size_t count, uint32_t timeout_ms) {
    Registry& r = Threads();
    std::unique_lock<std::mutex> lock(r.mutex);
    return r.gone.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return r.threads.size() <= count; });
}

bool TThread::IdleLocked() const {
    return !started_ || (parked_ && halt_requested_.load());
}

bool TThread::ClaimIdle() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (claimed_ || destroying_ || !free_on_terminate_.load() || !IdleLocked()) return false;
    // From here on the object stays where it is, and its body does not free it.
    claimed_ = true;
    return true;
}

TThread::TThread(bool create_suspended) : create_suspended_(create_suspended) {
    Registry& r = Threads();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.threads.insert(this);
}

TThread::~TThread() {
    {
        Registry& r = Threads();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.threads.erase(this);
        r.gone.notify_all();
    }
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
    if (finished_.load() || claimed_ || destroying_) return;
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
    return IdleLocked();
}

bool TThread::WaitSuspended(uint32_t timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                 [this] { return IdleLocked() || finished_.load(); });
    return IdleLocked();
}

void TThread::Terminate() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        terminated_.store(true);
    }
    platform::NotifyWaiters();
}

void TThread::Release() {
    bool free_now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        terminated_.store(true);
        const bool free_self = free_on_terminate_.load() && !claimed_ && !destroying_;
        free_now = free_self && !started_;
        if (free_now) {
            claimed_ = true;
        } else if (free_self) {
            // A parked body wakes, sees the request and ends.
            halt_requested_.store(false);
            cv_.notify_all();
        }
    }
    if (free_now)
        delete this;
    else
        platform::NotifyWaiters(); // a body waiting for input sees the request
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
        // A body ended by the destructor, or an object claimed by another, leaves the
        // freeing to them.
        free_self = free_on_terminate_.load() && !destroying_ && !claimed_;
        if (free_self) claimed_ = true;
        cv_.notify_all();
    }
    if (free_self) delete this;
}
