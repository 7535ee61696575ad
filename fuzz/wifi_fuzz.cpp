// The Wi-Fi transport: the driver's commands over one end of a connection that stays in
// the process, a board whose every answer the fuzzer chooses at the other, on the virtual
// clock. The input is a Wi-Fi script (fuzz/script_run.h); fuzz_wifi_pair holds the same
// scripts to a kernel socket pair as well.
#include "fuzz/script_run.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrepareProcess("wifi");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RunWifiScript(data, size, {}, fuzz::WifiPair::Memory);
    return 0;
}
