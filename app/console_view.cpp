#include "app/console_view.h"

#include "app/output.h"
#include "platform/ui.h"

#include <cstdio>

namespace app {

void ConsoleView::AddLine(const std::string& line) {
    WriteOut(stdout, line + "\n");
    FlushStdout();
}

void ConsoleView::ShowBox(const std::string& text) {
    platform::ShowMessage(text);
}

namespace {

void PrintBox(const std::string& text) {
    WriteOut(stderr, text + "\n");
    std::fflush(stderr);
}

} // namespace

platform::UiHooks HeadlessHooks() {
    const char separator = LocaleDecimalSeparator();
    return {{}, PrintBox, PrintBox, [separator] { return separator; }, {}, {}};
}

} // namespace app
