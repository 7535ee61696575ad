/*
 * Appends to a disk file that other processes may be writing too, and reports failures as text, an
 * empty string meaning success. Open must succeed before Append, which locks the file, writes,
 * flushes and unlocks on each call. HostName stands apart and returns an empty string on failure.
 */
#include "platform/append_file.h"

#include "platform/win32/error_text.h"

#include <windows.h>

namespace platform {

namespace {

HANDLE Handle(intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

} // namespace

AppendFile::~AppendFile() {
    if (handle_ != kNone) ::CloseHandle(Handle(handle_));
}

std::string AppendFile::Open(const std::string& path) {
    // The earlier file is closed first, so a failed Open leaves the object not open.
    if (handle_ != kNone) ::CloseHandle(Handle(handle_));
    handle_ = kNone;
    // Appending only: every write goes to the end, whoever else writes.
    HANDLE h = ::CreateFileW(win32::Wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Saved before GetFileAttributesW, which can overwrite the last error.
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(win32::Wide(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return "Is a directory";
        return win32::ErrorText(error);
    }
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        return "not a regular file";
    }
    handle_ = reinterpret_cast<intptr_t>(h);
    return {};
}

std::string AppendFile::Append(const std::string& line) {
    if (handle_ == kNone) return "not open";
    HANDLE h = Handle(handle_);
    // Zeroed, it starts the lock at offset 0. Without LOCKFILE_FAIL_IMMEDIATELY the call waits for
    // another holder.
    OVERLAPPED whole = {};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        return win32::ErrorText(::GetLastError());
    std::string why;
    DWORD written = 0;
    // A failure only fills `why`, so each outcome still reaches the unlock.
    if (!::WriteFile(h, line.data(), DWORD(line.size()), &written, nullptr))
        why = win32::ErrorText(::GetLastError());
    else if (written != line.size())
        why = "short write (" + std::to_string(written) + " of " + std::to_string(line.size()) +
              " bytes)";
    else if (!::FlushFileBuffers(h))
        why = win32::ErrorText(::GetLastError());
    OVERLAPPED again = {};
    ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &again);
    return why;
}

std::string HostName() {
    wchar_t name[256] = {};
    // Goes in as the buffer's capacity and comes back as the length without the final zero, so the
    // conversion below adds none to the result.
    DWORD size = DWORD(std::size(name));
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, name, int(size), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, name, int(size), out.data(), n, nullptr, nullptr);
    return out;
}

} // namespace platform
