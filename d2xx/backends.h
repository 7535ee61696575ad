// Choosing the backend that serves the D2XX calls.
#pragma once

#include "d2xx/backend.h"

#include <memory>
#include <string>

namespace d2xx {

// "libftdi", "vendor" or "auto" (the vendor library when it loads, else libftdi). Where
// there is no libftdi backend (Windows), "auto" is the vendor library.
// Throws std::runtime_error with a message for the user when the backend cannot be had.
// The sim backend is made by the app instead, from a scenario.
std::shared_ptr<Backend> MakeRealBackend(const std::string& name);

} // namespace d2xx
