// One-line debug trace: every line goes unchanged to one sink.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

using TraceSink = std::function<void(std::string_view line)>;

// Hands one line, bytes as given, to the current sink. Safe from any thread. The sink
// runs without any lock of the trace held: it may be called from several threads at once,
// and it may trace itself.
void Trace(std::string_view line);

// True while a sink is installed: a line that is costly to build is built only then.
bool TraceListening();

// Appends each byte in decimal followed by "-": 10, 0, 255 give "10-0-255-".
void AppendByteDump(std::string& out, const unsigned char* bytes, size_t count);

// Replaces the sink and returns the previous one, once no call of it is under way (so
// never from inside a sink). An empty sink drops lines.
TraceSink SetTraceSink(TraceSink sink);

// The system log at debug priority (the default sink): one datagram per line, in the
// format syslog(3) sends, tagged with the program's name ("r62-update: line"), to
// the logger's socket. It never waits for the logger: while the logger does not take
// them, lines are dropped and counted, and the next line that goes through is preceded
// by "trace: N lines dropped". A line is cut at a zero byte, as syslog(3) cuts it.
TraceSink SyslogTraceSink(const std::string& socket_path = "/dev/log");
// One line per call on stderr, with a line feed after it.
TraceSink StderrTraceSink();
// Calls both sinks in turn.
TraceSink TeeTraceSink(TraceSink first, TraceSink second);

// Records every line; for tests.
class TraceRecorder {
  public:
    TraceSink Sink();
    std::vector<std::string> Lines() const;
    void Clear();

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Installs a recorder for the lifetime of the object and restores the previous sink after.
class ScopedTraceRecorder : public TraceRecorder {
  public:
    ScopedTraceRecorder();
    ~ScopedTraceRecorder();
    ScopedTraceRecorder(const ScopedTraceRecorder&) = delete;
    ScopedTraceRecorder& operator=(const ScopedTraceRecorder&) = delete;

  private:
    TraceSink previous_;
};
