// Windows: stdout and stderr are written through their handles, so that a console shows
// the characters and a failed write keeps the system's reason.
#include "app/win32/standard_stream.h"

#include "app/output.h"
#include "app/win32/arguments.h"

#include <algorithm>
#include <cstdio>
#include <io.h>
#include <mutex>

namespace app {

namespace {

// Guards `failures` and keeps the texts of concurrent WriteOut calls whole. WriteText takes no
// lock, so the console control handler can call it whatever the other threads hold.
std::mutex write_mutex;
WriteFailureInfo failures[2]; // stdout, stderr

WriteFailureInfo& FailureOf(FILE* stream) {
    return failures[stream == stderr ? 1 : 0];
}

} // namespace

std::string SystemReason(DWORD error) {
    wchar_t* text = nullptr;
    // The system allocates the buffer and stores its address in `text`, hence the cast and the
    // LocalFree. Inserts stay unexpanded because no arguments are passed for them.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring out = n ? std::wstring(text, n) : L"error " + std::to_wstring(error);
    if (text) ::LocalFree(text);
    while (!out.empty() &&
           (out.back() == L'\n' || out.back() == L'\r' || out.back() == L' ' || out.back() == L'.'))
        out.pop_back();
    return Utf8(out);
}

std::string FailedCall(const char* call) {
    // The error code is read before any string is built, as an allocation could change it.
    return FailedCall(call, ::GetLastError());
}

std::string FailedCall(const char* call, DWORD error) {
    std::string text = std::string(call) + " failed";
    if (error != 0) text += ": " + SystemReason(error);
    return text;
}

DWORD WriteText(HANDLE handle, std::string_view text) {
    if (!handle || handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    DWORD mode = 0;
    // This call succeeds only for a console, which makes it the test between the two ways of
    // writing.
    if (::GetConsoleMode(handle, &mode)) {
        const std::wstring wide = Utf16(std::string(text));
        size_t done = 0;
        while (done < wide.size()) {
            DWORD written = 0;
            // Counted in UTF-16 units: 20000 go out as 8192, 8192 and 3616 if each call writes its
            // whole chunk.
            const DWORD chunk = DWORD(std::min<size_t>(wide.size() - done, 8192));
            if (!::WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr))
                return ::GetLastError();
            // A success that wrote nothing would repeat forever, so it counts as a failure.
            if (written == 0) return ERROR_WRITE_FAULT;
            done += written;
        }
        return 0;
    }
    size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        const DWORD chunk = DWORD(std::min<size_t>(text.size() - done, 1 << 20));
        if (!::WriteFile(handle, text.data() + done, chunk, &written, nullptr))
            return ::GetLastError();
        if (written == 0) return ERROR_WRITE_FAULT;
        done += written;
    }
    return 0;
}

void WriteOut(FILE* stream, std::string_view text) {
    // What the C runtime still holds goes first.
    std::fflush(stream);
    const int fd = _fileno(stream);
    const HANDLE handle = fd < 0 ? INVALID_HANDLE_VALUE : HANDLE(_get_osfhandle(fd));
    std::lock_guard<std::mutex> lock(write_mutex);
    WriteFailureInfo& failure = FailureOf(stream);
    // The first failure lasts: later texts for this stream are dropped and its reason is kept,
    // while the other stream goes on.
    if (failure.failed) return;
    if (const DWORD error = WriteText(handle, text)) failure = {true, SystemReason(error)};
}

WriteFailureInfo WriteFailure(FILE* stream) {
    std::lock_guard<std::mutex> lock(write_mutex);
    return FailureOf(stream);
}

} // namespace app
