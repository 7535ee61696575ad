/*
 * Reads an ordinary disk file into a FileText, or gives the status that says why not. A path
 * passes three gates in order: its spelling, the attributes found without opening it, then the
 * open handle itself. The attribute and size check runs at both later gates, because the file can
 * change between the look and the open. Only after that does ReadWithin pull the bytes, through a
 * callback on the same handle.
 */
#include "platform/file_read.h"

#include "platform/win32/error_text.h"

namespace platform {

namespace {

// With error 0 no system text is fetched: a refusal by rule is told by its status alone.
FileText Failure(FileStatus status, DWORD error = 0) {
    FileText out;
    out.status = status;
    if (error != 0) out.reason = win32::ErrorText(error);
    return out;
}

// Ok, or why the file is not read.
FileStatus Check(DWORD attributes, uint64_t size, const FileLimits& limits) {
    // A directory link carries the reparse flag too; this test comes first, so it is told as
    // IsDirectory even when links are not followed.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileStatus::IsDirectory;
    if (!limits.follow_links && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return FileStatus::NotRegular;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return FileStatus::NotRegular;
    // The limit itself is allowed: with max_bytes 100, a size of 100 is Ok and 101 is TooLarge,
    // unless cut is set.
    if (!limits.cut && size > limits.max_bytes) return FileStatus::TooLarge;
    return FileStatus::Ok;
}

// Device names ("COM1", "\\.\pipe\x") have no file attributes to look at first: they are
// refused unopened.
bool NamesDevice(const std::wstring& path) {
    // rfind from position 0 can match only at the start, so these are prefix tests.
    return path.rfind(L"\\\\.\\", 0) == 0 || path.rfind(L"//./", 0) == 0 ||
           path.rfind(L"\\\\?\\GLOBALROOT", 0) == 0;
}

// Closes a handle when it goes out of scope.
struct FileHandle {
    HANDLE h;
    ~FileHandle() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};

} // namespace

FileText ReadRegularFile(const std::string& path, const FileLimits& limits) {
    const std::wstring wide = win32::Wide(path);
    // Wide gives an empty string both for an empty path and for a failed conversion.
    if (wide.empty()) return Failure(FileStatus::CannotOpen, ERROR_INVALID_NAME);
    if (NamesDevice(wide)) return Failure(FileStatus::NotRegular);
    // Without the link's target: a link to a directory shows as one only once opened.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
        return Failure(FileStatus::CannotOpen, ::GetLastError());
    const uint64_t listed = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (FileStatus s = Check(data.dwFileAttributes, listed, limits); s != FileStatus::Ok)
        return Failure(s);

    // The flag opens the link itself, so a link put there after the first look still fails the
    // second Check.
    const DWORD flags =
        FILE_ATTRIBUTE_NORMAL | (limits.follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    // Full sharing lets the open succeed while others write, rename or delete the file.
    FileHandle in{::CreateFileW(wide.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, flags, nullptr)};
    if (in.h == INVALID_HANDLE_VALUE) return Failure(FileStatus::CannotOpen, ::GetLastError());
    if (::GetFileType(in.h) != FILE_TYPE_DISK) return Failure(FileStatus::NotRegular);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(in.h, &info))
        return Failure(FileStatus::CannotRead, ::GetLastError());
    const uint64_t size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (FileStatus s = Check(info.dwFileAttributes, size, limits); s != FileStatus::Ok)
        return Failure(s);

    // The callback returns the bytes read, 0 at the end of the file, or -1 with reason filled.
    return ReadWithin(limits, size, [&](char* data, size_t count, std::string& reason) -> long {
        DWORD n = 0;
        if (!::ReadFile(in.h, data, DWORD(count), &n, nullptr)) {
            reason = win32::ErrorText(::GetLastError());
            return -1;
        }
        return long(n);
    });
}

} // namespace platform
