// Windows: the "Update firmware" window as a native view of the form, and the hooks
// through which the lower layers reach it.
#pragma once

#include "app/form.h"
#include "platform/ui.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace app {

// A box text for Win32: a carriage return next to a line feed is part of that line
// break ("\n\r" and "\r\n" are one break each, taken from the left), and every break is
// "\r\n", as the edit control and MessageBoxW draw it.
std::wstring BoxText(const std::string& text);

class Win32Window : private FormView {
  public:
    // The controls' ids.
    enum Control { kInit = 101, kBoot = 102, kClose = 103, kMemo = 104, kGroup = 105 };

    Win32Window();
    ~Win32Window() override;
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Makes the window, hidden. False, with the system's reason in `why`, when it cannot.
    bool Create(std::string& why);
    void Show();
    // Runs the messages until the window is gone; returns the exit code.
    int Run();

    HWND Handle() const { return hwnd_; }
    HWND Item(Control id) const { return ::GetDlgItem(hwnd_, id); }
    Form& Logic() { return form_; }
    // The memo's text, UTF-8, its line breaks "\r\n".
    std::string MemoText() const;
    // Hooks for the window: its message pump, a wait on the window's input, the pump
    // sources' handles and the wake signal, boxes owned by the window, the user's decimal
    // separator. A box asked for on another thread is shown on the window's thread.
    platform::UiHooks Hooks();
    // Handles the window's pending messages once.
    void Pump();

  private:
    // FormView.
    void ClearMemo() override;
    void AddLine(const std::string& line) override;
    void ShowBootGroup() override;
    void SetBusy(bool busy) override;
    void ShowBox(const std::string& text) override;
    void CloseWindow() override;

    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK MemoProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
    void Wait(uint32_t ms);
    void Wake();
    // A box on the window's thread; asked for on another, it is shown there later.
    void Box(const std::string& text, UINT icon);
    void ShowPendingBoxes();

    HWND hwnd_ = nullptr;
    std::atomic<HWND> post_to_{nullptr}; // the window, for other threads
    WNDPROC memo_proc_ = nullptr;
    HANDLE wake_ = nullptr; // auto-reset: a wake before the wait ends the next one
    DWORD thread_ = 0;
    Form form_{*this};
    HWND saved_focus_ = nullptr;
    bool busy_ = false;
    bool quit_on_destroy_ = false; // set by Run
    int memo_lines_ = 0;           // lines added since the memo was last cleared
    // Error boxes asked for on other threads, shown on the window's.
    std::mutex boxes_mutex_;
    struct PendingBox {
        std::string text;
        UINT icon;
    };
    std::vector<PendingBox> boxes_;
};

} // namespace app
