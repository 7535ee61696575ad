// Windows: the user's regional settings.
#include "app/console_view.h"

#include <windows.h>

namespace app {

char LocaleDecimalSeparator() {
    wchar_t point[8] = {};
    const int n = ::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, point, 8);
    // n counts the terminating null.
    if (n == 2 && point[0] > 0x20 && point[0] < 0x7F) return char(point[0]);
    return '.';
}

} // namespace app
