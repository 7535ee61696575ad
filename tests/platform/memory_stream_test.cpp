/*
 * Writes into a TMemoryStream at chosen positions and compares its bytes, size and position with
 * what a flat vector would hold. A table covers single writes; two further tests push past one
 * piece of storage. Clear runs between fillings so that old bytes left in the storage would show
 * up in the next comparison.
 */
#include "platform/memory_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct WriteCase {
    // Also the suffix of the generated test's name, so it must be unique and hold no spaces.
    const char* name;
    std::vector<uint8_t> before;
    int64_t position;
    std::vector<uint8_t> written;
    std::vector<uint8_t> after;
};

class StreamWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(StreamWrite, OverwritesAppendsAndFillsGapsWithZeros) {
    const auto& p = GetParam();
    TMemoryStream stream;
    stream.Write(p.before.data(), int64_t(p.before.size()));
    // The first write left the position at its own end, so each case moves it. PastTheEnd goes
    // from 1 to 3: bytes 1 and 2 must become zeros, and size and position both end at 4.
    stream.SetPosition(p.position);
    EXPECT_EQ(stream.Write(p.written.data(), int64_t(p.written.size())), int64_t(p.written.size()));
    EXPECT_EQ(stream.Bytes(), p.after);
    EXPECT_EQ(stream.Size(), int64_t(p.after.size()));
    EXPECT_EQ(stream.Position(), p.position + int64_t(p.written.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamWrite,
    ::testing::Values(WriteCase{"Append", {1, 2}, 2, {3, 4}, {1, 2, 3, 4}},
                      WriteCase{"Inside", {1, 2, 3, 4}, 1, {8, 9}, {1, 8, 9, 4}},
                      WriteCase{"AcrossTheEnd", {1, 2, 3}, 2, {8, 9, 7}, {1, 2, 8, 9, 7}},
                      WriteCase{"PastTheEnd", {1}, 3, {5}, {1, 0, 0, 5}},
                      WriteCase{"IntoEmpty", {}, 0, {6}, {6}}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes that outgrow the storage many times keep every byte, also after a Clear that
// keeps the storage and leaves old bytes behind it.
TEST(StreamWrite, GrowingWritesKeepEveryByte) {
    TMemoryStream stream;
    std::vector<uint8_t> expected;
    for (int round = 0; round < 2; ++round) {
        stream.Clear();
        expected.clear();
        for (int i = 0; i < 40; ++i) {
            // Pieces grow from 1000 to 39103 bytes, 802060 a round. The fill depends on the round,
            // so a byte left from round 0 differs from the one expected in round 1.
            std::vector<uint8_t> piece(size_t(1000 + i * 977), uint8_t(i * 7 + round));
            stream.Write(piece.data(), int64_t(piece.size()));
            expected.insert(expected.end(), piece.begin(), piece.end());
        }
        ASSERT_EQ(stream.Bytes(), expected) << "round " << round;
    }
}

// Reads that cross from one piece of storage into the next, and a gap left after a Clear
// over storage that still holds old bytes.
TEST(StreamWrite, ReadsAcrossPiecesAndGapsAfterClearAreZero) {
    TMemoryStream stream;
    const size_t piece = TMemoryStream::kChunkBytes;
    std::vector<uint8_t> old(piece * 2 + 10, 0xAA);
    stream.Write(old.data(), int64_t(old.size()));
    uint8_t across[4] = {};
    // Two bytes come from the end of the first piece, two from the start of the second.
    EXPECT_EQ(stream.ReadAt(int64_t(piece) - 2, across, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(across, across + 4), std::vector<uint8_t>(4, 0xAA));

    stream.Clear();
    stream.SetPosition(int64_t(piece) + 5);
    const uint8_t one = 7;
    stream.Write(&one, 1);
    std::vector<uint8_t> expected(piece + 6, 0);
    expected.back() = 7;
    EXPECT_EQ(stream.Bytes(), expected);
    stream.SetPosition(int64_t(piece) - 1);
    // Preset to ones, so the zeros must come from the read.
    uint8_t back[3] = {1, 1, 1};
    EXPECT_EQ(stream.Read(back, 3), 3);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), (std::vector<uint8_t>{0, 0, 0}));
}

} // namespace
