#include "trace/trace.h"

#include "trace/system_log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// The sink in use, with the count of its calls under way (guarded by SinkMutex).
struct Slot {
    TraceSink sink;
    int calls = 0;
};

std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}

std::condition_variable& SinkIdle() {
    static std::condition_variable cv;
    return cv;
}

std::shared_ptr<Slot>& CurrentSlot() {
    static std::shared_ptr<Slot> slot = std::make_shared<Slot>(Slot{SyslogTraceSink()});
    return slot;
}

// Whether CurrentSink() holds a sink; the default one is installed from the start.
std::atomic<bool> listening{true};

} // namespace

bool TraceListening() {
    return listening.load(std::memory_order_relaxed);
}

namespace {

// Each byte's text in a dump, "255-" at most, and its length.
struct DumpedByte {
    char text[4];
    unsigned char size;
};

constexpr auto kDumpedBytes = [] {
    std::array<DumpedByte, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        DumpedByte& d = table[v];
        if (v >= 100) d.text[d.size++] = char('0' + v / 100);
        if (v >= 10) d.text[d.size++] = char('0' + v / 10 % 10);
        d.text[d.size++] = char('0' + v % 10);
        d.text[d.size++] = '-';
    }
    return table;
}();

} // namespace

void AppendByteDump(std::string& out, const unsigned char* bytes, size_t count) {
    out.reserve(out.size() + count * 4);
    char piece[4096];
    for (size_t i = 0; i < count;) {
        const size_t n = std::min(count - i, sizeof piece / 4);
        char* p = piece;
        for (const unsigned char* b = bytes + i; b != bytes + i + n; ++b) {
            std::memcpy(p, kDumpedBytes[*b].text, 4);
            p += kDumpedBytes[*b].size;
        }
        out.append(piece, size_t(p - piece));
        i += n;
    }
}

void Trace(std::string_view line) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> lock(SinkMutex());
        slot = CurrentSlot();
        if (!slot->sink) return;
        ++slot->calls;
    }
    struct Done {
        Slot& slot;
        ~Done() {
            std::lock_guard<std::mutex> lock(SinkMutex());
            if (--slot.calls == 0) SinkIdle().notify_all();
        }
    } done{*slot};
    // Outside the lock: a sink that blocks holds up only its own caller, and a sink may
    // trace. Each sink delivers a line whole by itself.
    slot->sink(line);
}

TraceSink SetTraceSink(TraceSink sink) {
    std::unique_lock<std::mutex> lock(SinkMutex());
    std::shared_ptr<Slot> previous = std::exchange(CurrentSlot(), std::make_shared<Slot>());
    CurrentSlot()->sink = std::move(sink);
    listening.store(static_cast<bool>(CurrentSlot()->sink), std::memory_order_relaxed);
    // The previous sink is never called after this returns: its owner may free it then.
    SinkIdle().wait(lock, [&] { return previous->calls == 0; });
    return std::move(previous->sink);
}

namespace {

// The system log, with the count of the lines it did not take.
class SyslogWriter {
  public:
    explicit SyslogWriter(std::string path) : log_(std::move(path)) {}

    void Send(std::string_view line) {
        line = line.substr(0, line.find('\0'));
        std::lock_guard<std::mutex> lock(mutex_); // held for calls that do not block only
        if (dropped_ > 0) {
            const std::string notice = "trace: " + std::to_string(dropped_) + " lines dropped";
            if (!log_.Write(notice)) {
                ++dropped_;
                return;
            }
            dropped_ = 0;
        }
        if (!log_.Write(line)) ++dropped_;
    }

  private:
    std::mutex mutex_;
    trace::SystemLog log_;
    unsigned long long dropped_ = 0;
};

} // namespace

TraceSink SyslogTraceSink(const std::string& socket_path) {
    auto socket = std::make_shared<SyslogWriter>(socket_path);
    return [socket](std::string_view line) { socket->Send(line); };
}

TraceSink StderrTraceSink() {
    return [](std::string_view line) {
        std::string text(line);
        text.push_back('\n');
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
}

TraceSink TeeTraceSink(TraceSink first, TraceSink second) {
    return [first = std::move(first), second = std::move(second)](std::string_view line) {
        if (first) first(line);
        if (second) second(line);
    };
}

TraceSink TraceRecorder::Sink() {
    return [this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
    };
}

std::vector<std::string> TraceRecorder::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void TraceRecorder::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

ScopedTraceRecorder::ScopedTraceRecorder() : previous_(SetTraceSink(Sink())) {}

ScopedTraceRecorder::~ScopedTraceRecorder() {
    SetTraceSink(std::move(previous_));
}
