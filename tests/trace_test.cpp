/*
 * Exercises the trace's contract: lines arrive byte for byte, sinks can be swapped, nested and
 * blocked, and a replaced sink is left alone. The sink is one per process, so the tests keep what
 * SetTraceSink returns, or let ScopedTraceRecorder keep it, and put it back at the end. Lines are
 * traced from one or several threads into a recorder, whose copy is then compared.
 */
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

TEST(Trace, LinesReachTheSinkUnchanged) {
    ScopedTraceRecorder rec;
    // The \xe7 byte is not valid UTF-8 here, and the last entry passes its length, 3, because a
    // plain literal would end at the zero byte.
    const std::vector<std::string> lines = {
        "",
        " mode recadrage OFF",
        " ** Stop_acquisition **",
        "**** open device exception",
        "Read_Eeprom: err nb octet re\xe7u 9/10",
        std::string("a\0b", 3),
    };
    for (const auto& l : lines) Trace(l);
    EXPECT_EQ(rec.Lines(), lines);
}

TEST(Trace, SinkIsRestoredAndTeeCallsBoth) {
    TraceRecorder outer;
    TraceSink before = SetTraceSink(outer.Sink());
    {
        ScopedTraceRecorder inner;
        Trace("inner");
        EXPECT_EQ(inner.Lines(), std::vector<std::string>{"inner"});
    }
    Trace("outer");
    TraceRecorder a, b;
    SetTraceSink(TeeTraceSink(a.Sink(), b.Sink()));
    Trace("both");
    SetTraceSink(before);
    EXPECT_EQ(outer.Lines(), std::vector<std::string>{"outer"});
    EXPECT_EQ(a.Lines(), std::vector<std::string>{"both"});
    EXPECT_EQ(b.Lines(), std::vector<std::string>{"both"});
}

TEST(Trace, TwoThreadsDeliverWholeLines) {
    ScopedTraceRecorder rec;
    auto writer = [](char c) {
        for (int i = 0; i < 500; ++i) Trace(std::string(40, c));
    };
    std::thread t1(writer, 'x'), t2(writer, 'y');
    t1.join();
    t2.join();
    auto lines = rec.Lines();
    // Two writers of 500 lines each; a lost line changes the count, a torn one fails the loop
    // below.
    ASSERT_EQ(lines.size(), 1000u);
    for (const auto& l : lines) EXPECT_TRUE(l == std::string(40, 'x') || l == std::string(40, 'y'));
}

TEST(Trace, ASinkMayTrace) {
    TraceRecorder rec;
    TraceSink record = rec.Sink();
    TraceSink before = SetTraceSink([&](std::string_view line) {
        record(line);
        // The comparison ends the recursion after one level: the nested call carries "inner".
        // Recording comes first, hence the order outer, inner.
        if (line == "outer") Trace("inner");
    });
    Trace("outer");
    SetTraceSink(std::move(before));
    EXPECT_EQ(rec.Lines(), (std::vector<std::string>{"outer", "inner"}));
}

TEST(Trace, ABlockedSinkHoldsUpOnlyItsOwnCaller) {
    TraceRecorder rec;
    TraceSink record = rec.Sink();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    TraceSink before = SetTraceSink([&](std::string_view line) {
        if (line == "stuck") {
            entered.set_value();
            released.wait();
        }
        record(line);
    });
    std::thread stuck([] { Trace("stuck"); });
    // Until the sink signals, "stuck" might not be blocked yet and the second thread would prove
    // nothing.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto other = std::async(std::launch::async, [] { Trace("other"); });
    const bool went_on = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released before the joins and the check, so that a failure is reported instead of hanging.
    release.set_value();
    stuck.join();
    other.get();
    EXPECT_TRUE(went_on) << "a second thread waited for the blocked sink";
    SetTraceSink(std::move(before));
    EXPECT_EQ(rec.Lines(), (std::vector<std::string>{"other", "stuck"}));
}

TEST(Trace, AReplacedSinkIsNoLongerCalledOnceSetTraceSinkReturns) {
    // Each call checks that the sink's owner has not let go of it yet.
    TraceSink original = SetTraceSink([](std::string_view) {});
    std::atomic<bool> stop{false};
    auto writer = [&] {
        while (!stop) Trace("line");
    };
    std::thread t1(writer), t2(writer);
    for (int round = 0; round < 200; ++round) {
        auto alive = std::make_shared<std::atomic<bool>>(true);
        // The sink shares ownership of the flag, so a late call would read false rather than freed
        // memory.
        TraceSink before = SetTraceSink([alive](std::string_view) { EXPECT_TRUE(*alive); });
        std::this_thread::yield();
        // Returns only when no call of this round's sink is under way, so the flag can be cleared
        // next.
        SetTraceSink(std::move(before));
        *alive = false;
    }
    stop = true;
    t1.join();
    t2.join();
    SetTraceSink(std::move(original));
}

TEST(Trace, ListeningFollowsTheSink) {
    TraceSink before = SetTraceSink(nullptr);
    EXPECT_FALSE(TraceListening());
    {
        ScopedTraceRecorder rec;
        EXPECT_TRUE(TraceListening());
    }
    EXPECT_FALSE(TraceListening());
    // Copied, not moved, as the next line still tests it.
    SetTraceSink(before);
    EXPECT_EQ(TraceListening(), static_cast<bool>(before));
}
