// What the board and Wi-Fi script runs share: the test rig of one run, and the checks
// of what the driver promises.
#pragma once

#include "driver/vazez8.h"
#include "platform/clock.h"
#include "platform/ui.h"
#include "tests/support/scripted_board.h"
#include "trace/trace.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace fuzz {

// Stops the process with `what` on stderr unless `ok`.
void Require(bool ok, const char* what);
int32_t RequireOneOf(int32_t result, std::initializer_list<int32_t> allowed, const char* what);
// Read_Value: a value, or -1, -2 or -3.
int32_t RequireValue(int32_t result);
// Open_Device: a board type, or -1, -2 or -3. Opened when the result is above 0; after
// -1 as it was before, `was_opened`; after -2 (nothing opened) not unless it was before.
void RequireOpenResult(const TVAZEZ8& drv, int32_t result, bool was_opened);
// Read_Eeprom into a buffer of `count` bytes: it writes none past them.
int32_t ReadEeprom(TVAZEZ8& drv, uint8_t address, uint8_t count);

struct Outcome;
// Notes the driver's fields in the outcome.
void NoteDriver(const TVAZEZ8& drv, Outcome& out);

// One operation of a script: its code and two argument bytes.
template <typename Code> struct ScriptOp {
    Code code;
    uint8_t a;
    uint8_t b;
};

// The operations of a script: a count (modulo 17; 0 gives `by_default`), then 3 bytes
// each: the code (modulo `codes`), a, b.
template <typename Code>
std::vector<ScriptOp<Code>> ReadOps(sim::ScriptReader& script, int codes,
                                    std::vector<ScriptOp<Code>> by_default) {
    const int count = script.Byte() % 17;
    if (count == 0) return by_default;
    std::vector<ScriptOp<Code>> ops;
    ops.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const auto code = static_cast<Code>(script.Byte() % codes);
        const uint8_t a = script.Byte();
        ops.push_back({code, a, script.Byte()});
    }
    return ops;
}

// "== NAME a b", for a watch.
std::string OpLine(const char* name, uint8_t a, uint8_t b);

// The run's virtual clock. Only the thread that runs the script moves time by waiting.
// Another thread's wait (the acquisition worker running beside the operations) lasts
// until it is woken or its time passes for real, as beside a busy window, instead of
// racing through virtual time on its own.
class RunClock : public platform::ScopedVirtualClock {
  public:
    RunClock() { record_sleeps = false; }
    bool SkipWait(uint64_t until_ms) override;

  private:
    const std::thread::id owner_ = std::this_thread::get_id();
};

// One run: the virtual clock, window hooks that show nothing, a trace sink that checks
// each line and hands it to `watch` (when `listen`, or when there is a watch), and at the
// end the check that no thread object was left behind.
class RunScope {
  public:
    RunScope(bool listen, const TraceSink& watch);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    platform::VirtualClock& Clock() { return clock_; }
    // Waits until the thread objects made in the run are gone; they must have been let
    // go of. Stops the process when they do not go.
    void AwaitThreads();

  private:
    RunClock clock_;
    platform::ScopedUiHooks hooks_;
    TraceSink previous_;
    size_t threads_;
};

} // namespace fuzz
