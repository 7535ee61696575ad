// The simulated converter's receive queue: bytes queued in runs become readable each at
// its own moment, in order, as if they had been queued one at a time.
#include "sim/converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace {

// The queue one byte per entry: byte i of a run at max(at + i * gap, the byte before it).
class ByteQueue {
  public:
    void Queue(const std::vector<uint8_t>& bytes, uint64_t at, uint32_t gap) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            uint64_t due = at + i * gap;
            // Due times never fall along the queue, which NextDue and Take rely on. For 2 bytes at
            // 40 and then 5 from 30 with gap 4, the second run's 30, 34, 38, 42, 46 become 40, 40,
            // 40, 42, 46.
            if (!bytes_.empty()) due = std::max(due, bytes_.back().at);
            bytes_.push_back({due, bytes[i]});
        }
    }
    size_t Ready(uint64_t now) const {
        return size_t(std::count_if(bytes_.begin(), bytes_.end(),
                                    [now](const Byte& b) { return b.at <= now; }));
    }
    uint64_t NextDue(uint64_t now) const {
        // The first later entry is also the earliest, as due times do not fall.
        for (const Byte& b : bytes_)
            if (b.at > now) return b.at;
        return sim::Peer::kNoneDue;
    }
    std::vector<uint8_t> Take(size_t max, uint64_t now) {
        std::vector<uint8_t> out;
        // Stops at the first byte not yet due, so a take cannot reach past it.
        while (out.size() < max && !bytes_.empty() && bytes_.front().at <= now) {
            out.push_back(bytes_.front().value);
            bytes_.pop_front();
        }
        return out;
    }
    size_t Size() const { return bytes_.size(); }

  private:
    struct Byte {
        uint64_t at;
        uint8_t value;
    };
    std::deque<Byte> bytes_;
};

struct QueuedRun {
    size_t size;
    uint64_t at;
    uint32_t gap;
    bool fill = false; // `size` times the same byte
};

// At time `at`, take up to `max` readable bytes, or purge what is readable (max 0).
struct TakeStep {
    uint64_t at;
    size_t max;
};

struct QueueCase {
    const char* name;
    std::vector<QueuedRun> runs;
    std::vector<TakeStep> takes;
};

class ConverterQueue : public ::testing::TestWithParam<QueueCase> {};

TEST_P(ConverterQueue, MatchesOneEntryPerByte) {
    const auto& p = GetParam();
    sim::Converter c;
    ByteQueue model;
    // Values run on from one run to the next, so bytes lost, repeated or out of order show up in
    // the comparison.
    uint8_t next = 1;
    for (const QueuedRun& r : p.runs) {
        std::vector<uint8_t> bytes(r.size, next);
        if (r.fill) {
            // QueueRxFill gets the run as one value and a size; the model gets it byte by byte, as
            // bytes was built with next throughout.
            c.QueueRxFill(next, r.size, r.at, r.gap);
        } else {
            for (size_t i = 0; i < r.size; ++i) bytes[i] = uint8_t(next + i);
            c.QueueRx(bytes, r.at, r.gap);
        }
        model.Queue(bytes, r.at, r.gap);
        next = uint8_t(next + r.size);
    }
    // Checks the whole course of time, not just the present: due times are absolute, so it may
    // start from 0 again after a take. A failed ASSERT leaves the lambda alone, and the test goes
    // on.
    auto compare = [&](uint64_t until) {
        for (uint64_t now = 0; now <= until; ++now) {
            ASSERT_EQ(c.RxReady(now), model.Ready(now)) << "at " << now;
            ASSERT_EQ(c.NextRxDue(now), model.NextDue(now)) << "at " << now;
        }
        ASSERT_EQ(c.RxPending(), model.Size());
    };
    // The latest due time in the cases is 50, so 120 also covers the state where nothing more is
    // to come.
    compare(120);
    for (const TakeStep& t : p.takes) {
        if (t.max == 0) {
            c.PurgeRx(t.at);
            // A take without a limit models the purge: it drops what is due at t.at and leaves the
            // rest.
            model.Take(SIZE_MAX, t.at);
        } else {
            std::vector<uint8_t> got(t.max);
            // Cut to the number of bytes handed over, so that unused buffer space does not count
            // as data.
            got.resize(c.TakeRx(got.data(), t.max, t.at));
            EXPECT_EQ(got, model.Take(t.max, t.at)) << "take at " << t.at;
        }
        compare(120);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConverterQueue,
    ::testing::Values(
        QueueCase{"one_run_at_once", {{5, 10, 0}}, {{9, 3}, {10, 2}, {10, 4}}},
        QueueCase{"trickle_taken_piecewise", {{6, 10, 7}}, {{24, 1}, {24, 5}, {60, 2}, {60, 9}}},
        QueueCase{"later_run_waits_for_the_one_before",
                  {{4, 20, 10}, {3, 5, 0}, {2, 0, 30}},
                  {{49, 0}, {50, 2}, {100, 9}}},
        QueueCase{"floor_inside_a_trickle", {{2, 40, 0}, {5, 30, 4}}, {{41, 3}, {46, 9}}},
        QueueCase{
            "purge_keeps_what_is_not_due", {{3, 0, 0}, {4, 10, 5}}, {{12, 0}, {12, 9}, {30, 0}}},
        QueueCase{"take_across_runs", {{2, 0, 0}, {2, 0, 0}, {3, 1, 1}}, {{2, 5}, {3, 9}}},
        QueueCase{"filled_runs_among_others",
                  {{3, 5, 0, true}, {2, 0, 0}, {6, 9, 3, true}},
                  {{5, 4}, {12, 0}, {30, 9}}},
        QueueCase{"nothing_queued", {{0, 5, 3}}, {{10, 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConverterQueueTest, AFloodIsReadInPieces) {
    sim::Converter c;
    std::vector<uint8_t> flood(200000);
    for (size_t i = 0; i < flood.size(); ++i) flood[i] = uint8_t(i * 13);
    c.QueueRx(flood, 7);
    EXPECT_EQ(c.RxReady(6), 0u);
    EXPECT_EQ(c.NextRxDue(6), 7u);
    EXPECT_EQ(c.RxReady(7), flood.size());
    std::vector<uint8_t> got;
    std::vector<uint8_t> piece(65536);
    // 200000 bytes come as three pieces of 65536 and one of 3392; the fifth call returns 0 and
    // ends the loop.
    while (size_t n = c.TakeRx(piece.data(), piece.size(), 7))
        got.insert(got.end(), piece.begin(), piece.begin() + n);
    EXPECT_EQ(got, flood);
    EXPECT_EQ(c.RxPending(), 0u);
    EXPECT_EQ(c.NextRxDue(7), sim::Peer::kNoneDue);
}

} // namespace
