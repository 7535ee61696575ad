// Boards whose every answer (kind, size and timing) and converters whose faults the
// fuzzer chooses, driven through the window's operations on the virtual clock. The
// input is a board script (fuzz/script_run.h).
#include "fuzz/script_run.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrepareProcess("board");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RunBoardScript(data, size);
    return 0;
}
