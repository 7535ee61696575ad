// The system's log, written to without ever waiting.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace trace {

// Debug lines for the system log, each tagged with the program's name. One caller at a
// time.
class SystemLog {
  public:
    // `address`: where the logger takes lines; on POSIX its datagram socket ("/dev/log").
    explicit SystemLog(std::string address);
    ~SystemLog();
    SystemLog(const SystemLog&) = delete;
    SystemLog& operator=(const SystemLog&) = delete;

    // Hands on one line at debug priority, bytes as given. False when the logger does not
    // take it now: it is busy or gone, or the line is too long. Never waits.
    bool Write(std::string_view line);

  private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

} // namespace trace
