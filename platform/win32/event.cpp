#include "platform/event.h"

#include "platform/text.h"
#include "trace/trace.h"

#include <windows.h>

// A kernel event; a named one is the system's, shared by every process that opens the
// name. The first creator's settings stay in force: CreateEventA on an existing name
// ignores the ones given.
struct TEvent::State {
    HANDLE handle = nullptr;
    bool manual_reset = false;
    bool shared = false;
};

std::string TEvent::ObjectName(const std::string& name) {
    std::string object = Namespace();
    object += name;
    // A backslash would name a kernel namespace ("Global\").
    for (char& c : object)
        if (c == '\\') c = '_';
    if (object.size() > MAX_PATH) object.resize(MAX_PATH);
    return object;
}

TEvent::TEvent(bool manual_reset, bool initial_state, const std::string& name)
    : state_(std::make_unique<State>()) {
    state_->manual_reset = manual_reset;
    if (!name.empty()) {
        const std::string object = ObjectName(name);
        state_->handle = ::CreateEventA(nullptr, manual_reset, initial_state, object.c_str());
        if (state_->handle) {
            // On ERROR_ALREADY_EXISTS the creator's kind is in force; the system does not
            // tell it, so ManualReset answers with the one asked for.
            state_->shared = true;
        } else {
            Trace("event " + platform::Printable(object) + " not shared (error " +
                  std::to_string(::GetLastError()) + "): this process uses its own");
        }
    }
    if (!state_->handle)
        state_->handle = ::CreateEventA(nullptr, manual_reset, initial_state, nullptr);
}

TEvent::~TEvent() {
    if (state_->handle) ::CloseHandle(state_->handle);
}

bool TEvent::Shared() const {
    return state_->shared;
}

void TEvent::SetEvent() {
    ::SetEvent(state_->handle);
}

void TEvent::ResetEvent() {
    ::ResetEvent(state_->handle);
}

TEvent::WaitResult TEvent::WaitFor(uint32_t timeout_ms) {
    switch (::WaitForSingleObject(state_->handle, DWORD(timeout_ms))) {
    case WAIT_OBJECT_0:
        return WaitResult::Signaled;
    case WAIT_TIMEOUT:
        return WaitResult::Timeout;
    default:
        return WaitResult::Error;
    }
}

bool TEvent::ManualReset() const {
    return state_->manual_reset;
}

// The system has no query for an event's state: a zero wait tells it, and an auto-reset
// event that it reset is set again.
bool TEvent::IsSignaled() const {
    if (::WaitForSingleObject(state_->handle, 0) != WAIT_OBJECT_0) return false;
    if (!state_->manual_reset) ::SetEvent(state_->handle);
    return true;
}
