// A simulated R62 board on a loopback TCP port, for running the Wi-Fi example against:
// prints the port on stdout, then serves until stdin ends or a signal comes.
#include "sim/board.h"
#include "sim/tcp_board_server.h"

#include <cstdio>

#include <unistd.h>

int main() {
    sim::TcpBoardServer server(sim::MakeR62Board());
    std::printf("%u\n", unsigned(server.Port()));
    std::fflush(stdout);
    // Blocks until stdin ends; SIGTERM ends the process at once, which is all it needs.
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    server.Stop();
    return 0;
}
