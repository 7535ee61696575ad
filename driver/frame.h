// Command codes and frame laying, shared by the driver's commands.
#pragma once

#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/wait.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <mutex>

using LinkGuard = std::lock_guard<std::recursive_mutex>;

constexpr uint8_t kCmdEepromRead = 0x0A;
constexpr uint8_t kCmdValueWrite = 0x0C;
constexpr uint8_t kCmdValueRead = 0x0D;
constexpr uint8_t kCmdStop = 0x0E;
constexpr uint8_t kCmdStop88 = 0x15;
constexpr uint8_t kCmdUpload = 0x18;

// Marks a command as under way for its lifetime (see CommandsInFlight).
class CommandScope {
  public:
    CommandScope() { CommandsInFlight.fetch_add(1); }
    // The last command to end wakes a worker that waits for it.
    ~CommandScope() {
        if (CommandsInFlight.fetch_sub(1) == 1) platform::NotifyWaiters();
    }
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;
};

// Lays a frame in OutBuffer from offset 0.
inline void LayFrame(std::initializer_list<uint8_t> bytes) {
    LinkGuard g(LinkMutex());
    std::copy(bytes.begin(), bytes.end(), OutBuffer);
}
