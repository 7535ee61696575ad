/*
 * Opens a library with dlopen, binding its functions at once so that a missing one fails in Load,
 * and looks up symbols.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace platform {

bool SharedLibrary::Load(const std::string& name, std::string& why) {
    handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) return true;
    const char* reason = ::dlerror();
    why = reason ? reason : "";
    return false;
}

void* SharedLibrary::Symbol(const char* name) const {
    return handle_ ? ::dlsym(handle_, name) : nullptr;
}

} // namespace platform
