// Host side of the emulated-converter harness (scripts/usb-e2e.sh): serves a simulated
// R62 board over TCP to the serial side of QEMU's emulated FTDI converter, and takes
// requests from the guest on a second TCP port, wired to the guest's second serial port:
//
//   mark       start a new record of the bytes the converter sends to the board
//   wire       the bytes since the mark, in hex, once the line has been quiet a moment
//   unplug     the next bytes from the converter reach no board: the converter is
//              unplugged instead (QEMU monitor device_del) and plugged in again
//   replugged  "yes" once the converter is back, else "no"
//   board MODE how the board behaves from now on: "normal"; "silent" (it answers
//              nothing); "no-matrix" (it does not answer EEPROM reads at address 0, where
//              an R62 keeps its matrix record); "refuse-upload" (it answers the upload
//              request with status 3); "unplug-upload" (the upload request reaches no
//              board: the converter is unplugged instead, and plugged in again);
//              "slow-upload" (the 4 bytes of its answer to the upload request come
//              300 ms apart, so the wait lasts over a second); "echo" (no board: every
//              byte goes straight back)
//   second on  a second converter plugged in (QEMU monitor device_add), with no board
//              behind it (its serial side writes to a file and reads nothing)
//   second off the second converter unplugged again
//
// Each request is one line and gets one line back. Usage:
//   r62_usb_board PORT_FILE QMP_SOCKET
// writes "WIRE_PORT CONTROL_PORT" to PORT_FILE and runs until the control connection
// closes or SIGTERM.
#include "sim/board.h"
#include "tests/support/tcp_board_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::atomic<bool> quit{false};

void OnSignal(int) {
    quit = true;
}

// Passes the converter's bytes to the board, or swallows them once and asks for the
// unplug; and makes the board behave as asked.
class GatedPeer : public sim::Peer {
  public:
    explicit GatedPeer(std::shared_ptr<sim::Board> board) : board_(std::move(board)) {}
    void OnReceive(sim::Converter& c, const uint8_t* data, size_t size, uint64_t now) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A request comes in one piece from the converter: its first bytes tell it.
        const bool upload = size > 0 && data[0] == sim::kCmdUpload;
        if (armed_.exchange(false) || (mode_ == "unplug-upload" && upload)) {
            triggered_ = true;
            return;
        }
        if (mode_ == "silent") return;
        if (mode_ == "echo") {
            c.QueueRx(data, size, now);
            return;
        }
        if (mode_ == "no-matrix" && size > 1 && data[0] == sim::kCmdEepromRead && data[1] == 0)
            return;
        board_->OnReceive(c, data, size, now);
    }
    void OnPoll(sim::Converter& c, uint64_t now) override {
        std::lock_guard<std::mutex> lock(mutex_);
        board_->OnPoll(c, now);
    }
    void Arm() { armed_ = true; }
    bool TakeTrigger() { return triggered_.exchange(false); }
    bool SetMode(const std::string& mode) {
        if (mode != "normal" && mode != "silent" && mode != "no-matrix" &&
            mode != "refuse-upload" && mode != "unplug-upload" && mode != "slow-upload" &&
            mode != "echo")
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = mode;
        board_->upload_status = mode == "refuse-upload" ? 3 : 0;
        board_->command_timing.erase(sim::kCmdUpload);
        if (mode == "slow-upload") board_->command_timing[sim::kCmdUpload] = sim::Timing{300, 300};
        return true;
    }

  private:
    std::shared_ptr<sim::Board> board_;
    std::mutex mutex_;
    std::string mode_ = "normal";
    std::atomic<bool> armed_{false};
    std::atomic<bool> triggered_{false};
};

// A QEMU monitor (QMP) session over its unix socket.
class Qmp {
  public:
    explicit Qmp(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            std::fprintf(stderr, "board: no QMP socket at %s\n", path.c_str());
            Close();
            return;
        }
        Until("\"QMP\"", 5000);
        Execute(R"({"execute":"qmp_capabilities"})");
    }
    ~Qmp() { Close(); }
    bool Ok() const { return fd_ >= 0; }
    // Sends a command and waits for its answer; true on "return".
    bool Execute(const std::string& command) {
        if (fd_ < 0) return false;
        std::string line = command + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) < 0) return false;
        return Until("\"return\"", 5000);
    }
    // Reads until the text shows up in what came; false after timeout_ms.
    bool Until(const std::string& text, int timeout_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (fd_ >= 0) {
            size_t at = seen_.find(text);
            if (at != std::string::npos) {
                seen_.erase(0, at + text.size());
                return true;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                Close();
                return false;
            }
            seen_.append(buf, static_cast<size_t>(n));
        }
        return false;
    }

  private:
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    std::string seen_;
};

// Unplugs the converter and plugs it in again on the same serial side.
bool Replug(const std::string& qmp_path) {
    Qmp qmp(qmp_path);
    if (!qmp.Ok()) return false;
    if (!qmp.Execute(R"({"execute":"device_del","arguments":{"id":"ftdi0"}})")) return false;
    if (!qmp.Until("\"DEVICE_DELETED\"", 10000)) return false;
    std::fprintf(stderr, "board: converter unplugged\n");
    // The guest sees the converter gone for a moment before it comes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bool ok = qmp.Execute(R"({"execute":"device_add","arguments":{"driver":"usb-serial",)"
                          R"("id":"ftdi0","chardev":"b0","bus":"xhci.0"}})");
    std::fprintf(stderr, "board: converter plugged in again: %s\n", ok ? "ok" : "failed");
    return ok;
}

int Listen(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0 || ::listen(fd, 1) < 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: r62_usb_board PORT_FILE QMP_SOCKET\n");
        return 2;
    }
    const std::string qmp_path = argv[2];
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    auto gate = std::make_shared<GatedPeer>(sim::MakeR62Board());
    sim::TcpBoardServer server(gate);
    uint16_t control_port = 0;
    int control = Listen(&control_port);
    if (control < 0) {
        std::perror("board: control port");
        return 1;
    }
    {
        std::ofstream out(argv[1]);
        out << server.Port() << " " << control_port << "\n";
    }

    std::thread replugger;
    std::atomic<bool> replugged{false};
    size_t mark = 0;
    int client = -1;
    std::string in;
    while (!quit) {
        pollfd p{client >= 0 ? client : control, POLLIN, 0};
        int ready = ::poll(&p, 1, 50);
        if (gate->TakeTrigger()) {
            if (replugger.joinable()) replugger.join();
            replugged = false;
            replugger = std::thread([&] { replugged = Replug(qmp_path); });
        }
        if (ready <= 0) continue;
        if (client < 0) {
            client = ::accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
            continue;
        }
        char buf[256];
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break; // the guest has powered off
        in.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = in.find_first_of("\r\n")) != std::string::npos) {
            std::string request = in.substr(0, eol);
            in.erase(0, eol + 1);
            if (request.empty()) continue;
            std::string answer = "ok";
            if (request == "mark") {
                mark = server.Received().size();
            } else if (request == "wire") {
                // Quiet for 300 ms: the last frame has come in whole.
                size_t seen = server.Received().size();
                for (int i = 0; i < 100; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    size_t now = server.Received().size();
                    if (now == seen) break;
                    seen = now;
                }
                auto all = server.Received();
                answer = "wire " +
                         Hex(std::vector<uint8_t>(
                             all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())),
                             all.end()));
            } else if (request == "unplug") {
                gate->Arm();
            } else if (request == "second on") {
                Qmp qmp(qmp_path);
                if (!qmp.Ok() ||
                    !qmp.Execute(R"({"execute":"device_add","arguments":{"driver":"usb-serial",)"
                                 R"("id":"ftdi1","chardev":"b1","bus":"xhci.0",)"
                                 R"("serial":"NOBOARD1"}})"))
                    answer = "failed";
            } else if (request == "second off") {
                Qmp qmp(qmp_path);
                if (!qmp.Ok() ||
                    !qmp.Execute(R"({"execute":"device_del","arguments":{"id":"ftdi1"}})") ||
                    !qmp.Until("\"DEVICE_DELETED\"", 10000))
                    answer = "failed";
            } else if (request == "replugged") {
                answer = replugged ? "yes" : "no";
            } else if (request.rfind("board ", 0) == 0) {
                if (!gate->SetMode(request.substr(6))) answer = "unknown board mode";
                // "replugged" tells of the unplug this mode will make.
                if (request == "board unplug-upload") replugged = false;
            } else {
                answer = "unknown request";
            }
            answer += "\n";
            if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) quit = true;
        }
    }
    if (replugger.joinable()) replugger.join();
    if (client >= 0) ::close(client);
    ::close(control);
    server.Stop();
    return 0;
}
