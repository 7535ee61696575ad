/*
 * Defines the program's name and its version, which the build may set.
 */
#include "app/program.h"

#ifndef R62_VERSION
#define R62_VERSION "0.0.0"
#endif

namespace app {

const char* const kAppName = "r62-update";
const char* const kVersion = R62_VERSION;

} // namespace app
