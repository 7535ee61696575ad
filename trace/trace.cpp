#include "trace/trace.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <syslog.h>

namespace {

std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}

TraceSink& CurrentSink() {
    static TraceSink sink = SyslogTraceSink();
    return sink;
}

// Whether CurrentSink() holds a sink; the default one is installed from the start.
std::atomic<bool> listening{true};

} // namespace

bool TraceListening() {
    return listening.load(std::memory_order_relaxed);
}

void Trace(std::string_view line) {
    // The sink runs under the lock so that each line reaches it whole, and a sink
    // being replaced is never called after SetTraceSink returns.
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (CurrentSink()) CurrentSink()(line);
}

TraceSink SetTraceSink(TraceSink sink) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    TraceSink previous = std::move(CurrentSink());
    CurrentSink() = std::move(sink);
    listening.store(static_cast<bool>(CurrentSink()), std::memory_order_relaxed);
    return previous;
}

TraceSink SyslogTraceSink() {
    return [](std::string_view line) {
        // syslog takes a C string; a line holding a NUL byte is cut there.
        std::string text(line);
        syslog(LOG_USER | LOG_DEBUG, "%s", text.c_str());
    };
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
