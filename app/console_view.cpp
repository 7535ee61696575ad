#include "app/console_view.h"

#include "app/output.h"
#include "platform/ui.h"

#include <clocale>
#include <cstdio>
#include <langinfo.h>
#include <locale.h>

namespace app {

void ConsoleView::AddLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    FlushStdout();
}

void ConsoleView::ShowBox(const std::string& text) {
    platform::ShowMessage(text);
}

namespace {

void PrintBox(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

char LocaleDecimalSeparator() {
    locale_t locale = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
    if (!locale) return '.';
    const char* point = nl_langinfo_l(RADIXCHAR, locale);
    const char c = point && point[0] > 0x20 && point[0] < 0x7F && !point[1] ? point[0] : '.';
    freelocale(locale);
    return c;
}

} // namespace

platform::UiHooks HeadlessHooks() {
    const char separator = LocaleDecimalSeparator();
    return {{}, PrintBox, PrintBox, [separator] { return separator; }, {}, {}};
}

} // namespace app
