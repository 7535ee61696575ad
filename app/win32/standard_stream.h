// Windows: text to a standard handle, as a console shows it or as bytes.
#pragma once

#include <string>
#include <string_view>
#include <windows.h>

namespace app {

// Writes UTF-8 `text` to `handle`: to a console as the characters it holds (WriteConsoleW),
// to a file or a pipe as the bytes. Returns 0, or the system's error code of the write
// that failed.
DWORD WriteText(HANDLE handle, std::string_view text);

// The system's text for an error code, without its line break and final full stop.
std::string SystemReason(DWORD error);

// "CreateWindowExW failed: <the system's reason>" for the thread's last error, without a
// reason when the system gives none (an error code of 0 would read "Success").
std::string FailedCall(const char* call);
std::string FailedCall(const char* call, DWORD error);

} // namespace app
