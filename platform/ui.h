// Hooks through which the lower layers reach the toolkit: message pump, message
// boxes and the user's decimal separator. The window installs the real ones.
#pragma once

#include <functional>
#include <string>

namespace platform {

struct UiHooks {
    std::function<void()> pump;                               // handle pending messages once
    std::function<void(const std::string&)> message_box;      // simple modal message box
    std::function<void(const std::string&)> error_box;        // modal error box, error icon
    std::function<char()> decimal_separator;                  // '.' or ','
};

// Installs the hooks; the calling thread becomes the one whose messages the pump handles.
void InstallUiHooks(UiHooks hooks);
UiHooks CurrentUiHooks();

// Extra work for the message pump, such as a socket's receive handler. Runs on the
// thread that installed the hooks, at every ProcessMessages. Returns an id for removal.
int AddPumpSource(std::function<void()> source);
void RemovePumpSource(int id);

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
