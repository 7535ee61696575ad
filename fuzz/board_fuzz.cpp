// Boards whose every answer (kind, size and timing) and converters whose faults the
// fuzzer chooses, driven through the window's operations on the virtual clock. The
// input is a board script (fuzz/script_run.h).
#include "fuzz/script_run.h"

#include "platform/event.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The driver's named event stays out of the way of other processes.
    TEvent::SetNamespace("r62-fuzz-board-" + std::to_string(::getpid()) + "-");
    // Held for the whole process, as a second program holding it would: each run's
    // driver then only joins the event instead of making it anew.
    static TEvent* held = new TEvent(false, false, "frame_event");
    (void)held;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RunBoardScript(data, size);
    return 0;
}
