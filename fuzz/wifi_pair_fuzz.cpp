// The Wi-Fi script run twice, over the connection that stays in the process and over a
// kernel socket pair: the two must hold the same conversation, unless the board filled
// the connection. Slower than fuzz_wifi; it finds where the in-process connection strays
// from what the kernel does.
#include "fuzz/script_run.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrepareProcess("wifi-pair");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Outcome memory = fuzz::RunWifiScript(data, size, {}, fuzz::WifiPair::Memory);
    const fuzz::Outcome kernel = fuzz::RunWifiScript(data, size, {}, fuzz::WifiPair::Kernel);
    // Where the board filled the connection, how much it held differs by design.
    if (memory.connection_filled || kernel.connection_filled) return 0;
    const std::string difference = fuzz::OutcomeDifference(memory, kernel);
    if (!difference.empty()) {
        std::fprintf(stderr, "in process | kernel socket pair: %s\n", difference.c_str());
        std::abort();
    }
    return 0;
}
