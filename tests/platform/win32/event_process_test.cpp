// The named event across processes: a second process (r62_event_peer.exe, beside this
// program) opens "frame_event" and sets it.
#include "platform/event.h"

#include <gtest/gtest.h>

#include <string>
#include <windows.h>

namespace {

// Only a safety net against a hanging peer: nothing here is timed.
constexpr DWORD kSafetyNetMs = 30000;

std::wstring BesideThisProgram(const std::wstring& file) {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), DWORD(self.size()));
        if (n == 0) return file;
        if (n < self.size()) {
            self.resize(n);
            break;
        }
        self.resize(self.size() * 2);
    }
    self.erase(self.find_last_of(L"\\/") + 1);
    return self + file;
}

TEST(WinEventProcess, AnotherProcessSetsItAndTheFirstSettingsStay) {
    const std::string space = "r62-process-" + std::to_string(::GetCurrentProcessId()) + "-";
    TEvent::SetNamespace(space);
    // The first creator: automatic reset, not set.
    TEvent event(/*manual_reset=*/false, /*initial_state=*/false, "frame_event");
    ASSERT_TRUE(event.Shared());

    const std::wstring peer = BesideThisProgram(L"r62_event_peer.exe");
    std::wstring line =
        L"r62_event_peer.exe " + std::wstring(space.begin(), space.end()) + L" frame_event";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(::CreateProcessW(peer.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &process))
        << "error " << ::GetLastError();
    ::CloseHandle(process.hThread);

    EXPECT_EQ(event.WaitFor(kSafetyNetMs), TEvent::WaitResult::Signaled);
    ASSERT_EQ(::WaitForSingleObject(process.hProcess, kSafetyNetMs), WAIT_OBJECT_0);
    DWORD code = 99;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    // 2: the peer's event was not this one; 3: it found the event set on opening.
    EXPECT_EQ(code, 0u);
    // Still automatic reset, and set once: the wait took the signal. Had the peer's
    // initial state taken effect while this process waited, it would still be set.
    EXPECT_EQ(event.WaitFor(0), TEvent::WaitResult::Timeout);
    TEvent::SetNamespace("");
}

} // namespace
