// What the transports share: the wait for a quiet link after a missed reply.
#include "driver/transport.h"

#include "platform/ui.h"
#include "platform/wait.h"
#include "platform/win_names.h"

#include <algorithm>

namespace {

// After a missed reply the link counts as quiet once no byte has come for this long: the
// longest a command waits for its reply (the EEPROM read's 200 ms pause and 450 ms
// time-out). A board that keeps sending holds the next command no longer than the bound.
constexpr uint32_t kQuietSpanMs = 650;
constexpr uint32_t kSettleBoundMs = 2 * kQuietSpanMs;

} // namespace

void Transport::AwaitQuiet() {
    const uint32_t start = GetTickCount();
    const uint32_t end = start + kSettleBoundMs;
    uint32_t quiet_end = start + kQuietSpanMs;
    uint64_t previous = 0;
    bool first = true;
    for (;;) {
        const uint64_t seen = platform::WaitEpoch();
        platform::ProcessMessages();
        uint64_t intake = 0;
        if (!Intake(intake)) return;
        const uint32_t now = GetTickCount();
        if (!first && intake != previous) quiet_end = now + kQuietSpanMs;
        first = false;
        previous = intake;
        if (Past(now, quiet_end) || Past(now, end)) return;
        const uint32_t ms = std::min(UntilPast(now, quiet_end), UntilPast(now, end));
        AwaitIntake(intake, ms, seen);
    }
}
