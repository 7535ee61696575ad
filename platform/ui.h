// Hooks through which the lower layers reach the toolkit: message pump, message
// boxes and the user's decimal separator. The window installs the real ones.
#pragma once

#include "platform/wait_handle.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct UiHooks {
    std::function<void()> pump;                          // handle pending messages once
    std::function<void(const std::string&)> message_box; // simple modal message box
    std::function<void(const std::string&)> error_box;   // modal error box, error icon
    std::function<char()> decimal_separator;             // '.' or ','
    // Optional: block until the window has an event to handle, `wake` is called (from
    // any thread), or ms pass. A wake that comes before the wait ends the next one.
    std::function<void(uint32_t ms)> wait;
    std::function<void()> wake;
};

// Installs the hooks; the calling thread becomes the one whose messages the pump handles.
void InstallUiHooks(UiHooks hooks);
UiHooks CurrentUiHooks();

// Extra work for the message pump, such as a socket's receive handler. Runs on the
// thread that installed the hooks, at every ProcessMessages. A source whose input comes
// on a system object names its handle, so that WaitForEvents wakes when it becomes
// readable. Returns an id for removal.
int AddPumpSource(std::function<void()> source, WaitHandle handle = {});
void RemovePumpSource(int id);
// The handles the pump sources named, for a window's wait that watches them as well.
std::vector<WaitHandle> PumpSourceHandles();

// True on the thread that installed the hooks when they can wait for window events.
bool CanWaitForWindow();
// On that thread: blocks until the window has an event, WakeWindow is called, the
// wait epoch differs from `seen` (see platform/wait.h), or ms pass.
void WaitForWindow(uint64_t seen, uint32_t ms);
// Ends the window's current or next wait. Safe from any thread.
void WakeWindow();
// Blocks until there is something for the message pump to do (a window event, input
// on a pump source's handle), the wait epoch differs from `seen`, or ms pass.
void WaitForEvents(uint64_t seen, uint32_t ms);

// Handles pending messages once. On any other thread than the one that installed
// the hooks it handles none (that thread has no messages of its own).
void ProcessMessages();
void ShowMessage(const std::string& text);
void ShowErrorBox(const std::string& text);
char DecimalSeparator();

// printf-style formatting of one floating-point number, with the user's decimal separator.
std::string FormatLocaleFloat(const char* format, double value);

// Installs hooks for its lifetime and restores the previous ones after.
class ScopedUiHooks {
  public:
    explicit ScopedUiHooks(UiHooks hooks);
    ~ScopedUiHooks();
    ScopedUiHooks(const ScopedUiHooks&) = delete;
    ScopedUiHooks& operator=(const ScopedUiHooks&) = delete;

  private:
    UiHooks previous_;
};

} // namespace platform
