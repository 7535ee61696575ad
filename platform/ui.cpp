/*
 * Holds one process-wide set of toolkit hooks and a list of pump sources, and ties them to the
 * thread that last installed hooks. ProcessMessages does the pending work on that thread;
 * WaitForEvents sleeps until there may be more, through the window's wait, the sources' handles or
 * the plain epoch wait. Callers take the epoch before they look for work and pass it as `seen`, so
 * a notification in between ends the wait at once.
 */
#include "platform/ui.h"

#include "platform/clock.h"
#include "platform/wait.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {
// Guards hooks, ui_thread, pump_sources and next_source_id. Hooks and sources are copied under it
// and called after it is released, so they may call back into these functions.
std::mutex hooks_mutex;
UiHooks hooks;
std::thread::id ui_thread = std::this_thread::get_id();
struct PumpSource {
    int id;
    std::function<void()> run;
    WaitHandle handle;
};
std::vector<PumpSource> pump_sources;
int next_source_id = 1;
// The window's wake hook, kept apart so that WakeWindow copies nothing.
std::mutex wake_mutex;
std::function<void()> wake_hook;
// With handles to watch as well, the window's wait is cut into slices this long.
constexpr uint32_t kWindowSliceMs = 1;
} // namespace

int AddPumpSource(std::function<void()> source, WaitHandle handle) {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    pump_sources.push_back({next_source_id, std::move(source), handle});
    return next_source_id++;
}

// A source removed while ProcessMessages goes through its copies still runs in that pass.
void RemovePumpSource(int id) {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    std::erase_if(pump_sources, [id](const PumpSource& s) { return s.id == id; });
}

std::vector<WaitHandle> PumpSourceHandles() {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    std::vector<WaitHandle> handles;
    for (const PumpSource& s : pump_sources)
        if (s.handle.Valid()) handles.push_back(s.handle);
    return handles;
}

void InstallUiHooks(UiHooks new_hooks) {
    // Every NotifyWaiters ends the window's wait too; registered once, while no lock of
    // ours is held.
    [[maybe_unused]] static const int window_wake = AddWakeHook([] { WakeWindow(); });
    {
        // Copied before new_hooks is moved from below. Taking wake_mutex also waits for a wake
        // call under way, so the old hook is no longer running after the swap.
        std::lock_guard<std::mutex> lock(wake_mutex);
        wake_hook = new_hooks.wake;
    }
    std::lock_guard<std::mutex> lock(hooks_mutex);
    hooks = std::move(new_hooks);
    ui_thread = std::this_thread::get_id();
}

UiHooks CurrentUiHooks() {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    return hooks;
}

void ProcessMessages() {
    std::function<void()> pump;
    std::vector<std::function<void()>> sources;
    {
        std::lock_guard<std::mutex> lock(hooks_mutex);
        if (std::this_thread::get_id() == ui_thread) {
            pump = hooks.pump;
            sources.reserve(pump_sources.size());
            for (auto& s : pump_sources) sources.push_back(s.run);
        }
    }
    for (auto& s : sources) s();
    if (pump) pump();
    CurrentClock().OnPump();
}

bool CanWaitForWindow() {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    return std::this_thread::get_id() == ui_thread && hooks.wait;
}

void WaitForWindow(uint64_t seen, uint32_t ms) {
    if (WaitEpoch() != seen) return;
    Clock& clock = CurrentClock();
    // kWaitForever has to become kNever: added as a number it would be a deadline about 49.7 days
    // ahead.
    if (clock.SkipWait(ms == kWaitForever ? Clock::kNever : clock.NowMs() + ms)) return;
    std::function<void(uint32_t)> wait;
    {
        std::lock_guard<std::mutex> lock(hooks_mutex);
        if (std::this_thread::get_id() == ui_thread) wait = hooks.wait;
    }
    if (wait)
        wait(ms);
    else
        WaitFor(seen, ms);
}

void WakeWindow() {
    std::lock_guard<std::mutex> lock(wake_mutex);
    // Runs with wake_mutex held, so the hook must not call WakeWindow or InstallUiHooks.
    if (wake_hook) wake_hook();
}

void WaitForEvents(uint64_t seen, uint32_t ms) {
    std::vector<HandleWait> handles;
    bool window = false;
    {
        std::lock_guard<std::mutex> lock(hooks_mutex);
        if (std::this_thread::get_id() == ui_thread) {
            window = static_cast<bool>(hooks.wait);
            for (const PumpSource& s : pump_sources)
                if (s.handle.Valid()) handles.push_back({s.handle});
        }
    }
    // With handles present, even a wait of 500 ms asks the window for 1 ms only, so the caller has
    // to loop.
    if (window) {
        // The window's wait does not watch the handles: look at them every slice.
        WaitForWindow(seen, handles.empty() ? ms : std::min(ms, kWindowSliceMs));
        return;
    }
    if (handles.empty()) {
        WaitFor(seen, ms);
        return;
    }
    // WaitForHandles is not given the epoch, so a notification that came since `seen` is caught
    // here.
    if (WaitEpoch() != seen) return;
    Clock& clock = CurrentClock();
    if (clock.SkipWait(ms == kWaitForever ? Clock::kNever : clock.NowMs() + ms)) return;
    // A signal that cuts the wait short ends it early; the caller looks again.
    WaitForHandles(handles, ms);
}

void ShowMessage(const std::string& text) {
    auto h = CurrentUiHooks();
    if (h.message_box) h.message_box(text);
}

void ShowErrorBox(const std::string& text) {
    auto h = CurrentUiHooks();
    if (h.error_box) h.error_box(text);
}

char DecimalSeparator() {
    auto h = CurrentUiHooks();
    return h.decimal_separator ? h.decimal_separator() : '.';
}

std::string FormatLocaleFloat(const char* format, double value) {
    char text[64];
    int n = std::snprintf(text, sizeof text, format, value);
    // snprintf returns the length it wanted, not what fitted: 70 is cut to the 63 characters
    // stored, and a negative result gives an empty string.
    std::string out(text, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
    // snprintf follows the C locale, which the program never changes: its point is ours to swap.
    char sep = DecimalSeparator();
    for (char& c : out)
        if (c == '.') c = sep;
    return out;
}

ScopedUiHooks::ScopedUiHooks(UiHooks new_hooks) : previous_(CurrentUiHooks()) {
    InstallUiHooks(std::move(new_hooks));
}

// Scopes must end in reverse order of their start, on the thread that is to own the messages,
// because InstallUiHooks makes the calling thread the UI thread.
ScopedUiHooks::~ScopedUiHooks() {
    InstallUiHooks(std::move(previous_));
}

} // namespace platform
