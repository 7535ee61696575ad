#include "app/win32/window.h"

#include "app/program.h"
#include "app/console_view.h"
#include "app/win32/arguments.h"
#include "app/win32/resource.h"
#include "app/win32/standard_stream.h"
#include "platform/wait_handle.h"
#include "platform/win32/wait_input.h"

namespace app {

namespace {

const wchar_t kClassName[] = L"R62UpdateWindow";
// Boxes asked for on other threads are waiting.
constexpr UINT kShowBoxes = WM_APP + 1;

// The designed client area and the outer corner's place.
constexpr int kLeft = 387, kTop = 291, kWidth = 583, kHeight = 263;
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

// A system cursor or icon by its number (IDC_*, IDI_*, which name it the ANSI way).
const wchar_t* SystemResource(const char* id) {
    return MAKEINTRESOURCEW(reinterpret_cast<ULONG_PTR>(id));
}

HCURSOR WaitCursor() {
    return ::LoadCursorW(nullptr, SystemResource(IDC_WAIT));
}

} // namespace

std::wstring BoxText(const std::string& text) {
    const std::wstring in = Utf16(text);
    std::wstring out;
    out.reserve(in.size() + 8);
    for (size_t i = 0; i < in.size(); ++i) {
        const wchar_t c = in[i];
        if (c != L'\n' && c != L'\r') {
            out += c;
            continue;
        }
        out += L"\r\n";
        // The other half of "\r\n" or "\n\r" belongs to this break.
        if (i + 1 < in.size() && (in[i + 1] == L'\n' || in[i + 1] == L'\r') && in[i + 1] != c) ++i;
    }
    return out;
}

Win32Window::Win32Window() = default;

Win32Window::~Win32Window() {
    if (hwnd_) ::DestroyWindow(hwnd_);
    if (wake_) ::CloseHandle(wake_);
}

bool Win32Window::Create(std::string& why) {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    if (!::GetClassInfoExW(instance, kClassName, &wc)) {
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = Proc;
        wc.hInstance = instance;
        wc.hCursor = ::LoadCursorW(nullptr, SystemResource(IDC_ARROW));
        // The program's own icon, at the sizes the title bar and the taskbar ask for.
        wc.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(R62_ICON), IMAGE_ICON,
                                                   ::GetSystemMetrics(SM_CXICON),
                                                   ::GetSystemMetrics(SM_CYICON), 0));
        wc.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(R62_ICON),
                                                     IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                                     ::GetSystemMetrics(SM_CYSMICON), 0));
        if (!wc.hIcon) wc.hIcon = ::LoadIconW(nullptr, SystemResource(IDI_APPLICATION));
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = kClassName;
        ::SetLastError(0);
        if (!::RegisterClassExW(&wc)) {
            why = FailedCall("RegisterClassExW");
            return false;
        }
    }
    ::SetLastError(0);
    wake_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!wake_) {
        why = FailedCall("CreateEventW");
        return false;
    }
    thread_ = ::GetCurrentThreadId();

    // The layout is in pixels at 96 DPI; the programs are DPI-aware (their manifest), so
    // it is scaled to the system's DPI here rather than stretched by the system.
    HDC screen = ::GetDC(nullptr);
    const int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen) ::ReleaseDC(nullptr, screen);
    const auto scale = [dpi](int v) { return ::MulDiv(v, dpi > 0 ? dpi : 96, 96); };
    RECT outer = {0, 0, scale(kWidth), scale(kHeight)};
    ::AdjustWindowRectEx(&outer, kStyle, FALSE, 0);
    ::SetLastError(0);
    hwnd_ = ::CreateWindowExW(0, kClassName, L"Update firmware", kStyle, scale(kLeft), scale(kTop),
                              outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                              instance, this);
    if (!hwnd_) {
        why = FailedCall("CreateWindowExW (the main window)");
        return false;
    }
    post_to_ = hwnd_;

    // Made in tab order, which is the order of the siblings: "-> Boot" before its group
    // box, which is drawn under it.
    struct Child {
        Control id;
        const wchar_t* cls;
        const wchar_t* text;
        DWORD style;
        DWORD ex_style;
        RECT r; // left, top, width, height
    };
    const DWORD button = WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON;
    const Child children[] = {
        {kBoot, L"BUTTON", L"-> Boot", button, 0, {25 + 19, 54 + 68, 54, 25}},
        {kGroup,
         L"BUTTON",
         L" update Firmware ",
         WS_CHILD | BS_GROUPBOX | WS_CLIPSIBLINGS,
         0,
         {25, 54, 264, 193}},
        {kInit, L"BUTTON", L"Init", button | WS_VISIBLE, 0, {24, 16, 75, 25}},
        {kMemo,
         L"EDIT",
         L"Memo1",
         WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY |
             ES_AUTOVSCROLL,
         WS_EX_CLIENTEDGE,
         {312, 59, 241, 182}},
        {kClose, L"BUTTON", L"Close", button | WS_VISIBLE, 0, {124, 16, 75, 25}},
    };
    const auto font = reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT));
    ::SendMessageW(hwnd_, WM_SETFONT, font, FALSE);
    for (const Child& c : children) {
        ::SetLastError(0);
        HWND child = ::CreateWindowExW(c.ex_style, c.cls, c.text, c.style, scale(c.r.left),
                                       scale(c.r.top), scale(c.r.right), scale(c.r.bottom), hwnd_,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)),
                                       instance, nullptr);
        if (!child) {
            why = FailedCall(c.cls == std::wstring_view(L"EDIT") ? "CreateWindowExW (the memo)"
                                                                 : "CreateWindowExW (a button)");
            return false;
        }
        ::SendMessageW(child, WM_SETFONT, font, FALSE);
    }
    HWND memo = Item(kMemo);
    ::SendMessageW(memo, EM_SETLIMITTEXT, 0, 0);
    ::SetWindowLongPtrW(memo, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    memo_proc_ = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(memo, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(MemoProc)));
    return true;
}

void Win32Window::Show() {
    ::ShowWindow(hwnd_, SW_SHOWNORMAL);
    ::UpdateWindow(hwnd_);
    ::SetFocus(Item(kInit));
}

int Win32Window::Run() {
    quit_on_destroy_ = true;
    MSG msg;
    for (;;) {
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) return int(msg.wParam);
        if (got < 0) return kExitSetup;
        if (hwnd_ && ::IsDialogMessageW(hwnd_, &msg)) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

void Win32Window::Pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // For the loop that waits for it.
            ::PostQuitMessage(int(msg.wParam));
            return;
        }
        if (hwnd_ && ::IsDialogMessageW(hwnd_, &msg)) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

void Win32Window::Wait(uint32_t ms) {
    std::vector<platform::HandleWait> waits;
    for (const platform::WaitHandle& h : platform::PumpSourceHandles()) waits.push_back({h});
    waits.push_back({platform::WaitHandle::FromNative(reinterpret_cast<intptr_t>(wake_))});
    platform::WaitForHandlesOrInput(waits, ms);
}

void Win32Window::Wake() {
    ::SetEvent(wake_);
}

platform::UiHooks Win32Window::Hooks() {
    return {
        [this] { Pump(); },
        [this](const std::string& text) { Box(text, 0); },
        [this](const std::string& text) { Box(text, MB_ICONERROR); },
        LocaleDecimalSeparator,
        [this](uint32_t ms) { Wait(ms); },
        [this] { Wake(); },
    };
}

void Win32Window::Box(const std::string& text, UINT icon) {
    if (::GetCurrentThreadId() == thread_) {
        ::MessageBoxW(hwnd_, BoxText(text).c_str(), Utf16(kAppName).c_str(), MB_OK | icon);
        return;
    }
    // Boxes belong to the window's thread; this caller does not wait for the box.
    {
        std::lock_guard<std::mutex> lock(boxes_mutex_);
        boxes_.push_back({text, icon});
    }
    HWND to = post_to_;
    if (to && ::PostMessageW(to, kShowBoxes, 0, 0)) return;
    std::lock_guard<std::mutex> lock(boxes_mutex_);
    boxes_.pop_back();
    HeadlessHooks().error_box(text);
}

void Win32Window::ShowPendingBoxes() {
    std::vector<PendingBox> boxes;
    {
        std::lock_guard<std::mutex> lock(boxes_mutex_);
        boxes.swap(boxes_);
    }
    for (const PendingBox& box : boxes) Box(box.text, box.icon);
}

std::string Win32Window::MemoText() const {
    HWND memo = Item(kMemo);
    std::wstring text(size_t(::GetWindowTextLengthW(memo)) + 1, L'\0');
    text.resize(size_t(::GetWindowTextW(memo, text.data(), int(text.size()))));
    return Utf8(text);
}

void Win32Window::ClearMemo() {
    ::SetWindowTextW(Item(kMemo), L"");
    memo_lines_ = 0;
}

void Win32Window::AddLine(const std::string& line) {
    HWND memo = Item(kMemo);
    const int end = ::GetWindowTextLengthW(memo);
    // An empty first line is a line too: the next one goes below it.
    const std::wstring text = (memo_lines_ > 0 || end > 0 ? L"\r\n" : L"") + Utf16(line);
    ::SendMessageW(memo, EM_SETSEL, WPARAM(end), LPARAM(end));
    ::SendMessageW(memo, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    // The caret follows the new line, which comes into view.
    ::SendMessageW(memo, EM_SCROLLCARET, 0, 0);
    ++memo_lines_;
}

void Win32Window::ShowBootGroup() {
    ::ShowWindow(Item(kGroup), SW_SHOWNA);
    ::ShowWindow(Item(kBoot), SW_SHOWNA);
}

void Win32Window::SetBusy(bool busy) {
    busy_ = busy;
    if (busy) {
        // Keys typed meanwhile go to the window, which drops them.
        saved_focus_ = ::GetFocus();
        ::SetFocus(hwnd_);
    }
    for (Control id : {kInit, kBoot, kClose}) ::EnableWindow(Item(id), !busy);
    if (busy) {
        // Not for a hidden window, such as one that is closing.
        if (::IsWindowVisible(hwnd_)) {
            ::SetCursor(WaitCursor());
            // Shown before the operation's first pause, not at its first message pump.
            ::UpdateWindow(hwnd_);
        }
        return;
    }
    // The cursor of what is under the pointer again.
    POINT at;
    if (::GetCursorPos(&at)) {
        HWND under = ::WindowFromPoint(at);
        if (under && (under == hwnd_ || ::IsChild(hwnd_, under)))
            ::SendMessageW(under, WM_SETCURSOR, WPARAM(under), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    }
    // The focus goes back where it was, a button that was disabled meanwhile included.
    if (saved_focus_ && ::IsWindow(saved_focus_) && ::IsWindowEnabled(saved_focus_) &&
        ::IsWindowVisible(saved_focus_))
        ::SetFocus(saved_focus_);
    saved_focus_ = nullptr;
}

void Win32Window::ShowBox(const std::string& text) {
    platform::ShowMessage(text);
}

void Win32Window::CloseWindow() {
    ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

LRESULT CALLBACK Win32Window::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* self =
            static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self || !self->hwnd_) return ::DefWindowProcW(hwnd, msg, wp, lp);
    return self->Handle(msg, wp, lp);
}

LRESULT Win32Window::Handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_COMMAND:
        if (HIWORD(wp) == BN_CLICKED) {
            switch (LOWORD(wp)) {
            case kInit:
                form_.Init();
                return 0;
            case kBoot:
                form_.Button30(kTagBoot);
                return 0;
            case kClose:
                form_.Button30(kTagClose);
                return 0;
            }
        }
        break;
    case WM_CTLCOLORSTATIC:
        // The memo is read-only for the user only: it keeps an edit's colours.
        if (reinterpret_cast<HWND>(lp) == Item(kMemo)) {
            HDC dc = reinterpret_cast<HDC>(wp);
            ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
            ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
            return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
        }
        break;
    case WM_SETCURSOR:
        if (busy_ && LOWORD(lp) == HTCLIENT) {
            ::SetCursor(WaitCursor());
            return TRUE;
        }
        break;
    case WM_CLOSE:
        if (!form_.RequestClose()) return 0;
        // Off the screen at once: the board's close takes a while, and nothing can stop
        // the close now.
        ::ShowWindow(hwnd_, SW_HIDE);
        form_.Closing();
        ::DestroyWindow(hwnd_);
        return 0;
    case kShowBoxes:
        ShowPendingBoxes();
        return 0;
    case WM_DESTROY:
        post_to_ = nullptr;
        if (quit_on_destroy_) ::PostQuitMessage(kExitOk);
        return 0;
    case WM_NCDESTROY:
        ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        hwnd_ = nullptr;
        return 0;
    }
    return ::DefWindowProcW(hwnd_, msg, wp, lp);
}

LRESULT CALLBACK Win32Window::MemoProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    const LRESULT r = ::CallWindowProcW(self->memo_proc_, hwnd, msg, wp, lp);
    // Tab and Enter move on to the next control, as elsewhere in the window; focus by Tab
    // selects nothing.
    if (msg == WM_GETDLGCODE) return r & ~LRESULT(DLGC_WANTALLKEYS | DLGC_WANTTAB | DLGC_HASSETSEL);
    return r;
}

} // namespace app
