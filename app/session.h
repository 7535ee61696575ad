// One run's session: what the command line asked for, once its rules are checked and the
// backend is in place; shared by the single run and the station loop.
#pragma once

#include "app/options.h"
#include "d2xx/selection.h"

#include <string>

namespace app {

struct Session {
    Options options;
    d2xx::Selection selection;
    std::string backend_name; // of the backend in use
};

// Why the chosen converter was not found, or why no board answered on it.
std::string NotFoundText(const d2xx::Selection& selection);

} // namespace app
