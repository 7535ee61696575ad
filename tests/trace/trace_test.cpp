#include "trace/trace.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

TEST(Trace, LinesReachTheSinkUnchanged) {
    ScopedTraceRecorder rec;
    // Covers an empty line, leading spaces, a byte that is not valid UTF-8 and a zero byte inside
    // a line, which needs the explicit length 3 to get into the string.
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
    // Reaches outer only if the end of the inner recorder's scope put that sink back.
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
        // Each line is one letter 40 times, so a line mixed from both threads would match neither
        // pattern.
        for (int i = 0; i < 500; ++i) Trace(std::string(40, c));
    };
    std::thread t1(writer, 'x'), t2(writer, 'y');
    t1.join();
    t2.join();
    auto lines = rec.Lines();
    ASSERT_EQ(lines.size(), 1000u);
    for (const auto& l : lines) EXPECT_TRUE(l == std::string(40, 'x') || l == std::string(40, 'y'));
}

// The nested Trace would deadlock if a plain mutex were held while the sink runs. Recording comes
// before nesting, hence the order outer, inner.
TEST(Trace, ASinkMayTrace) {
    TraceRecorder rec;
    TraceSink record = rec.Sink();
    TraceSink before = SetTraceSink([&](std::string_view line) {
        record(line);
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
    // Waits until the first thread is surely inside the sink; otherwise "other" could pass before
    // anything was blocked.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto other = std::async(std::launch::async, [] { Trace("other"); });
    const bool went_on = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The result is stored first and the sink released before it is checked, so both threads can
    // end even when the second was held up.
    release.set_value();
    stuck.join();
    other.get();
    EXPECT_TRUE(went_on) << "a second thread waited for the blocked sink";
    SetTraceSink(std::move(before));
    // The order follows from the sink: "stuck" is recorded only after the release, by when "other"
    // is done.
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
        // The sink holds its own reference to the flag, so a late call reads a live object and
        // fails the check instead of touching freed memory. The flag drops right after the sink is
        // replaced, so SetTraceSink must wait for calls still running.
        TraceSink before = SetTraceSink([alive](std::string_view) { EXPECT_TRUE(*alive); });
        std::this_thread::yield();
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
    // Passed as a copy, since the next line still asks whether the first sink was empty.
    SetTraceSink(before);
    EXPECT_EQ(TraceListening(), static_cast<bool>(before));
}

namespace {

// A logger's socket that reads only when told to.
class StandInLogger {
  public:
    // The process id keeps test programs that run side by side apart. A socket file left over is
    // removed first, because bind fails on a path that exists.
    explicit StandInLogger(const std::string& name = "log")
        : path_("/tmp/r62test-" + name + "." + std::to_string(::getpid())) {
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~StandInLogger() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool Bound() const { return bound_; }
    const std::string& Path() const { return path_; }
    // Every datagram waiting, with its header ("<15>Mmm dd hh:mm:ss tag: ") checked
    // and taken off.
    std::vector<std::string> Take() {
        std::vector<std::string> lines;
        std::vector<char> buffer(1 << 16);
        for (;;) {
            // Does not block: an empty queue gives -1, which ends the loop.
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) break;
            const std::string message(buffer.data(), size_t(n));
            const std::string tag = std::string(program_invocation_short_name) + ": ";
            const size_t at = message.find(tag);
            // The tag starts at 20: 4 characters for "<15>", 15 for the time and 1 space.
            EXPECT_TRUE(message.rfind("<15>", 0) == 0 && at == 20) << message;
            lines.push_back(at == std::string::npos ? message : message.substr(at + tag.size()));
        }
        return lines;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

} // namespace

TEST(SyslogSink, ALoggerThatStopsReadingCostsLinesNotTime) {
    StandInLogger logger;
    ASSERT_TRUE(logger.Bound());
    TraceSink sink = SyslogTraceSink(logger.Path());
    // The length 19 takes in the zero byte and the text after it; the logger should get only the 6
    // characters before it.
    sink(std::string("cut at\0 a zero byte", 19));
    sink("R\xe7u");
    EXPECT_EQ(logger.Take(), (std::vector<std::string>{"cut at", "R\xe7u"}));

    // Far more lines than the socket holds; none of the calls may wait.
    constexpr int kLines = 3000;
    // Written from another thread so that a sink that blocks shows up as a timeout and does not
    // hang the test.
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i) sink("line " + std::to_string(i));
    });
    const bool done = writer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    while (!done && writer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        logger.Take(); // unblock it to end the test
    ASSERT_TRUE(done) << "a line waited for the logger";

    const std::vector<std::string> kept = logger.Take();
    ASSERT_GT(kept.size(), 0u);
    // Some lines must be lost, or the socket was never full and the test proved nothing.
    ASSERT_LT(kept.size(), size_t(kLines));
    // Nobody read during the writing, so the lines kept are the first ones, without gaps.
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], "line " + std::to_string(i));

    // Once the logger reads again: how many were lost, then the line itself.
    sink("after");
    // If 10 of the 3000 lines were kept, the notice must say 2990.
    EXPECT_EQ(logger.Take(),
              (std::vector<std::string>{
                  "trace: " + std::to_string(kLines - kept.size()) + " lines dropped", "after"}));
    // The count is reported once; the next line comes alone.
    sink("again");
    EXPECT_EQ(logger.Take(), std::vector<std::string>{"again"});
}

TEST(SyslogSink, LinesWithoutALoggerAreCountedForTheOneThatComes) {
    TraceSink sink;
    {
        StandInLogger gone("restart");
        ASSERT_TRUE(gone.Bound());
        // The sink outlives this logger, whose destructor closes the socket and removes its path,
        // so the next two lines have nowhere to go.
        sink = SyslogTraceSink(gone.Path());
        sink("before");
        EXPECT_EQ(gone.Take(), std::vector<std::string>{"before"});
    }
    sink("lost 1");
    sink("lost 2");
    StandInLogger logger("restart"); // the logger back, on a new socket of the same name
    ASSERT_TRUE(logger.Bound());
    // Has to reach the new socket through the same path, with the count of lost lines ahead of it.
    sink("back");
    EXPECT_EQ(logger.Take(), (std::vector<std::string>{"trace: 2 lines dropped", "back"}));
}
