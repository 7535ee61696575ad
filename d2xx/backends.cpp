#include "d2xx/backends.h"

#include <stdexcept>

namespace d2xx {

std::shared_ptr<Backend> MakeRealBackend(const std::string& name) {
    throw std::runtime_error("The " + name + " backend is not available in this build.");
}

} // namespace d2xx
