// Finds an R62 board, opens and identifies it, and prints what the driver read.
//
//   r62-identify [--simulate | --backend=auto|libftdi|vendor] [--trace]
//
// Exit codes: 0 identified, 1 usage or no converter library, 2 no board found,
// 3 a board answered the scan but could not be opened or identified.
#include <d2xx/backends.h>
#include <driver/vazez8.h>
#include <link/d2xx_unit.h>
#include <platform/clock.h>
#include <platform/ui.h>
#include <sim/scenario.h>
#include <sim/sim_backend.h>
#include <trace/trace.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// A converter's texts are whatever the device says: control bytes are shown as \xNN.
std::string Printable(const char* text, size_t size) {
    std::string out;
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out;
}

// Value 3 is the firmware, 4 the FPGA: high byte major, low byte minor.
std::string Version(int32_t value) {
    if (value < 0) return "not read (" + std::to_string(value) + ")";
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d", value >> 8, value & 0xFF);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    bool simulate = false;
    bool trace = false;
    std::string backend = "auto";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--simulate")
            simulate = true;
        else if (arg.rfind("--backend=", 0) == 0)
            backend = arg.substr(10);
        else if (arg == "--trace")
            trace = true;
        else {
            std::fprintf(stderr, "usage: %s [--simulate | --backend=NAME] [--trace]\n", argv[0]);
            return 1;
        }
    }

    // The driver's diagnostics go to the system log unless told otherwise.
    if (trace) SetTraceSink(StderrTraceSink());
    // The link layer shows an error box for a failing converter call during the scan;
    // here that is a line on stderr.
    platform::UiHooks hooks;
    hooks.error_box = [](const std::string& text) {
        std::fprintf(stderr, "converter: %s\n", text.c_str());
    };
    platform::InstallUiHooks(hooks);

    // One backend serves every converter call of the process.
    try {
        if (simulate)
            d2xx::SetBackend(std::make_shared<sim::SimBackend>(sim::DefaultScenario()));
        else
            d2xx::SetBackend(d2xx::MakeRealBackend(backend));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    // The acquisition thread reaches the driver through BoardDriver.
    TVAZEZ8 driver;
    BoardDriver = &driver;
    int code = 0;
    const int32_t index = driver.Find_Device(-1, -1);
    // The board's pause between the scan and the open.
    if (index >= 0) platform::Sleep(200);
    if (index < 0) {
        std::printf("no board found\n");
        code = 2;
    } else if (driver.Open_Device(index) < 0) {
        std::printf("converter %d: the board could not be opened or identified\n", index);
        code = 3;
    } else {
        uint32_t type = 0, id = 0, version = 0;
        Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription);
        Get_Link_Driver_Version(version);
        std::printf("converter %d\n", index);
        std::printf("board type %d\n", driver.BoardType);
        std::printf("firmware %s\n", Version(driver.Read_Value(3)).c_str());
        std::printf("fpga %s\n", Version(driver.Read_Value(4)).c_str());
        std::printf("matrix %d x %d\n", driver.MatrixDim1, driver.MatrixDim2);
        std::printf("converter type %u, id %08X\n", type, id);
        std::printf("description %s\n",
                    Printable(DeviceDescription, sizeof DeviceDescription).c_str());
        std::printf("serial %s\n", Printable(DeviceSerial, sizeof DeviceSerial).c_str());
        std::printf("driver version %u\n", version);
    }
    if (driver.Opened) driver.Close_Device();
    BoardDriver = nullptr;
    return code;
}
