// The form without a window: each memo line goes to stdout, each box text to the
// installed box hooks (stderr in headless runs).
#pragma once

#include "app/form.h"

namespace app {

class ConsoleView : public FormView {
  public:
    void ClearMemo() override {}
    void AddLine(const std::string& line) override;
    void ShowBootGroup() override {}
    void SetBusy(bool) override {}
    void ShowBox(const std::string& text) override;
    void CloseWindow() override {}
};

} // namespace app

#include "platform/ui.h"

namespace app {

// The decimal separator of the user's locale: on POSIX the C library's (LC_ALL, LC_NUMERIC,
// LANG), on Windows the user's regional settings. A point when it is not one printable
// ASCII character.
char LocaleDecimalSeparator();

// Hooks of the headless runs: no message pump, box texts to stderr one per line, the
// decimal separator of the user's locale.
platform::UiHooks HeadlessHooks();

} // namespace app
