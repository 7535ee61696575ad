#include "platform/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

// Private event; named events are not shared between processes yet.
struct TEvent::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool manual_reset = false;
    bool signaled = false;
};

TEvent::TEvent(bool manual_reset, bool initial_state, const std::string& /*name*/)
    : shared_(new Shared) {
    shared_->manual_reset = manual_reset;
    shared_->signaled = initial_state;
}

TEvent::~TEvent() { delete shared_; }

void TEvent::SetEvent() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->signaled = true;
    shared_->cv.notify_all();
}

void TEvent::ResetEvent() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->signaled = false;
}

TEvent::WaitResult TEvent::WaitFor(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (!shared_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [this] { return shared_->signaled; }))
        return WaitResult::Timeout;
    if (!shared_->manual_reset) shared_->signaled = false;
    return WaitResult::Signaled;
}

bool TEvent::ManualReset() const { return shared_->manual_reset; }

bool TEvent::IsSignaled() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->signaled;
}
