// Collects what an R62 board sends into a file: opens the board, lets the driver's
// acquisition thread run, and writes what it collects as it comes. Stops on Ctrl+C (or
// SIGTERM) or after a given count of bytes, then stops the board and closes it.
//
//   r62-acquire --output=FILE [--bytes=N] [--simulate[=fast] | --backend=NAME] [--trace]
//
// On a terminal a progress line on stderr shows the bytes written and the rate. With
// --simulate the board is a simulated one that streams a known pattern at the link rate
// (200,000 bytes/s; "fast": as fast as it is read), and the file is checked against it
// at the end. Exit codes: 0 done, 1 usage, no converter library or a write error, 2 no
// board found, 3 the board could not be opened, 4 the file is not what the simulated
// board sent, 130 and 143 stopped by SIGINT or SIGTERM (the file holds what came).
#include <d2xx/backends.h>
#include <driver/ftdi_thread.h>
#include <driver/vazez8.h>
#include <platform/clock.h>
#include <sim/board.h>
#include <sim/sim_backend.h>
#include <sim/stream_board.h>
#include <trace/trace.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop_signal = 0;
void OnSignal(int signal) {
    stop_signal = signal;
}

// A simulated R62 board that answers the driver's commands and, once started, streams
// frames until the driver's stop command.
class StreamingR62 : public sim::Peer {
  public:
    explicit StreamingR62(sim::StreamBoard::Pace pace) : stream(pace) {}
    void OnReceive(sim::Converter& c, const uint8_t* data, size_t size, uint64_t now) override {
        board->OnReceive(c, data, size, now);
        stream.OnReceive(c, data, size, now);
    }
    void OnPoll(sim::Converter& c, uint64_t now) override { stream.OnPoll(c, now); }
    uint64_t NextDue(uint64_t now) const override { return stream.NextDue(now); }

    std::shared_ptr<sim::Board> board = sim::MakeR62Board();
    sim::StreamBoard stream;
};

// How long what comes after a wake-up is let come together before it is written, ms.
constexpr uint32_t kBatchMs = 10;
// Above this the collected stream is emptied, so that a long run holds little memory.
constexpr int64_t kStreamLimit = 8 << 20;

} // namespace

int main(int argc, char** argv) {
    std::string output, backend = "auto";
    uint64_t limit = 0; // 0: until stopped
    int simulate = 0;   // 1 at the link rate, 2 as fast as read
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--output=", 0) == 0)
            output = arg.substr(9);
        else if (arg.rfind("--bytes=", 0) == 0)
            limit = std::strtoull(arg.c_str() + 8, nullptr, 10);
        else if (arg == "--simulate")
            simulate = 1;
        else if (arg == "--simulate=fast")
            simulate = 2;
        else if (arg.rfind("--backend=", 0) == 0)
            backend = arg.substr(10);
        else if (arg == "--trace")
            trace = true;
        else
            output.clear(), i = argc;
    }
    if (output.empty()) {
        std::fprintf(stderr,
                     "usage: %s --output=FILE [--bytes=N] [--simulate[=fast] | --backend=NAME] "
                     "[--trace]\n",
                     argv[0]);
        return 1;
    }
    if (trace) SetTraceSink(StderrTraceSink());

    std::shared_ptr<sim::SimBackend> sim_backend;
    std::shared_ptr<StreamingR62> sim_board;
    try {
        if (simulate) {
            sim_backend = std::make_shared<sim::SimBackend>();
            sim_board = std::make_shared<StreamingR62>(simulate == 1
                                                           ? sim::StreamBoard::Pace::LinkRate
                                                           : sim::StreamBoard::Pace::AsFastAsRead);
            sim_backend->Add()->peer = sim_board;
            d2xx::SetBackend(sim_backend);
        } else {
            d2xx::SetBackend(d2xx::MakeRealBackend(backend));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    FILE* file = std::fopen(output.c_str(), "wb");
    if (!file) {
        std::perror(output.c_str());
        return 1;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    TVAZEZ8 driver;
    BoardDriver = &driver;
    const int32_t index = driver.Find_Device(-1, -1);
    // The board's pause between the scan and the open.
    if (index >= 0) platform::Sleep(200);
    if (index < 0 || driver.Open_Device(index) < 0) {
        std::fprintf(stderr, index < 0 ? "no board found\n" : "the board could not be opened\n");
        if (driver.Opened) driver.Close_Device();
        BoardDriver = nullptr;
        std::fclose(file);
        return index < 0 ? 2 : 3;
    }

    // Open_Device made the acquisition thread, suspended. It stores what comes only while
    // Measuring is set, and signals FrameEvent after each append.
    TFTDIThread* thread = AcqThread.load();
    driver.AcqStream->Clear();
    driver.Measuring = true;
    thread->Resume();
    // A real board is started by whatever command its measurement needs; the simulated
    // one is started here.
    if (sim_board) {
        auto lock = sim_backend->Lock();
        sim_board->stream.Start(platform::NowMs());
    }

    const bool progress = isatty(STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now();
    auto last_shown = start;
    uint64_t written = 0;
    int64_t taken = 0; // stream offset written out so far
    bool write_failed = false;
    std::vector<uint8_t> chunk(64 * 1024);
    // Writes what the stream holds past `taken`, up to the limit.
    auto drain = [&] {
        for (;;) {
            const int64_t size = driver.AcqStream->Size();
            uint64_t want = uint64_t(std::max<int64_t>(0, size - taken));
            if (limit) want = std::min(want, limit - written);
            if (want == 0) return;
            const int64_t n = driver.AcqStream->ReadAt(
                taken, chunk.data(), int64_t(std::min<uint64_t>(want, chunk.size())));
            if (n <= 0) return;
            if (std::fwrite(chunk.data(), 1, size_t(n), file) != size_t(n)) write_failed = true;
            taken += n;
            written += uint64_t(n);
        }
    };
    while (!stop_signal && !write_failed && (limit == 0 || written < limit)) {
        // FrameEvent is one event for every driver of the machine: a wake-up is a hint,
        // the stream's size says what came. The bound lets a signal be seen. The thread
        // signals after each append, every millisecond at the link rate: letting 10 ms
        // come together after a wake-up costs a third less CPU.
        if (driver.FrameEvent->WaitFor(200) == TEvent::WaitResult::Signaled)
            platform::Sleep(kBatchMs);
        drain();
        if (driver.AcqStream->Size() > kStreamLimit && taken == driver.AcqStream->Size()) {
            // The worker appends at the stream's position: halt it to empty the stream.
            // Meanwhile what the board sends waits in the converter's queue.
            thread->Stop_acquisition();
            drain();
            driver.AcqStream->Clear();
            taken = 0;
            thread->Resume();
        }
        const auto now = std::chrono::steady_clock::now();
        if (progress && now - last_shown >= std::chrono::milliseconds(250)) {
            last_shown = now;
            const double seconds = std::chrono::duration<double>(now - start).count();
            std::fprintf(stderr, "\r%llu bytes, %.0f bytes/s ", (unsigned long long)written,
                         seconds > 0 ? double(written) / seconds : 0.0);
        }
    }
    // Halts the thread, clears Measuring and tells the board to stop; then what the
    // thread had collected until then is written.
    driver.Stop_Measure();
    drain();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    driver.Close_Device();
    BoardDriver = nullptr;
    if (std::fclose(file) != 0) write_failed = true;

    if (progress) std::fprintf(stderr, "\n");
    std::printf("%llu bytes in %.1f s to %s\n", (unsigned long long)written, seconds,
                output.c_str());
    if (write_failed) {
        std::fprintf(stderr, "%s: write error\n", output.c_str());
        return 1;
    }
    if (sim_board) {
        // The file must hold the pattern the simulated board sent, from its first byte.
        std::vector<uint8_t> data(written);
        FILE* in = std::fopen(output.c_str(), "rb");
        const size_t got = in ? std::fread(data.data(), 1, data.size(), in) : 0;
        if (in) std::fclose(in);
        const size_t bad = sim_board->stream.Mismatch(data.data(), got, 0);
        if (got != written || bad != got) {
            std::printf("the file differs from what the simulated board sent at byte %zu\n", bad);
            return 4;
        }
        std::printf("the file matches what the simulated board sent (%llu bytes sent)\n",
                    (unsigned long long)sim_board->stream.Produced());
    }
    if (stop_signal) return 128 + stop_signal;
    return 0;
}
