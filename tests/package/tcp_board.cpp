// A simulated R62 board on a loopback TCP port, for running the Wi-Fi example against:
// prints the port on stdout, then serves until SIGTERM or SIGINT.
#include "sim/board.h"
#include "tests/support/tcp_board_server.h"

#include <csignal>
#include <cstdio>

int main() {
    // Taken by sigwait below, in every thread the server starts.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    sim::TcpBoardServer server(sim::MakeR62Board());
    std::printf("%u\n", unsigned(server.Port()));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    server.Stop();
    return 0;
}
