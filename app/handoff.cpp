#include "app/handoff.h"

#include "app/output.h"
#include "platform/text.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace app {

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string HostName() {
#ifdef _WIN32
    return Env("COMPUTERNAME");
#else
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
#endif
}

std::string Milliseconds(uint64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%02llu s", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000 / 10));
    return text;
}

std::string Seconds(uint32_t ms) {
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03u", ms % 1000);
        std::string f = fraction;
        while (f.back() == '0') f.pop_back();
        text += f;
    }
    return text;
}

} // namespace

platform::Environment HandoffEnvironment(const HandoffBoard& board) {
    std::string firmware;
    if (board.firmware > 0) {
        // As the memo shows it ("%3.2f" of major * 100 + minor, over 100), with a point.
        const int v = (board.firmware >> 8) * 100 + (board.firmware & 0xFF);
        char text[16];
        std::snprintf(text, sizeof text, "%d.%02d", v / 100, v % 100);
        firmware = text;
    }
    const std::string station = Env("R62_STATION");
    return {
        {"R62_SERIAL", board.serial},
        {"R62_PORT", board.port},
        {"R62_SERIAL_DEVICE", board.serial_device},
        {"R62_DESCRIPTION", board.description},
        {"R62_FIRMWARE", firmware},
        {"R62_BOARD", std::to_string(board.board)},
        {"R62_STATION", station.empty() ? HostName() : station},
        {"R62_RUN_ID", board.run_id},
    };
}

std::string NewRunId(unsigned board) {
    const std::time_t now = std::time(nullptr);
    char stamp[32] = {};
    if (const std::tm* utc = std::gmtime(&now))
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", utc);
#ifdef _WIN32
    const long pid = long(_getpid());
#else
    const long pid = long(getpid());
#endif
    return std::string(stamp) + "-" + std::to_string(pid) + "-" + std::to_string(board);
}

bool ParseSeconds(const std::string& text, uint32_t& ms) {
    uint64_t whole = 0, fraction = 0;
    size_t i = 0, digits = 0, decimals = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 6; ++i, ++digits)
        whole = whole * 10 + uint64_t(text[i] - '0');
    if (digits == 0) return false;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9' && decimals < 3;
             ++i, ++decimals)
            fraction = fraction * 10 + uint64_t(text[i] - '0');
        if (decimals == 0) return false;
    }
    if (i != text.size()) return false;
    while (decimals++ < 3) fraction *= 10;
    const uint64_t total = whole * 1000 + fraction;
    if (total == 0 || total > 86400000) return false;
    ms = uint32_t(total);
    return true;
}

std::string HandoffLine(const platform::ProcessEnd& end, uint32_t timeout_ms) {
    using Kind = platform::ProcessEnd::Kind;
    const std::string after = " after " + Milliseconds(end.ms);
    switch (end.kind) {
    case Kind::Exited:
        return "upload command: exit status " + std::to_string(end.code) + after;
    case Kind::Signalled:
        return "upload command: killed by signal " + std::to_string(end.code) + after;
    case Kind::TimedOut:
        return "upload command: ended" + after + ": --then-timeout=" + Seconds(timeout_ms);
    case Kind::NotStarted:
        break;
    }
    return "upload command: cannot start: " + platform::EscapeControls(end.error);
}

platform::ProcessEnd RunHandoff(const std::vector<std::string>& command, const HandoffBoard& board,
                                uint32_t timeout_ms) {
    // What was printed comes before what the command prints.
    FlushStdout();
    std::fflush(stderr);
    const platform::ProcessEnd end = platform::RunProcess(command, HandoffEnvironment(board), timeout_ms);
    std::printf("%s\n", HandoffLine(end, timeout_ms).c_str());
    FlushStdout();
    return end;
}

} // namespace app
