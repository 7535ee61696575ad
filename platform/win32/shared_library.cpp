#include "platform/shared_library.h"

#include "platform/win32/error_text.h"

namespace platform {

using win32::ErrorText;
using win32::Wide;

// Only the system's folder and the program's own: never the current directory or PATH,
// where a planted DLL could wait.
bool SharedLibrary::Load(const std::string& name, std::string& why) {
    const std::wstring wide = Wide(name);
    HMODULE module = ::LoadLibraryExW(
        wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    if (module) {
        handle_ = reinterpret_cast<void*>(module);
        return true;
    }
    why = ErrorText(::GetLastError());
    return false;
}

void* SharedLibrary::Symbol(const char* name) const {
    if (!handle_) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

} // namespace platform
