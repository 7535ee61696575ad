#include "platform/ui.h"

#include "platform/clock.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {
std::mutex hooks_mutex;
UiHooks hooks;
std::thread::id ui_thread = std::this_thread::get_id();
std::vector<std::pair<int, std::function<void()>>> pump_sources;
int next_source_id = 1;
} // namespace

int AddPumpSource(std::function<void()> source) {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    pump_sources.emplace_back(next_source_id, std::move(source));
    return next_source_id++;
}

void RemovePumpSource(int id) {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    std::erase_if(pump_sources, [id](const auto& s) { return s.first == id; });
}

void InstallUiHooks(UiHooks new_hooks) {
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
            for (auto& s : pump_sources) sources.push_back(s.second);
        }
    }
    for (auto& s : sources) s();
    if (pump) pump();
    CurrentClock().OnPump();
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

ScopedUiHooks::~ScopedUiHooks() { InstallUiHooks(std::move(previous_)); }

} // namespace platform
