// POSIX: the C library's locale, as LC_ALL, LC_NUMERIC and LANG set it.
#include "app/console_view.h"

#include <clocale>
#include <langinfo.h>
#include <locale.h>

namespace app {

char LocaleDecimalSeparator() {
    locale_t locale = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
    if (!locale) return '.';
    const char* point = nl_langinfo_l(RADIXCHAR, locale);
    const char c = point && point[0] > 0x20 && point[0] < 0x7F && !point[1] ? point[0] : '.';
    freelocale(locale);
    return c;
}

} // namespace app
