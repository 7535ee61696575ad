// Interim start-up: opens the first simulated converter and prints what the link
// layer reports. The window replaces this.
#include "d2xx/sim_backend.h"
#include "link/d2xx_unit.h"
#include "platform/ui.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    bool simulate = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--simulate", 10) == 0) simulate = true;
    if (!simulate) {
        std::fprintf(stderr, "Only --simulate is available in this build.\n");
        return 2;
    }
    platform::InstallUiHooks({{}, {}, [](const std::string& t) { std::fprintf(stderr, "%s\n", t.c_str()); }, {}});
    auto sim = d2xx::UseSimBackend();
    auto c = sim->Add();
    c->type = 9;
    c->id = 0x04036015;
    GetFTDeviceCount();
    std::printf("device count %u\n", DeviceCount.load());
    if (Open_Link(0) != 0) return 1;
    uint32_t type = 0, id = 0, version = 0;
    std::memset(DeviceSerial, 0, sizeof DeviceSerial);
    std::memset(DeviceDescription, 0, sizeof DeviceDescription);
    if (Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription) == 0) {
        std::printf("device Type %08X\ndevice Id %08X\n", type, id);
        std::printf("description %s\n", std::string(DeviceDescription, strnlen(DeviceDescription, 64)).c_str());
        std::printf("s/n %s\n", std::string(DeviceSerial, strnlen(DeviceSerial, 16)).c_str());
    }
    if (Get_Link_Driver_Version(version) == 0) std::printf("driver version %u\n", version);
    Close_Link();
    return 0;
}
