/*
 * Pairs a condition variable with a mutex in one heap block, whose address Native hands out. Wait
 * and Watch test the caller's condition under the mutex that Signal also takes, so a signal cannot
 * slip in between the test and the wait. The block must outlive everyone using that address.
 */
#include "platform/library_event.h"

#include "platform/wait.h"

#include <pthread.h>
#include <time.h>

namespace platform {

// In the layout the library expects.
struct LibraryEvent::Block {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
};

LibraryEvent::LibraryEvent() : block_(std::make_unique<Block>()) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Wait's deadline is read from this clock, so the two must agree; setting the wall clock then
    // moves no deadline.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&block_->eCondVar, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&block_->eMutex, nullptr);
    block_->iVar = 0;
}

LibraryEvent::~LibraryEvent() {
    pthread_cond_destroy(&block_->eCondVar);
    pthread_mutex_destroy(&block_->eMutex);
}

void* LibraryEvent::Native() {
    return block_.get();
}

void LibraryEvent::Signal() {
    pthread_mutex_lock(&block_->eMutex);
    pthread_cond_broadcast(&block_->eCondVar);
    pthread_mutex_unlock(&block_->eMutex);
}

void LibraryEvent::Wait(uint32_t ms, const std::function<bool()>& still_waiting) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += time_t(ms / 1000);
    until.tv_nsec += long(ms % 1000) * 1000000L;
    // Keeps tv_nsec below one second, as timedwait requires: 1500 ms from 10 s 700000000 ns gives
    // 11 s 1200000000 ns, carried to 12 s 200000000 ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&block_->eMutex);
    // Waits once, without a loop: it may return early on a spurious wakeup, so callers test their
    // condition again.
    if (still_waiting()) {
        if (ms == kWaitForever)
            pthread_cond_wait(&block_->eCondVar, &block_->eMutex);
        else
            pthread_cond_timedwait(&block_->eCondVar, &block_->eMutex, &until);
    }
    pthread_mutex_unlock(&block_->eMutex);
}

void LibraryEvent::Watch(const std::function<bool()>& go_on,
                         const std::function<void()>& signalled) {
    pthread_mutex_lock(&block_->eMutex);
    // Both callbacks run with the mutex held and must not call Signal or Wait on this event.
    // `signalled` also runs before the first wait, which picks up what came earlier.
    while (go_on()) {
        signalled();
        pthread_cond_wait(&block_->eCondVar, &block_->eMutex);
    }
    pthread_mutex_unlock(&block_->eMutex);
}

} // namespace platform
