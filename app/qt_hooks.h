// The toolkit hooks of the lower layers, as the window and the headless runs give them.
#pragma once

#include "platform/ui.h"

#include <QString>

#include <string>

class QWidget;

namespace app {

// The user's decimal separator from the system locale; a point when it is not one
// ASCII character.
char SystemDecimalSeparator();

// A box text as a box shows it: a carriage return next to a line feed is part of
// that line break, where Qt would draw a second one ("\n\r" and "\r\n" are one
// break each, taken from the left). The texts handed to the hooks keep their bytes.
QString BoxText(const std::string& text);

// Qt message pump, a wait that sleeps in the event dispatcher, modal boxes captioned with the
// application's name and centred on `parent` (may be null), the system locale's separator. An error
// box asked for on another thread is shown on the GUI thread.
platform::UiHooks GuiHooks(QWidget* parent);

// The screenshot: the same pump and separator; box texts go to stderr, one per line.
platform::UiHooks ConsoleHooks();

} // namespace app
