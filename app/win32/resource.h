// Windows: the numbers of the programs' resources (app/win32/r62-update.rc).
#pragma once

#define R62_ICON 1
