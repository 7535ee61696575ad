/*
 * Holds what the script runs share: checks that stop the process when the driver breaks a promise,
 * the summary and comparison of outcomes, and the set-up and clean-up around a run. The checks
 * pass the driver's result through, so a caller can test and record it in one expression. RunScope
 * notes the thread count and swaps the trace sink at the start, then waits for the threads and
 * puts the sink back at the end.
 */
#include "fuzz/script_support.h"

#include "fuzz/script_run.h"

#include "platform/event.h"
#include "platform/thread.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

void PrepareProcess(const char* target) {
    // Must come before the event is made, so that the event's name falls into this process's
    // namespace.
    TEvent::SetNamespace(std::string("r62-fuzz-") + target + "-" + std::to_string(::getpid()) +
                         "-");
    // Made on the first call and not deleted, so the event exists until the process ends.
    static TEvent* held = new TEvent(false, false, "frame_event");
    (void)held;
}

void Require(bool ok, const char* what) {
    if (ok) return;
    // Printed before the abort, so the message stands ahead of the crash that a fuzzer reports.
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
}

int32_t RequireOneOf(int32_t result, std::initializer_list<int32_t> allowed, const char* what) {
    Require(std::find(allowed.begin(), allowed.end(), result) != allowed.end(), what);
    return result;
}

int32_t RequireValue(int32_t result) {
    // Values are 16 bits wide, 0 to 65535, and -1 to -3 are the failures.
    Require(result >= -3 && result <= 0xFFFF, "Read_Value result");
    return result;
}

// Checks a result of Open_Device against the Opened flag; was_opened is the flag from before the
// call. After -1 it must be unchanged, after -2 it may have gone from true to false but not the
// other way, and otherwise it is true just for a result above 0. So 0 and -3 must both leave it
// false.
void RequireOpenResult(const TVAZEZ8& drv, int32_t result, bool was_opened) {
    Require(result >= -3 && result <= 255, "Open_Device result");
    if (result == -1)
        Require(drv.Opened == was_opened, "Opened after Open_Device -1");
    else if (result == -2) // the device open before may have been closed, nothing opened
        Require(!drv.Opened || was_opened, "Opened after Open_Device -2");
    else
        Require(drv.Opened == (result > 0), "Opened after Open_Device");
}

// Reads into a buffer filled with a guard byte and checks that everything from count on is
// untouched, after a failed read too. The largest count is 255 of 272 bytes, so at least 17 guard
// bytes remain. A successful read must return the full count; a shorter one breaks the promise.
int32_t ReadEeprom(TVAZEZ8& drv, uint8_t address, uint8_t count) {
    constexpr uint8_t kGuard = 0xA5;
    uint8_t buffer[256 + 16];
    std::memset(buffer, kGuard, sizeof buffer);
    const int32_t r = drv.Read_Eeprom(address, count, buffer);
    Require(r == count || r == -1 || r == -2 || r == -3, "Read_Eeprom result");
    for (size_t i = count; i < sizeof buffer; ++i)
        Require(buffer[i] == kGuard, "Read_Eeprom wrote past the bytes asked for");
    return r;
}

void NoteDriver(const TVAZEZ8& drv, Outcome& out) {
    out.board_type = drv.BoardType;
    out.matrix_dim1 = drv.MatrixDim1;
    out.matrix_dim2 = drv.MatrixDim2;
    out.option_flags = 0;
    // Flag i becomes bit i: flags 0 and 2 give 05. The byte has room for eight flags.
    for (size_t i = 0; i < drv.OptionFlags.size(); ++i)
        if (drv.OptionFlags[i]) out.option_flags |= uint8_t(1u << i);
}

namespace {

std::string Join(const std::vector<int32_t>& values) {
    std::string out;
    for (int32_t v : values) out += (out.empty() ? "" : " ") + std::to_string(v);
    return out;
}

} // namespace

std::string FramesHex(const std::vector<std::vector<uint8_t>>& frames) {
    std::string out;
    for (const auto& frame : frames) {
        if (!out.empty()) out += ' ';
        for (uint8_t b : frame) {
            char hex[3];
            // Two digits and the closing NUL fill the three characters.
            std::snprintf(hex, sizeof hex, "%02X", b);
            out += hex;
        }
    }
    return out;
}

// Reports the first difference only, in the order results, frames, fields. connection_filled is
// not compared, so runs that differ in that alone count as equal.
std::string OutcomeDifference(const Outcome& a, const Outcome& b) {
    if (a.results != b.results) return "results " + Join(a.results) + " | " + Join(b.results);
    if (a.frames != b.frames) return "frames " + FramesHex(a.frames) + " | " + FramesHex(b.frames);
    if (a.board_type != b.board_type || a.matrix_dim1 != b.matrix_dim1 ||
        a.matrix_dim2 != b.matrix_dim2 || a.option_flags != b.option_flags)
        return "fields " + Join({a.board_type, a.matrix_dim1, a.matrix_dim2, a.option_flags}) +
               " | " + Join({b.board_type, b.matrix_dim1, b.matrix_dim2, b.option_flags});
    return {};
}

std::string OpLine(const char* name, uint8_t a, uint8_t b) {
    return std::string("== ") + name + " " + std::to_string(a) + " " + std::to_string(b);
}

bool RunClock::SkipWait(uint64_t until_ms) {
    // Any thread but the owner gets false before the virtual clock is asked, so a worker's waits
    // do not move the script's time.
    return std::this_thread::get_id() == owner_ && VirtualClock::SkipWait(until_ms);
}

RunScope::RunScope(bool listen, const TraceSink& watch)
    : hooks_(platform::UiHooks{}), threads_(TThread::Count()) {
    TraceSink sink;
    if (listen || watch) {
        // Holds watch by reference, so the caller's sink must outlive this scope. The line is
        // shown before it is checked, so a bad one is still seen before the process stops.
        sink = [&watch](std::string_view line) {
            if (watch) watch(line);
            Require(line.find('\n') == std::string_view::npos &&
                        line.find('\0') == std::string_view::npos,
                    "a trace line holds a line feed or a NUL");
        };
    }
    // With neither listen nor watch the sink is empty, which replaces the earlier one for the
    // length of the run.
    previous_ = SetTraceSink(std::move(sink));
}

void RunScope::AwaitThreads() {
    // Bodies let go of end at their next safe point and free their objects themselves.
    Require(TThread::WaitCount(threads_, 10000), "a thread object outlived its run");
}

RunScope::~RunScope() {
    // Waits first, so that a thread still ending does not trace into the sink restored below. It
    // also covers a run that did not wait by itself.
    AwaitThreads();
    SetTraceSink(std::move(previous_));
}

} // namespace fuzz
