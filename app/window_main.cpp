// r62-update-window: r62-update with its window, which r62-update starts when the
// window is wanted and there is a display.
#include "app/command_line.h"
#include "app/interrupt.h"
#include "app/output.h"
#include "app/qt_start.h"
#include "platform/descriptors.h"

int main(int argc, char** argv) {
    if (!platform::OpenStandardDescriptors()) return 1;
    app::HandleInterrupts();
    return app::FinishOutput(app::Run(argc, argv, app::RunWindow));
}
