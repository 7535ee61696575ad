// The fuzz targets' seeds hold whole conversations: each is replayed and shown to do what
// its name says, so that every path the seeds are meant to reach is reached.
#include "fuzz/script_run.h"
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Seed {
    const char* target; // "board" or "wifi"
    const char* name;
    std::vector<int32_t> results;
    std::vector<std::string> traced; // among the trace lines
    const char* frames;              // every frame in hex, or nullptr: not looked at
    int32_t board_type;
    uint8_t option_flags;
};

std::ostream& operator<<(std::ostream& os, const Seed& s) {
    return os << s.target << "/" << s.name;
}

fs::path Corpus() {
    return fs::path(R62_SOURCE_DIR) / "fuzz" / "corpus";
}

std::vector<uint8_t> Read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The default Init, Boot and Close on an R62: the scan's configuration read, the FPGA
// and firmware versions, the matrix record at 0, the window's firmware read, the upload
// request, the stop of type 88.
constexpr const char* kR62Session = "0A0808FF 0D05FF 0D04FF 0A0008FF 0D04FF 18FF 15FF";
// The same on another board type: the matrix record at 28 and the generic stop.
constexpr const char* kOtherSession =
    "0A0808FF 0D05FF 0D04FF 0A1C08FF 0D04FF 18FF 0E000000000000000000FF";
// Find, Open, the window's firmware read, FT_GetDeviceInfo and FT_GetDriverVersion.
const std::vector<int32_t> kR62Init = {0, 88, 0x011F, 0, 0};

std::vector<int32_t> Then(std::vector<int32_t> a, std::initializer_list<int32_t> b) {
    a.insert(a.end(), b);
    return a;
}

const Seed kSeeds[] = {
    {"board",
     "r62-upload-accepted",
     Then(kR62Init, {1, 1}),
     {"Passage en mode Upload OK"},
     kR62Session,
     88,
     0},
    {"board",
     "r62-upload-refused",
     Then(kR62Init, {-3, 1}),
     {" Passage en mode Upload ECHEC"},
     kR62Session,
     88,
     0},
    {"board", "type15-ft232h", {0, 15, 0x011F, 0, 0, 1, 1}, {}, kOtherSession, 15, 4},
    {"board", "type17-ft232h", {0, 17, 0x011F, 0, 0, 1, 1}, {}, kOtherSession, 17, 4},
    {"board", "type19-ft232h", {0, 19, 0x011F, 0, 0, 1, 1}, {}, kOtherSession, 19, 4},
    {"board", "type21-ft232h", {0, 21, 0x011F, 0, 0, 1, 1}, {}, kOtherSession, 21, 4},
    {"board",
     "unknown-type",
     {0, 5, 0x0102, 0, 0, 1, 1},
     {"Fpga 2.3 - Firmware 1.02", "Type de carte non reconnue"},
     kOtherSession,
     5,
     0},
    {"board",
     "type19-firmware-119",
     {0, 19, 0x0113, 0, 0, 1, 1},
     {"Fpga 2.3 - Firmware 1.19"},
     // Values 0 and 1 (0x0100 and 0x0200) written one up and back.
     "0A0808FF 0D05FF 0D04FF 0D01FF 0C010101FF 0C010100FF 0D02FF 0C020201FF 0C020200FF "
     "0A1C08FF 0D04FF 18FF 0E000000000000000000FF",
     19,
     0},
    {"board",
     "matrix-read-on-third-try",
     Then(kR62Init, {1, 1}),
     {},
     "0A0808FF 0D05FF 0D04FF 0A0008FF 0A0008FF 0A0008FF 0D04FF 18FF 15FF",
     88,
     0},
    {"board",
     "matrix-unreadable",
     {0, -3, 1},
     {"Eeprom read err"},
     "0A0808FF 0D05FF 0D04FF 0A0008FF 0A0008FF 0A0008FF 18FF",
     88,
     0},
    {"board",
     "matrix-out-of-range",
     Then(kR62Init, {1, 1}),
     {"Matrix not recognized 19x76"},
     kR62Session,
     88,
     0},
    {"board",
     "second-converter-answers",
     {1, 88, 0x011F, 0, 0, 1, 1},
     {"Read_Eeprom: err nb octet re\xe7u 0/10"},
     nullptr,
     88,
     0},
    {"board",
     "other-converter-types-passed-over",
     {2, 88, 0x011F, 0, 0, 1, 1},
     {},
     kR62Session,
     88,
     0},
    {"board", "no-device", {-1, -1}, {}, "", 0, 0},
    // Close while the converter is out changes nothing; the next Init closes it first.
    {"board",
     "pulled-out-before-close",
     Then(Then(kR62Init, {-3}), {0, 88, 0x011F, 0, 0}),
     {},
     nullptr,
     88,
     0},
    {"board",
     "init-twice",
     Then(Then(kR62Init, {0, 88, 0x011F, 0, 0}), {1, 1}),
     {},
     "0A0808FF 0D05FF 0D04FF 0A0008FF 0D04FF 15FF 0A0808FF 0D05FF 0D04FF 0A0008FF 0D04FF 18FF "
     "15FF",
     88,
     0},
    // One pass takes the 200 bytes that followed the last reply; their last three are 0xFF.
    {"board",
     "acquisition-frame-end",
     Then(kR62Init, {1, 200, 1}),
     {"3x255 ms position 200 - size 200"},
     nullptr,
     88,
     0},
    {"board", "late-reply-three-bytes-early", Then(kR62Init, {1, 1}), {}, kR62Session, 88, 0},
    {"board", "flood-past-the-buffer", Then(kR62Init, {1, 1}), {}, kR62Session, 88, 0},
    {"board", "trickling-reply", Then(kR62Init, {1, 1}), {}, kR62Session, 88, 0},
    {"board",
     "wrong-echo-and-end",
     Then(kR62Init, {-3, 1}),
     {"Firmware err", " Passage en mode Upload ECHEC"},
     kR62Session,
     88,
     0},
    // The FPGA reply carries one byte too many: the firmware read that follows takes it.
    {"board",
     "raw-answers",
     {0, 9, 0x011F, 0, 0, 1, 1},
     {" mode recadrage OFF", "Firmware err", "Matrix not recognized 0x0",
      "Type de carte non reconnue"},
     kOtherSession,
     9,
     0},
    {"board",
     "read-fails-once",
     Then(kR62Init, {1, 1}),
     {"Fpga err - Firmware 1.31"},
     kR62Session,
     88,
     0},
    {"board",
     "open-fails-after-scan",
     {0, -3, -1},
     {"Firmware err", "Eeprom read err"},
     "0A0808FF",
     88,
     0},
    {"board",
     "board-pulled-mid-reply",
     // The stop finds the board gone; closing a converter that is gone still succeeds.
     Then(kR62Init, {1, 1}),
     {"usb dev no present"},
     kR62Session,
     88,
     0},
    {"board",
     "open-another-while-open",
     {0, 88, 0x011F, 0, 0, 88, 0, 88, 0x011F, 0, 0},
     {},
     // The first board is stopped before the second is opened, the second before the scan.
     "0A0808FF 0D05FF 0D04FF 0A0008FF 0D04FF 15FF 0A0808FF 0D05FF 0D04FF 0A0008FF 0D04FF 0D05FF "
     "0D04FF 0A0008FF 15FF",
     88,
     0},
    // The worker, run for real, stores the 200 bytes that followed the last reply.
    {"board",
     "acquisition-thread-runs",
     Then(kR62Init, {1, 1}),
     {"3x255 ms position 200 - size 200", " ** Stop_acquisition **"},
     "0A0808FF 0D05FF 0D04FF 0A0008FF 0D04FF 15FF",
     88,
     0},
    // Left running, it stays off the link while the upload command waits for its reply.
    {"board", "acquisition-thread-beside-commands", Then(kR62Init, {1, 1}), {}, kR62Session, 88, 0},
    {"board",
     "line-presets",
     Then(kR62Init, {1, 0x011F, 1, 1}),
     {},
     "0A0808FF 0D05FF 0D04FF 0A0008FF 0D04FF 0D04FF 15FF",
     88,
     0},
    {"board",
     "commands-one-by-one",
     {0, 19, 0x011F, 1, -3, 0, 11, 1},
     {"Read_Eeprom: err trame reponse.  19-0-0-0-0-1-0-0-0-255-0-0-255-"},
     "0A0808FF 0D05FF 0D04FF 0A1C08FF 0D04FF 0C010202FF 0A080BFF 0E000000000000000000FF "
     "0E000000000000000000FF",
     19,
     4},

    {"wifi",
     "r62-conversation",
     {1, 88, 1, 2},
     {"Fpga 2.3 - Firmware 1.31", "vidage de 0"},
     "0A0808FF 0D05FF 0D04FF 0A0008FF 18FF 15FF",
     88,
     0},
    {"wifi", "upload-refused", {1, 88, -3, 2}, {" Passage en mode Upload ECHEC"}, nullptr, 88, 0},
    {"wifi",
     "type19-firmware-119",
     {1, 19, 11},
     {"Fpga 2.3 - Firmware 1.19"},
     "0A0808FF 0D05FF 0D04FF 0D01FF 0C010101FF 0C010100FF 0D02FF 0C020201FF 0C020200FF "
     "0A1C08FF 0E000000000000000000FF",
     19,
     0},
    {"wifi", "new-firmware-over-wifi", {1, 19}, {}, nullptr, 19, 6},
    {"wifi", "flood-past-the-buffer", {8, 0}, {}, "0A0808FF", 0, 0},
    // Shut: the command goes out, its answer never comes; a new connection answers.
    {"wifi", "board-hangs-up", {287, 0, -2, 0, 287}, {}, "0D04FF 0D04FF 0D04FF", 0, 0},
    // Reset under the wait: no answer, then the socket is no longer connected.
    {"wifi", "connection-reset", {0, -2, 0, -1}, {}, "", 0, 0},
    {"wifi", "send-after-the-board-closed", {0, fuzz::kSocketErrorResult, 0}, {}, "", 0, 0},
    // A late reply is dropped before the next command goes out.
    {"wifi", "late-and-trickling", {-2, 0, 0, 0x0203}, {}, "0D04FF 0D05FF", 0, 0},
    // The same when the late reply still waits on the socket, unread, and when a flush
    // takes it from there.
    {"wifi", "late-reply-waiting-on-the-socket", {-2, 0, 0x0203}, {}, "0D04FF 0D05FF", 0, 0},
    {"wifi", "flush-takes-what-waits-on-the-socket", {-2, 0, 4}, {}, "0D04FF", 0, 0},
    {"wifi", "stop-waits-with-the-last-length", {0, 2}, {"vidage de 0"}, "15FF", 88, 0},
};

class FuzzSeed : public ::testing::TestWithParam<Seed> {};

TEST_P(FuzzSeed, HoldsItsConversation) {
    const Seed& s = GetParam();
    const std::vector<uint8_t> data = Read(Corpus() / s.target / s.name);
    ASSERT_FALSE(data.empty()) << "missing seed; fuzz/make_seeds.py writes them";
    // The acquisition thread traces too: the recorder takes lines from both.
    TraceRecorder recorder;
    const TraceSink watch = recorder.Sink();
    const fuzz::Outcome out = std::string(s.target) == "board"
                                  ? fuzz::RunBoardScript(data.data(), data.size(), watch)
                                  : fuzz::RunWifiScript(data.data(), data.size(), watch);
    EXPECT_EQ(out.results, s.results);
    const std::vector<std::string> lines = recorder.Lines();
    for (const std::string& line : s.traced)
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    if (s.frames) {
        EXPECT_EQ(fuzz::FramesHex(out.frames), s.frames);
    }
    EXPECT_EQ(out.board_type, s.board_type);
    EXPECT_EQ(out.option_flags, s.option_flags);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FuzzSeed, ::testing::ValuesIn(kSeeds), [](const auto& info) {
    std::string name = std::string(info.param.target) + "_" + info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

// Every seed in the corpus is one of the above: none is left unchecked.
TEST(FuzzSeeds, EachSeedIsChecked) {
    for (const char* target : {"board", "wifi"}) {
        std::set<std::string> listed;
        for (const Seed& s : kSeeds)
            if (std::string(s.target) == target) listed.insert(s.name);
        for (const auto& entry : fs::directory_iterator(Corpus() / target)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(listed.count(name) || name.rfind("found-", 0) == 0)
                << target << "/" << name;
        }
    }
}

// The Wi-Fi script's connection in the process stands in for a kernel socket pair: every
// seed holds the same conversation over both.
TEST(FuzzSeeds, WifiSeedsGoTheSameOverAKernelSocketPair) {
#ifdef _WIN32
    GTEST_SKIP() << "the in-memory socket is a model of a Linux socket pair";
#endif
    constexpr uint8_t kKernelPair = 8; // the script's flags bit
    int replayed = 0;
    for (const auto& entry : fs::directory_iterator(Corpus() / "wifi")) {
        SCOPED_TRACE(entry.path().filename().string());
        std::vector<uint8_t> memory = Read(entry.path());
        ASSERT_FALSE(memory.empty());
        memory[0] &= uint8_t(~kKernelPair);
        std::vector<uint8_t> kernel = memory;
        kernel[0] |= kKernelPair;
        const fuzz::Outcome a = fuzz::RunWifiScript(memory.data(), memory.size());
        const fuzz::Outcome b = fuzz::RunWifiScript(kernel.data(), kernel.size());
        EXPECT_EQ(a.results, b.results);
        EXPECT_EQ(a.frames, b.frames);
        EXPECT_EQ(a.board_type, b.board_type);
        EXPECT_EQ(a.matrix_dim1, b.matrix_dim1);
        EXPECT_EQ(a.matrix_dim2, b.matrix_dim2);
        EXPECT_EQ(a.option_flags, b.option_flags);
        ++replayed;
    }
    EXPECT_GE(replayed, 12);
}

} // namespace
