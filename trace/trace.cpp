#include "trace/trace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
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

// The logger's socket, written to without ever waiting.
class SyslogSocket {
  public:
    explicit SyslogSocket(std::string path) : path_(std::move(path)) {}
    ~SyslogSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    SyslogSocket(const SyslogSocket&) = delete;
    SyslogSocket& operator=(const SyslogSocket&) = delete;

    void Send(std::string_view line) {
        line = line.substr(0, line.find('\0'));
        std::lock_guard<std::mutex> lock(mutex_); // held for calls that do not block only
        if (dropped_ > 0) {
            const std::string notice = "trace: " + std::to_string(dropped_) + " lines dropped";
            if (!Deliver(notice)) {
                ++dropped_;
                return;
            }
            dropped_ = 0;
        }
        if (!Deliver(line)) ++dropped_;
    }

  private:
    // One datagram; false when the logger does not take it now.
    bool Deliver(std::string_view line) {
        std::string message = Header();
        message.append(line);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && !Connect()) return false;
            ssize_t sent;
            do {
                sent = ::send(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            } while (sent < 0 && errno == EINTR);
            if (sent >= 0) return true;
            // The logger restarted: its socket is a new one. Else full, or too long.
            if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ENOENT) return false;
            ::close(fd_);
            fd_ = -1;
        }
        return false;
    }

    bool Connect() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return false;
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        return true;
    }

    // "<15>Dec 16 09:05:01 r62-update: ", as syslog(3) starts a message at LOG_USER |
    // LOG_DEBUG: the name after the time is the tag that journalctl -t selects.
    static std::string Header() {
        static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const time_t now = ::time(nullptr);
        tm local{};
        ::localtime_r(&now, &local);
        char header[128];
        const int n = std::snprintf(header, sizeof header,
                                    "<%d>%s %2d %02d:%02d:%02d %.40s: ", LOG_USER | LOG_DEBUG,
                                    kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour,
                                    local.tm_min, local.tm_sec, program_invocation_short_name);
        return std::string(header, std::clamp(n, 0, int(sizeof header) - 1));
    }

    const std::string path_;
    std::mutex mutex_;
    int fd_ = -1;
    unsigned long long dropped_ = 0;
};

} // namespace

TraceSink SyslogTraceSink(const std::string& socket_path) {
    auto socket = std::make_shared<SyslogSocket>(socket_path);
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
