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

} // namespace app
