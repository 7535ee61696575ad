#include "app/console_view.h"

#include "app/output.h"
#include "app/report.h"
#include "platform/ui.h"

#include <cstdio>

namespace app {

void ConsoleView::AddLine(const std::string& line) {
    if (JsonMode()) {
        EmitEvent({{"type", "line"}, {"text", line}});
        return;
    }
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

// With --json the box is an event on stdout as well; stderr is the same either way.
void BoxMessage(const std::string& text) {
    PrintBox(text);
    EmitBox("message", text);
}

void BoxError(const std::string& text) {
    PrintBox(text);
    EmitBox("error", text);
}

} // namespace

platform::UiHooks HeadlessHooks() {
    const char separator = LocaleDecimalSeparator();
    return {{}, BoxMessage, BoxError, [separator] { return separator; }, {}, {}};
}

} // namespace app
