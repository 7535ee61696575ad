// The Win32 names the driver's code was written with, as names of the platform clock,
// for the files that use them. A file that includes <windows.h> must not include this one.
#pragma once

#include "platform/clock.h"

using platform::GetTickCount;
using platform::Sleep;
