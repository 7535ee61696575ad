#include "platform/wait_handle.h"

#include <winsock2.h>

#include "platform/win32/error_text.h"
#include "platform/win32/wait_input.h"

#include <vector>

namespace platform {

namespace {

bool IsSocket(intptr_t native) {
    int type = 0;
    int length = sizeof type;
    return ::getsockopt(SOCKET(native), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                        &length) == 0;
}

// Marks the handles ready now, without waiting; true when one is. A socket is asked with
// WSAPoll, any other handle with a zero wait (which leaves a manual-reset event set).
bool MarkReady(std::span<HandleWait> waits, const std::vector<bool>& sockets) {
    bool any = false;
    for (size_t i = 0; i < waits.size(); ++i) {
        HandleWait& w = waits[i];
        if (!w.handle.Valid()) {
            w.ready = false; // none: never ready, as poll takes a negative descriptor
        } else if (sockets[i]) {
            WSAPOLLFD p{};
            p.fd = SOCKET(w.handle.Native());
            p.events = short(POLLRDNORM | (w.write ? POLLWRNORM : 0));
            w.ready = ::WSAPoll(&p, 1, 0) > 0 && p.revents != 0;
        } else {
            w.ready = ::WaitForSingleObject(HANDLE(w.handle.Native()), 0) == WAIT_OBJECT_0;
        }
        any = any || w.ready;
    }
    return any;
}

// A WSA event per socket, tied to it for one wait.
struct SocketEvents {
    std::vector<SOCKET> sockets;
    std::vector<WSAEVENT> events;
    ~SocketEvents() {
        for (size_t i = 0; i < events.size(); ++i) {
            // The socket stays non-blocking, as all of ours are.
            if (i < sockets.size()) ::WSAEventSelect(sockets[i], nullptr, 0);
            ::WSACloseEvent(events[i]);
        }
    }
};

} // namespace

namespace {

// Sockets are tied to events with WSAEventSelect for the wait, then all handles wait in
// one WaitForMultipleObjects (MsgWaitForMultipleObjectsEx with `input`). A socket's event
// may be set for a network event that does not make it ready (a write it was not asked
// about): the wait then goes on for the time left.
HandleWaitResult Wait(std::span<HandleWait> waits, uint32_t ms, bool input) {
    std::vector<bool> sockets(waits.size());
    for (size_t i = 0; i < waits.size(); ++i) {
        waits[i].ready = false;
        sockets[i] = waits[i].handle.Valid() && IsSocket(waits[i].handle.Native());
    }
    // MsgWaitForMultipleObjectsEx takes one handle fewer.
    if (waits.size() > MAXIMUM_WAIT_OBJECTS - (input ? 1 : 0)) return HandleWaitResult::Failed;
    if (MarkReady(waits, sockets)) return HandleWaitResult::Ready;

    SocketEvents tied;
    std::vector<HANDLE> handles;
    handles.reserve(waits.size());
    for (size_t i = 0; i < waits.size(); ++i) {
        if (!waits[i].handle.Valid()) continue;
        if (!sockets[i]) {
            handles.push_back(HANDLE(waits[i].handle.Native()));
            continue;
        }
        WSAEVENT event = ::WSACreateEvent();
        if (event == WSA_INVALID_EVENT) return HandleWaitResult::Failed;
        tied.events.push_back(event);
        const SOCKET s = SOCKET(waits[i].handle.Native());
        const long what =
            FD_READ | FD_ACCEPT | FD_CLOSE | (waits[i].write ? FD_WRITE | FD_CONNECT : 0);
        if (::WSAEventSelect(s, event, what) != 0) return HandleWaitResult::Failed;
        tied.sockets.push_back(s);
        handles.push_back(event);
    }
    // Ready between the first look and the tie: the events of what was already there are
    // not all set again.
    if (MarkReady(waits, sockets)) return HandleWaitResult::Ready;

    if (handles.empty() && !input) {
        ::Sleep(ms == kWaitForever ? INFINITE : DWORD(ms));
        return HandleWaitResult::Timeout;
    }

    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        DWORD left = INFINITE;
        if (ms != kWaitForever) {
            const ULONGLONG spent = ::GetTickCount64() - start;
            left = spent >= ms ? 0 : DWORD(ms - spent);
        }
        const DWORD n = DWORD(handles.size());
        const DWORD r = input ? ::MsgWaitForMultipleObjectsEx(n, handles.data(), left, QS_ALLINPUT,
                                                              MWMO_INPUTAVAILABLE)
                              : ::WaitForMultipleObjects(n, handles.data(), FALSE, left);
        if (r == WAIT_TIMEOUT) return HandleWaitResult::Timeout;
        if (input && r == WAIT_OBJECT_0 + n) return HandleWaitResult::Ready;
        if (r == WAIT_FAILED || r >= WAIT_OBJECT_0 + handles.size())
            return HandleWaitResult::Failed;
        for (WSAEVENT event : tied.events) ::WSAResetEvent(event);
        if (MarkReady(waits, sockets)) return HandleWaitResult::Ready;
    }
}

} // namespace

HandleWaitResult WaitForHandles(std::span<HandleWait> waits, uint32_t ms) {
    return Wait(waits, ms, false);
}

HandleWaitResult WaitForHandlesOrInput(std::span<HandleWait> waits, uint32_t ms) {
    return Wait(waits, ms, true);
}

WakeSignal::~WakeSignal() {
    if (handle_.Valid()) ::CloseHandle(HANDLE(handle_.Native()));
}

bool WakeSignal::Open(std::string& why) {
    HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event) {
        why = win32::ErrorText(::GetLastError());
        return false;
    }
    handle_ = WaitHandle::FromNative(intptr_t(event));
    return true;
}

void WakeSignal::Signal() {
    if (handle_.Valid()) ::SetEvent(HANDLE(handle_.Native()));
}

void WakeSignal::Clear() {
    if (handle_.Valid()) ::ResetEvent(HANDLE(handle_.Native()));
}

} // namespace platform
