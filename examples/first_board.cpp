// Opens the first R62 board on a USB converter and prints its firmware version.
#include <d2xx/backends.h>
#include <driver/vazez8.h>
#include <platform/clock.h>

#include <cstdio>

int main() {
    // Throws std::runtime_error when no converter library can be loaded.
    d2xx::SetBackend(d2xx::MakeRealBackend("auto"));
    TVAZEZ8 driver;
    BoardDriver = &driver; // one driver, one board per process
    const int32_t index = driver.Find_Device(-1, -1);
    if (index < 0) return 2;
    platform::Sleep(200); // the board's pause between the scan and the open
    if (driver.Open_Device(index) < 0) return 3;
    const int32_t firmware = driver.Read_Value(3); // high byte major, low byte minor
    std::printf("firmware %d.%d\n", firmware >> 8, firmware & 0xFF);
    driver.Close_Device();
    BoardDriver = nullptr;
    return firmware > 0 ? 0 : 4;
}
