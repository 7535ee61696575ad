#include "platform/library_event.h"

#include "platform/wait.h"

#include <windows.h>

namespace platform {

// An auto-reset event: the library sets it, the waiter's wake resets it.
struct LibraryEvent::Block {
    HANDLE event = nullptr;
};

LibraryEvent::LibraryEvent() : block_(std::make_unique<Block>()) {
    block_->event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

LibraryEvent::~LibraryEvent() {
    if (block_->event) ::CloseHandle(block_->event);
}

void* LibraryEvent::Native() {
    return block_->event;
}

void LibraryEvent::Signal() {
    if (block_->event) ::SetEvent(block_->event);
}

// A Signal after the question leaves the event set, so the wait returns at once.
void LibraryEvent::Wait(uint32_t ms, const std::function<bool()>& still_waiting) {
    if (!still_waiting()) return;
    if (!block_->event) return;
    ::WaitForSingleObject(block_->event, ms == kWaitForever ? INFINITE : DWORD(ms));
}

// A Signal while `signalled` runs leaves the event set: the next sleep ends at once.
void LibraryEvent::Watch(const std::function<bool()>& go_on,
                         const std::function<void()>& signalled) {
    if (!block_->event) return;
    while (go_on()) {
        signalled();
        ::WaitForSingleObject(block_->event, INFINITE);
    }
}

} // namespace platform
