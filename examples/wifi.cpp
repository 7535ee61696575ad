// Reaches an R62 board over Wi-Fi: connects to its TCP port, identifies it through the
// same commands as over USB, and reads a value.
//
//   r62-wifi --port=PORT [--host=ADDRESS] [--value=N] [--trace]
//
// The host is R62_WIFI_ADDRESS when --host is not given. --value reads value N (0 to
// 254; 3 is the firmware version, the default). Exit codes: 0 done, 1 usage, 2 no
// connection, 3 the board did not answer as an R62 board.
#include <driver/vazez8.h>
#include <driver/wifi_link.h>
#include <platform/client_socket.h>
#include <trace/trace.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    std::string host = DefaultWifiAddress();
    long port = 0;
    long value = 3;
    bool trace = false;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--host=", 0) == 0)
            host = arg.substr(7);
        else if (arg.rfind("--port=", 0) == 0)
            port = std::strtol(arg.c_str() + 7, nullptr, 10);
        else if (arg.rfind("--value=", 0) == 0)
            value = std::strtol(arg.c_str() + 8, nullptr, 10);
        else if (arg == "--trace")
            trace = true;
        else
            usage = true;
    }
    if (usage || port <= 0 || port > 65535 || value < 0 || value > 254) {
        std::fprintf(stderr, "usage: %s --port=PORT [--host=ADDRESS] [--value=N] [--trace]\n",
                     argv[0]);
        return 1;
    }
    if (trace) SetTraceSink(StderrTraceSink());

    TClientSocket socket;
    socket.Host = host;
    socket.Port = uint16_t(port);
    socket.ConnectTimeoutMs = 2000;
    try {
        socket.Open();
    } catch (const ESocketError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }

    TVAZEZ8 driver;
    BoardDriver = &driver;
    // From now on the commands go over the socket. Its receive handler runs from the
    // message pump, which the driver's reply waits run on this thread.
    AttachWifiSocket(driver, socket);
    int code = 0;
    // The configuration block gives the board type; the identification reads the
    // versions and the matrix record.
    if (driver.Check_Config(-1, -1) <= 0 || driver.Identify_Board() <= 0) {
        std::printf("%s:%ld: no R62 board answered\n", host.c_str(), port);
        code = 3;
    } else {
        std::printf("%s:%ld: board type %d, matrix %d x %d\n", host.c_str(), port, driver.BoardType,
                    driver.MatrixDim1, driver.MatrixDim2);
        const int32_t read = driver.Read_Value(uint8_t(value));
        if (read < 0) {
            std::printf("value %ld: not read (%d)\n", value, read);
            code = 3;
        } else {
            std::printf("value %ld: %d (0x%04X)\n", value, read, unsigned(read));
        }
    }
    DetachWifiSocket(driver);
    socket.Close();
    BoardDriver = nullptr;
    return code;
}
