// Qt's start: the application object, the window, the screenshot.
#pragma once

namespace app {

// The program with its window; Qt's own options are taken out of argv. Returns the
// exit code. A display that cannot be opened is exit code 1 with one line on stderr.
int RunWindow(int& argc, char** argv);

} // namespace app
