#include "trace/trace.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Trace, LinesReachTheSinkUnchanged) {
    ScopedTraceRecorder rec;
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
    ASSERT_EQ(lines.size(), 1000u);
    for (const auto& l : lines) EXPECT_TRUE(l == std::string(40, 'x') || l == std::string(40, 'y'));
}

TEST(Trace, ListeningFollowsTheSink) {
    TraceSink before = SetTraceSink(nullptr);
    EXPECT_FALSE(TraceListening());
    {
        ScopedTraceRecorder rec;
        EXPECT_TRUE(TraceListening());
    }
    EXPECT_FALSE(TraceListening());
    SetTraceSink(before);
    EXPECT_EQ(TraceListening(), static_cast<bool>(before));
}
