// The Wi-Fi transport: the client socket, the receive handler and the driver's commands
// over a real loopback connection to a simulated board.
#include "tests/support/fixture.h"

#include "driver/vazez8.h"
#include "driver/wifi_link.h"
#include "platform/client_socket.h"
#include "sim/board.h"
#include "sim/scenario.h"
#include "tests/support/tcp_board_server.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

using sim::FaultKind;

namespace {

// Copies from the start of the buffer whatever RxQueueCount says, because a wait that succeeds
// resets the count and leaves the bytes in place.
std::vector<uint8_t> In(size_t n) {
    return {InBuffer, InBuffer + n};
}

// The socket library's numbers for a refused and a timed-out connection.
#ifdef _WIN32
constexpr int kRefused = 10061;  // WSAECONNREFUSED
constexpr int kTimedOut = 10060; // WSAETIMEDOUT
#else
constexpr int kRefused = ECONNREFUSED;
constexpr int kTimedOut = ETIMEDOUT;
#endif

// Looks at the whole buffer and not just the counted part, so bytes left beyond the count are
// found too.
bool AllZero() {
    return std::all_of(InBuffer, InBuffer + kLinkBufferSize, [](uint8_t b) { return b == 0; });
}

// Repeats step until done() or a generous real-time bound; for waiting on the
// network, never for measuring it.
bool Until(const std::function<bool()>& done, const std::function<void()>& step) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before the time limit, so one that comes true during the last step
    // still counts as met, and one already true runs no step at all.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Pumping lets the socket's handler run, so bytes that arrive move into InBuffer and raise
// RxQueueCount.
bool PumpUntil(const std::function<bool()>& done) {
    return Until(done, [] { platform::ProcessMessages(); });
}

// Waits without pumping: what arrives stays on the socket, where ReceiveLength sees it and
// InBuffer does not.
bool WaitUntil(const std::function<bool()>& done) {
    return Until(done, [] {});
}

} // namespace

// Receive handler bound: what does not fit in InBuffer is dropped and counted.
struct ChunkCase {
    const char* name;
    uint32_t start; // RxQueueCount before
    size_t size;
    // The remaining size - stored bytes must show up in WifiDroppedBytes.
    size_t stored;
};

class WifiChunk : public SimFixture, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(WifiChunk, StoresWhatFitsAndCountsTheRest) {
    const auto& p = GetParam();
    std::vector<uint8_t> chunk(p.size);
    // Gives 1, 8, 15 and so on; as 7 is odd, the values repeat only after 256 bytes, so a chunk
    // stored a few places off does not compare equal.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i * 7 + 1);
    RxQueueCount = p.start;
    // The test compares the growth of this counter, since it may already hold drops from earlier
    // tests.
    const uint64_t dropped = WifiDroppedBytes.load();

    EXPECT_EQ(AppendWifiChunk(chunk.data(), chunk.size()), p.stored);
    // For straddles_the_end, 65530 + 6 gives 65536, the buffer size, and the other 4 bytes of the
    // 10 are counted as dropped.
    EXPECT_EQ(RxQueueCount.load(), p.start + p.stored);
    EXPECT_EQ(WifiDroppedBytes.load() - dropped, p.size - p.stored);
    EXPECT_EQ(std::vector<uint8_t>(InBuffer + p.start, InBuffer + p.start + p.stored),
              std::vector<uint8_t>(chunk.begin(), chunk.begin() + p.stored));
    // The chunk's first byte is 1, so storing it one place too early would change the zero in
    // front of the start.
    if (p.start > 0) {
        EXPECT_EQ(InBuffer[p.start - 1], 0);
    }
}

// The full case starts at 65536, one past the last index: nothing is stored and all 5 bytes are
// dropped.
INSTANTIATE_TEST_SUITE_P(Cases, WifiChunk,
                         ::testing::Values(ChunkCase{"empty_buffer", 0, 4, 4},
                                           ChunkCase{"appends", 10, 3, 3},
                                           ChunkCase{"fills_exactly", 65530, 6, 6},
                                           ChunkCase{"straddles_the_end", 65530, 10, 6},
                                           ChunkCase{"full", 65536, 5, 0},
                                           ChunkCase{"larger_than_the_buffer", 0, 70000, 65536}),
                         [](const auto& info) { return std::string(info.param.name); });

// The Wi-Fi wait on the virtual clock, fed by a pump source as the socket handler would.
struct WifiWaitCase {
    const char* name;
    int64_t arrive_at; // ms after the start of the wait; -1 never
    // The total for the case, including the two early bytes, so it must lie between 2 and 4.
    size_t bytes;
    int32_t result;
    // Zero after a wait that succeeds; after one that gives up, the number of bytes that came.
    uint32_t count_after;
};

class WifiWait : public SimFixture, public ::testing::WithParamInterface<WifiWaitCase> {};

// The time limit runs from the start of the wait, and bytes that come in do not extend it: a third
// byte at 140 ms still leaves the wait ending by 152 ms.
TEST_P(WifiWait, DeadlineBoundsTheWholeWait) {
    const auto& p = GetParam();
    TVAZEZ8 drv;
    drv.WifiMode = 1;
    drv.ExpectedLength = 4;
    const uint64_t start = clock.NowMs();
    const uint8_t reply[4] = {0x0D, 0x01, 0x13, 0xFF};
    bool sent = false;
    // Two bytes early, the rest at arrive_at; the source announces both moments, as a
    // socket's input would wake the wait.
    clock.WakeAt(start + 10);
    // The source compares times for equality, so the virtual clock has to stop at this exact
    // millisecond; without the wake-up it could step over it and the bytes would not be delivered.
    if (p.arrive_at >= 0) clock.WakeAt(start + uint64_t(p.arrive_at));
    int source = platform::AddPumpSource([&] {
        uint64_t t = clock.NowMs() - start;
        if (t == 10) AppendWifiChunk(reply, 2);
        // The flag keeps the rest of the reply from going in twice if the source runs again within
        // the same millisecond.
        if (!sent && p.arrive_at >= 0 && t == uint64_t(p.arrive_at)) {
            AppendWifiChunk(reply + 2, p.bytes - 2);
            sent = true;
        }
    });
    EXPECT_EQ(drv.Wait_Reply(), p.result);
    platform::RemovePumpSource(source);
    // In the 151 ms case all four bytes are counted, 2 + 2, and yet the wait has returned 0: a
    // reply that completes after the deadline is not accepted.
    EXPECT_EQ(RxQueueCount.load(), p.count_after);
    EXPECT_EQ(In(2), (std::vector<uint8_t>{0x0D, 0x01}));
    EXPECT_LE(clock.NowMs() - start, 152u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WifiWait,
                         ::testing::Values(WifiWaitCase{"completes_in_time", 149, 4, 4, 0},
                                           // The first pass past the deadline: 150 ms on.
                                           WifiWaitCase{"completes_as_the_deadline_passes", 151, 4,
                                                        0, 4},
                                           WifiWaitCase{"too_few_by_the_deadline", 140, 3, 0, 3},
                                           WifiWaitCase{"stops_short", -1, 2, 0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A driver on the Wi-Fi transport, connected to a simulated board over loopback TCP,
// on the real clock.
class WifiTest : public ::testing::Test {
  protected:
    // Messages and errors go to vectors instead of the screen. The long ReplyTimeout suits the
    // real clock, where a busy machine can delay even a loopback reply; tests that expect a miss
    // shorten it so as not to wait a full second.
    WifiTest()
        : hooks_(platform::UiHooks{
              [] {},
              [this](const std::string& text) { messages.push_back(text); },
              [this](const std::string& text) { errors.push_back(text); },
              [] { return '.'; },
              {},
              {},
          }) {
        ResetLinkState();
        sim_ = sim::UseSimBackend(); // nothing reaches a real converter
        board = sim::MakeR62Board();
        drv.ReplyTimeout = 1000;
        socket.OnDisconnect = [this](TClientSocket&) { ++disconnects; };
    }
    // The driver lets go of the socket before it is closed, and the server exists only in tests
    // that called Serve. Removing the backend and resetting the link state keeps this test's
    // buffers and simulated converters out of the next one.
    ~WifiTest() override {
        DetachWifiSocket(drv);
        socket.Close();
        if (server) server->Stop();
        d2xx::SetBackend(nullptr);
        ResetLinkState();
    }

    // The server comes first because the socket needs its port. Faults put on the board before
    // this call need no locking; once the server is running, the board is shared with it and has
    // to be reached through WithPeer.
    void Serve() {
        server = std::make_unique<sim::TcpBoardServer>(board);
        socket.Port = server->Port();
        socket.Open();
        AttachWifiSocket(drv, socket);
    }

    // Lays a frame in OutBuffer and sends it.
    int32_t Send(std::vector<uint8_t> frame) {
        std::memcpy(OutBuffer, frame.data(), frame.size());
        // Gives the number of bytes sent, -1 when the socket is not active, or 0 when it is active
        // but its connection is gone.
        return drv.Send_Frame(int32_t(frame.size()));
    }

    std::vector<std::vector<uint8_t>> Frames() {
        std::vector<std::vector<uint8_t>> frames;
        // Copied under WithPeer, as the server may be adding a frame at the same moment. Serve
        // must have run first.
        server->WithPeer([&] { frames = board->frames; });
        return frames;
    }

    ScopedTraceRecorder trace;
    std::vector<std::string> messages;
    std::vector<std::string> errors;
    std::shared_ptr<sim::SimBackend> sim_;
    std::shared_ptr<sim::Board> board;
    std::unique_ptr<sim::TcpBoardServer> server;
    TVAZEZ8 drv;
    TClientSocket socket;
    int disconnects = 0;

  private:
    // Declared last so that it is built after the vectors its callbacks write to, and destroyed
    // before them.
    platform::ScopedUiHooks hooks_;
};

TEST_F(WifiTest, AttachSelectsTheSocketAndDetachGoesBack) {
    AttachWifiSocket(drv, socket);
    EXPECT_EQ(drv.WifiMode, 1);
    EXPECT_EQ(drv.WifiSocket, &socket);
    EXPECT_TRUE(socket.OnRead);
    DetachWifiSocket(drv);
    EXPECT_EQ(drv.WifiMode, 0);
    EXPECT_EQ(drv.WifiSocket, nullptr);
    EXPECT_FALSE(socket.OnRead);
}

// A converter opened while a socket is attached: the driver is back on USB, and what the
// socket receives no longer lands in InBuffer.
TEST_F(WifiTest, OpeningAConverterLetsGoOfTheSocket) {
    Serve();
    sim_->Converters() = sim::DefaultScenario();
    drv.BoardType = 88;
    ASSERT_EQ(drv.Open_Device(0), 88);
    EXPECT_EQ(drv.WifiMode, 0);
    EXPECT_EQ(drv.WifiSocket, nullptr);
    const uint32_t count = RxQueueCount.load();
    // The whole buffer is saved, since opening the converter may have left replies of its own in
    // it.
    const std::vector<uint8_t> before(InBuffer, InBuffer + kLinkBufferSize);
    const uint8_t read_value[] = {0x0D, 0x04, 0xFF};
    // Sent straight through the socket because the driver is back on USB; the board still answers
    // on the old connection.
    ASSERT_EQ(socket.Socket()->SendBuf(read_value, 3), 3);
    // The answer must be waiting before the pump runs, or the unchanged buffer would only show
    // that nothing had come yet.
    ASSERT_TRUE(WaitUntil([&] { return socket.Socket()->ReceiveLength() > 0; }));
    platform::ProcessMessages();
    EXPECT_EQ(RxQueueCount.load(), count);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), InBuffer));
}

TEST_F(WifiTest, SendOnAnInactiveSocketGivesMinusOneAndSendsNothing) {
    AttachWifiSocket(drv, socket); // never opened
    EXPECT_FALSE(socket.Active());
    EXPECT_EQ(Send({0x0D, 0x04, 0xFF}), -1);

    Serve();
    socket.Close();
    EXPECT_EQ(Send({0x0D, 0x04, 0xFF}), -1);

    // Only what is sent after reconnecting reaches the board.
    socket.Open();
    // The socket is still attached after being closed and reopened, so the driver can send without
    // another AttachWifiSocket.
    EXPECT_EQ(Send({0x18, 0xFF}), 2);
    ASSERT_TRUE(server->WaitReceived(2, 5000));
    // Received covers both connections: the two refused frames were neither sent nor kept for
    // later.
    EXPECT_EQ(server->Received(), (std::vector<uint8_t>{0x18, 0xFF}));
    EXPECT_EQ(server->Connections(), 2u);
}

TEST_F(WifiTest, WaitReturnsTheCountAndResetsIt) {
    Serve();
    // Send_Frame does not know how long the answer will be, so a test that waits by hand sets it:
    // the echo, two value bytes and 0xFF make 4.
    drv.ExpectedLength = 4;
    ASSERT_EQ(Send({0x0D, 0x04, 0xFF}), 3);
    EXPECT_EQ(drv.Wait_Reply(), 4);
    EXPECT_EQ(RxQueueCount.load(), 0u);
    EXPECT_EQ(In(4), (std::vector<uint8_t>{0x0D, 0x01, 0x1F, 0xFF}));
}

TEST_F(WifiTest, WaitTimesOutKeepingTheCount) {
    board->faults[sim::kCmdValueRead] = {FaultKind::Short, 2};
    Serve();
    drv.ExpectedLength = 4;
    drv.ReplyTimeout = 100;
    ASSERT_EQ(Send({0x0D, 0x04, 0xFF}), 3);
    // Both bytes are counted before the wait starts, so the wait gives up on a partial reply and
    // not on an empty buffer.
    ASSERT_TRUE(PumpUntil([] { return RxQueueCount.load() == 2; }));
    EXPECT_EQ(drv.Wait_Reply(), 0);
    EXPECT_EQ(RxQueueCount.load(), 2u);
    EXPECT_EQ(In(3), (std::vector<uint8_t>{0x0D, 0x01, 0x00}));
}

TEST_F(WifiTest, FlushTakesWhatWaitsOnTheSocket) {
    Serve();
    server->Flood(7, 0x07);
    // Not pumped: the seven bytes stay on the socket for the flush.
    ASSERT_TRUE(WaitUntil([&] { return socket.Socket()->ReceiveLength() == 7; }));
    // A stale count and a buffer full of 0xAA stand for earlier input. The flush returns 7, the
    // bytes taken from the socket, and not 5 + 7.
    RxQueueCount = 5;
    std::memset(InBuffer, 0xAA, kLinkBufferSize);
    EXPECT_EQ(drv.Flush_Input(), 7);
    EXPECT_EQ(RxQueueCount.load(), 0u);
    EXPECT_TRUE(AllZero());
    EXPECT_EQ(socket.Socket()->ReceiveLength(), 0);
}

TEST_F(WifiTest, AttachCountsFromTheStartOfInBuffer) {
    // What a USB reply wait leaves: a queue count, and an old reply whose echo fits.
    RxQueueCount = 6;
    const uint8_t old_reply[4] = {0x0D, 0x00, 0x07, 0xFF};
    std::memcpy(InBuffer, old_reply, sizeof old_reply);
    Serve();
    EXPECT_EQ(RxQueueCount.load(), 0u);
    // The old bytes would read as 0x0007; 0x011F shows that the new reply was placed at the start
    // of InBuffer.
    EXPECT_EQ(drv.Read_Value(3), 0x011F);
}

TEST_F(WifiTest, FlushWithoutASocketForgetsTheCount) {
    // Wi-Fi mode with no socket set: there is nothing to read, so the flush returns 0, but the
    // count and the buffer are still cleared.
    drv.WifiMode = 1;
    RxQueueCount = 5;
    std::memset(InBuffer, 0xAA, 8);
    EXPECT_EQ(drv.Flush_Input(), 0);
    EXPECT_EQ(RxQueueCount.load(), 0u);
    EXPECT_TRUE(AllZero());
}

TEST_F(WifiTest, AShortReplyAnswersNoLaterCommand) {
    // The last 1 limits the fault to one command, so the second read is answered in full.
    board->faults[sim::kCmdValueRead] = {FaultKind::Short, 2, 1};
    Serve();
    drv.ReplyTimeout = 100;
    EXPECT_EQ(drv.Read_Value(3), -2);
    // The wait that timed out keeps the count of what came.
    ASSERT_TRUE(PumpUntil([] { return RxQueueCount.load() == 2; }));
    drv.ReplyTimeout = 1000;
    // If the two old bytes were kept, the buffer would begin 0D 01 0D 02, four bytes with a
    // fitting echo, and the wait would end on a mix of two replies.
    EXPECT_EQ(drv.Read_Value(4), 0x0203);
}

// The reply comes after its wait has given up and waits on the socket, unread, when the
// next command goes out: it answers that command no more than a reply already received.
TEST_F(WifiTest, ALateReplyWaitingOnTheSocketAnswersNoLaterCommand) {
    // The reply starts 300 ms after the request, well past the 100 ms the driver waits.
    board->command_timing[sim::kCmdValueRead] = {300, 0};
    Serve();
    drv.ReplyTimeout = 100;
    EXPECT_EQ(drv.Read_Value(3), -2);
    // Not pumped, so the whole late reply sits on the socket when the next command starts.
    ASSERT_TRUE(WaitUntil([&] { return socket.Socket()->ReceiveLength() == 4; }));
    server->WithPeer([&] { board->command_timing.clear(); });
    drv.ReplyTimeout = 1000;
    // The late reply carries 0x011F with the same echo, so only the value tells whether it was
    // taken for this answer.
    EXPECT_EQ(drv.Read_Value(4), 0x0203);
}

// The board's commands over the socket.
struct WifiCommandCase {
    const char* name = "";
    // Runs before Serve, while nothing else uses the board.
    std::function<void(sim::Board&)> setup = {};
    std::function<int32_t(TVAZEZ8&, uint8_t* data)> run = {};
    int32_t result = 0;
    std::vector<uint8_t> frame = {};              // what the board received
    std::vector<uint8_t> data = {};               // Read_Eeprom's output, when not empty
    // The number of lines must match as well, so an empty list means that the command traces
    // nothing.
    std::vector<std::string> trace_prefixes = {}; // lines the trace must start with, in order
};

class WifiCommand : public WifiTest, public ::testing::WithParamInterface<WifiCommandCase> {};

TEST_P(WifiCommand, OverLoopback) {
    const auto& p = GetParam();
    if (p.setup) p.setup(*board);
    Serve();
    // Cases with a missing or short reply wait this long on the real clock.
    drv.ReplyTimeout = 300;
    uint8_t data[8] = {};
    EXPECT_EQ(p.run(drv, data), p.result);
    auto frames = Frames();
    // Exactly one frame, also where the command fails: the driver does not send a request again by
    // itself.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], p.frame);
    if (!p.data.empty()) {
        EXPECT_EQ(std::vector<uint8_t>(data, data + 8), p.data);
    }
    auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), p.trace_prefixes.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind(p.trace_prefixes[i], 0), 0u) << lines[i];
}

namespace {

// Puts the driver in the state a running measurement leaves, then checks that the stop has emptied
// both the count and the buffer. ExpectedLength matters because a type 88 stop waits with whatever
// length it finds.
int32_t Stop(TVAZEZ8& d, int type) {
    d.Opened = true;
    d.Measuring = true;
    d.BoardType = type;
    d.ExpectedLength = 4; // left by the last command
    int32_t r = d.Stop_Measure();
    EXPECT_FALSE(d.Measuring);
    EXPECT_EQ(RxQueueCount.load(), 0u);
    EXPECT_TRUE(AllZero());
    return r;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, WifiCommand,
    ::testing::Values(
        WifiCommandCase{.name = "read_firmware",
                        .run = [](TVAZEZ8& d, uint8_t*) { return d.Read_Value(3); },
                        .result = 0x011F,
                        .frame = {0x0D, 0x04, 0xFF}},
        WifiCommandCase{
            .name = "read_value_wrong_echo",
            .setup = [](sim::Board& b) { b.faults[sim::kCmdValueRead] = {FaultKind::WrongEcho}; },
            .run = [](TVAZEZ8& d, uint8_t*) { return d.Read_Value(4); },
            .result = -3,
            .frame = {0x0D, 0x05, 0xFF}},
        WifiCommandCase{
            .name = "read_value_no_reply",
            .setup = [](sim::Board& b) { b.faults[sim::kCmdValueRead] = {FaultKind::NoReply}; },
            .run = [](TVAZEZ8& d, uint8_t*) { return d.Read_Value(3); },
            .result = -2,
            .frame = {0x0D, 0x04, 0xFF}},
        WifiCommandCase{.name = "read_config",
                        .run = [](TVAZEZ8& d, uint8_t* data) { return d.Read_Eeprom(8, 8, data); },
                        .result = 8,
                        .frame = {0x0A, 8, 8, 0xFF},
                        .data = {0, 0, 88, 0, 0, 0, 0, 1}},
        WifiCommandCase{.name = "read_eeprom_after_garbage",
                        .setup =
                            [](sim::Board& b) {
                                // Three stray bytes do not spoil the read: it still returns the 8
                                // bytes of the block.
                                b.faults[sim::kCmdEepromRead] = {FaultKind::Garbage, 3};
                            },
                        .run = [](TVAZEZ8& d, uint8_t* data) { return d.Read_Eeprom(8, 8, data); },
                        .result = 8,
                        .frame = {0x0A, 8, 8, 0xFF},
                        .data = {0, 0, 88, 0, 0, 0, 0, 1}},
        WifiCommandCase{.name = "read_eeprom_short",
                        .setup =
                            [](sim::Board& b) {
                                // The full reply is 10 bytes, so 9 never complete it. The trace
                                // says 0/10 and not 9/10 because a wait that times out returns 0
                                // and not the count so far.
                                b.faults[sim::kCmdEepromRead] = {FaultKind::Short, 9};
                            },
                        .run = [](TVAZEZ8& d, uint8_t* data) { return d.Read_Eeprom(8, 8, data); },
                        .result = -2,
                        .frame = {0x0A, 8, 8, 0xFF},
                        .trace_prefixes = {"Read_Eeprom: err nb octet re\xe7u 0/10"}},
        WifiCommandCase{.name = "write_value",
                        .run = [](TVAZEZ8& d, uint8_t*) { return d.Write_Value(1, 0x1234); },
                        .result = 1,
                        .frame = {0x0C, 0x02, 0x12, 0x34, 0xFF}},
        WifiCommandCase{.name = "enter_upload_mode",
                        .run = [](TVAZEZ8& d, uint8_t*) { return d.Enter_Upload_Mode(); },
                        .result = 1,
                        .frame = {0x18, 0xFF},
                        .trace_prefixes = {"Passage en mode Upload OK"}},
        WifiCommandCase{
            .name = "upload_refused",
            .setup = [](sim::Board& b) { b.faults[sim::kCmdUpload] = {FaultKind::Refuse}; },
            .run = [](TVAZEZ8& d, uint8_t*) { return d.Enter_Upload_Mode(); },
            .result = -3,
            .frame = {0x18, 0xFF},
            .trace_prefixes = {" Passage en mode Upload ECHEC"}},
        WifiCommandCase{.name = "stop_type_88",
                        .run = [](TVAZEZ8& d, uint8_t*) { return Stop(d, 88); },
                        .result = 2,
                        .frame = {0x15, 0xFF},
                        .trace_prefixes = {"vidage de "}},
        WifiCommandCase{.name = "stop_other_type",
                        .run = [](TVAZEZ8& d, uint8_t*) { return Stop(d, 5); },
                        .result = 11,
                        .frame = {0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WifiTest, WriteReachesTheBoardAndReadsBack) {
    Serve();
    EXPECT_EQ(drv.Write_Value(1, 0x1234), 1);
    uint16_t stored = 0;
    // Value 1 travels as 2 in the frame (0C 02 12 34 FF), and the board stores it under that
    // number.
    server->WithPeer([&] { stored = board->values[2]; });
    EXPECT_EQ(stored, 0x1234);
    EXPECT_EQ(drv.Read_Value(1), 0x1234);
}

TEST_F(WifiTest, StopKeepsTheStreamInStepWithTheNextCommand) {
    // The stop's reply must not be taken for the answer to the next command.
    Serve();
    drv.ReplyTimeout = 200;
    drv.Opened = true;
    drv.BoardType = 5;
    drv.ExpectedLength = 4;
    EXPECT_EQ(drv.Stop_Measure(), 11);
    // A stop reply left on the socket or in InBuffer would be read here in place of the firmware
    // value.
    EXPECT_EQ(drv.Read_Value(3), 0x011F);
    drv.BoardType = 88;
    EXPECT_EQ(drv.Stop_Measure(), 2);
    EXPECT_EQ(drv.Read_Value(4), 0x0203);
}

TEST_F(WifiTest, RefusedConnectionRaisesAClearError) {
    // Supplies a port that refuses connections; no board is needed, as no frame is exchanged.
    sim::TcpBoardServer closed(nullptr, sim::TcpBoardServer::Mode::Refuse);
    socket.Port = closed.Port();
    const std::string address = "127.0.0.1:" + std::to_string(closed.Port());
    try {
        socket.Open();
        FAIL() << "connected to a closed port";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.ErrorCode(), kRefused);
        EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(address), std::string::npos) << e.what();
    }
    EXPECT_FALSE(socket.Active());
    EXPECT_FALSE(socket.Socket()->Connected());
    // A failed Open leaves the socket usable for attaching; the read then ends at once with -1
    // because its request cannot be sent.
    AttachWifiSocket(drv, socket);
    EXPECT_EQ(drv.Read_Value(3), -1);
}

TEST_F(WifiTest, ConnectGivesUpAfterItsTimeout) {
    sim::TcpBoardServer stalled(nullptr, sim::TcpBoardServer::Mode::Stall);
    socket.Port = stalled.Port();
    // Keeps the test short. Only the error is checked and not the time taken, which on the real
    // clock depends on the machine.
    socket.ConnectTimeoutMs = 200;
    const std::string address = "127.0.0.1:" + std::to_string(stalled.Port());
    try {
        socket.Open();
        FAIL() << "connected to a stalled server";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.ErrorCode(), kTimedOut);
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(address), std::string::npos) << e.what();
    }
    EXPECT_FALSE(socket.Active());
}

TEST_F(WifiTest, PeerClosingMidReplyGivesAShortResult) {
    Serve();
    drv.ReplyTimeout = 150;
    // The connection closes halfway through the 4-byte reply, so the read ends with too few bytes.
    server->CloseAfter(2);
    EXPECT_EQ(drv.Read_Value(3), -2);
    ASSERT_TRUE(PumpUntil([&] { return !socket.Socket()->Connected(); }));
    EXPECT_EQ(disconnects, 1);
    // Active stays true after the peer closes and only Connected turns false, which is why the
    // send below gives 0 and not -1. An orderly close also leaves LastError empty.
    EXPECT_TRUE(socket.Active());
    EXPECT_TRUE(socket.LastError().empty());
    // Not connected: nothing is sent, and nothing waits.
    EXPECT_EQ(drv.Send_Frame(3), 0);
    EXPECT_EQ(drv.Read_Value(3), -1);
    EXPECT_EQ(socket.Socket()->ReceiveLength(), 0);
    EXPECT_EQ(drv.Flush_Input(), 0);
}

TEST_F(WifiTest, SendOnABrokenConnectionRaisesAndDisconnects) {
    Serve();
    // Open can return before the server has accepted the connection, so the test waits for that
    // before stopping it.
    ASSERT_TRUE(WaitUntil([&] { return server->ClientConnected(); }));
    server->Stop();
    // Not pumped, so the close is noticed only by the sends: the first ones are still
    // accepted, the peer answers them with a reset, and a send after it fails.
    bool raised = false;
    // How many sends succeed before the reset arrives is up to the system, so the loop goes on
    // until one raises.
    ASSERT_TRUE(WaitUntil([&] {
        try {
            EXPECT_GE(Send({0x0D, 0x04, 0xFF}), 0);
        } catch (const ESocketError& e) {
            raised = true;
            EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(socket.Port)),
                      std::string::npos)
                << e.what();
            EXPECT_EQ(socket.LastError(), e.what());
        }
        return raised;
    }));
    EXPECT_FALSE(socket.Socket()->Connected());
    // The failed send reports the disconnect once; the next send returns 0 instead of raising
    // again.
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(Send({0x0D, 0x04, 0xFF}), 0);
}

TEST_F(WifiTest, FloodNeverOverrunsInBuffer) {
    Serve();
    const uint64_t dropped = WifiDroppedBytes.load();
    constexpr size_t kFlood = 300000;
    server->Flood(kFlood, 0x55);
    int32_t r = drv.Read_Value(3);
    // Both results are possible: -3 when 0x55 bytes are taken for the reply and their echo is
    // wrong, -2 when too few arrive in time.
    EXPECT_TRUE(r == -3 || r == -2) << r;
    // Dropping starts only once 65536 bytes are stored, so this also shows that the buffer was
    // filled.
    ASSERT_TRUE(PumpUntil([&] { return WifiDroppedBytes.load() > dropped; }));
    EXPECT_LE(RxQueueCount.load(), kLinkBufferSize);
    EXPECT_EQ(InBuffer[kLinkBufferSize - 1], 0x55);

    // A flush and a fresh connection bring the transport back.
    socket.Open();
    ASSERT_TRUE(WaitUntil([&] { return server->Connections() == 2; }));
    // InBuffer is still full from the flood, so its count has to go back to zero before a new
    // reply can be stored.
    drv.Flush_Input();
    EXPECT_EQ(drv.Read_Value(3), 0x011F);
}

TEST_F(WifiTest, ServerStopsPromptlyWithAClientConnected) {
    Serve();
    server->Flood(1 << 20); // more than the socket buffers take while nobody reads
    // Nothing pumps here, so the server still has data to send when it is told to stop.
    ASSERT_TRUE(WaitUntil([&] { return server->Sent() > 0; }));
    server->Stop();
    EXPECT_FALSE(server->ClientConnected());
    // Pumping is needed now: the client has to read what is already buffered before it comes to
    // the close.
    EXPECT_TRUE(PumpUntil([&] { return !socket.Socket()->Connected(); }));
}
