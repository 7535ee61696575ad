#include "app/program.h"

#include "platform/text.h"

#include <cstdio>

#ifndef R62_VERSION
#define R62_VERSION "0.0.0"
#endif

namespace app {

const char* const kAppName = "r62-update";
const char* const kVersion = R62_VERSION;

void Fail(const std::string& text) {
    // One line, whatever the text holds.
    std::fprintf(stderr, "%s: %s\n", kAppName, platform::EscapeControls(text).c_str());
}

} // namespace app
