// A shared library loaded at run time, so that the build never needs it.
#pragma once

#include <string>

namespace platform {

// Stays loaded for the life of the process once loaded: a library may keep threads of
// its own.
class SharedLibrary {
  public:
    // Loads it by file name (searched the system's usual way) or path. False, with the
    // system's reason in `why` (empty when it gives none), when it cannot.
    bool Load(const std::string& name, std::string& why);
    // An exported symbol's address, or nullptr.
    void* Symbol(const char* name) const;

  private:
    void* handle_ = nullptr;
};

} // namespace platform
