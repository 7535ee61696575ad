// The native "Update firmware" window on simulated converters: clicks through BM_CLICK,
// the memo read back with GetWindowTextW. Needs a display (under wine: Xvfb).
#include "app/win32/window.h"
#include "app/win32/window_process.h"

#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/wait.h"
#include "sim/board.h"
#include "tests/support/sim_rig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using app::Win32Window;

const char kInitText[] = "Firmware 1.31\r\n"
                         "\r\n"
                         "device Type 00000009\r\n"
                         "device Id 04036015\r\n"
                         "description R62 FT-X\r\n"
                         "s/n R62SIM01\r\n"
                         "driver version 135720";

// A shown window on a simulated board, whose message pump is the window's; no driver
// object is left behind for the next test.
struct WindowTest : ::testing::Test {
    SimRig rig{[this] { window.Pump(); }};
    Win32Window window;
    std::shared_ptr<sim::Converter> converter;
    std::shared_ptr<sim::Board> board;

    void SetUp() override {
        std::string why;
        ASSERT_TRUE(window.Create(why)) << why;
        window.Show();
        converter = rig.AddConverter(9);
        board = sim::MakeR62Board(0x011F);
        converter->peer = board;
    }
    ~WindowTest() override {
        rig.on_pump = nullptr;
        if (TVAZEZ8* d = BoardDriver.exchange(nullptr)) {
            if (d->Opened) d->Close_Device();
            delete d;
        }
    }

    HWND Item(Win32Window::Control id) const { return window.Item(id); }
    void Click(Win32Window::Control id) { ::SendMessageW(Item(id), BM_CLICK, 0, 0); }
    // Runs the messages until the window is gone, sleeping in the wait for them.
    void PumpUntilClosed() {
        while (::IsWindow(window.Handle())) {
            ::MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            window.Pump();
        }
    }
    bool Visible(Win32Window::Control id) const { return ::IsWindowVisible(Item(id)); }
};

TEST_F(WindowTest, LayoutBeforeInit) {
    wchar_t caption[64] = {};
    ::GetWindowTextW(window.Handle(), caption, 64);
    EXPECT_EQ(std::wstring(caption), L"Update firmware");
    RECT client;
    ::GetClientRect(window.Handle(), &client);
    EXPECT_EQ(client.right, 583);
    EXPECT_EQ(client.bottom, 263);

    struct Expect {
        Win32Window::Control id;
        const wchar_t* text;
        RECT r; // left, top, width, height in the client area
        bool visible;
    };
    const Expect table[] = {
        {Win32Window::kInit, L"Init", {24, 16, 75, 25}, true},
        {Win32Window::kClose, L"Close", {124, 16, 75, 25}, true},
        {Win32Window::kGroup, L" update Firmware ", {25, 54, 264, 193}, false},
        {Win32Window::kBoot, L"-> Boot", {44, 122, 54, 25}, false},
        {Win32Window::kMemo, L"Memo1", {312, 59, 241, 182}, true},
    };
    const auto gui_font = reinterpret_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    for (const Expect& e : table) {
        SCOPED_TRACE(e.id);
        HWND h = Item(e.id);
        ASSERT_NE(h, nullptr);
        wchar_t text[64] = {};
        ::GetWindowTextW(h, text, 64);
        EXPECT_EQ(std::wstring(text), e.text);
        RECT r;
        ::GetWindowRect(h, &r);
        ::MapWindowPoints(HWND_DESKTOP, window.Handle(), reinterpret_cast<POINT*>(&r), 2);
        EXPECT_EQ(r.left, e.r.left);
        EXPECT_EQ(r.top, e.r.top);
        EXPECT_EQ(r.right - r.left, e.r.right);
        EXPECT_EQ(r.bottom - r.top, e.r.bottom);
        EXPECT_EQ(bool(::IsWindowVisible(h)), e.visible);
        EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(h, WM_GETFONT, 0, 0)), gui_font);
    }
    const LONG_PTR memo = ::GetWindowLongPtrW(Item(Win32Window::kMemo), GWL_STYLE);
    EXPECT_TRUE(memo & ES_READONLY);
    EXPECT_TRUE(memo & WS_VSCROLL);
    EXPECT_TRUE(memo & ES_MULTILINE);
}

TEST_F(WindowTest, InitThenBoot) {
    Click(Win32Window::kInit);
    EXPECT_EQ(window.MemoText(), kInitText);
    EXPECT_TRUE(Visible(Win32Window::kGroup));
    EXPECT_TRUE(Visible(Win32Window::kBoot));
    EXPECT_TRUE(rig.messages.empty());

    Click(Win32Window::kBoot);
    EXPECT_EQ(window.MemoText(), std::string(kInitText) + "\r\nR62 in Upload mode");
    EXPECT_EQ(window.Logic().LastUpload(), 1);
}

TEST_F(WindowTest, NoBoardBoxAndHiddenGroup) {
    converter->unplugged = true;
    Click(Win32Window::kInit);
    EXPECT_EQ(rig.messages, std::vector<std::string>{
                                "No device found\n\rUnplug and plug the device before retry"});
    EXPECT_EQ(window.MemoText(), "");
    EXPECT_FALSE(Visible(Win32Window::kBoot));
}

TEST_F(WindowTest, BusyWhileAnOperationRuns) {
    ::SetFocus(Item(Win32Window::kBoot));
    Click(Win32Window::kInit);
    ::SetFocus(Item(Win32Window::kBoot));
    int pumps = 0;
    rig.on_pump = [&] {
        ++pumps;
        for (auto id : {Win32Window::kInit, Win32Window::kBoot, Win32Window::kClose})
            EXPECT_FALSE(::IsWindowEnabled(Item(id))) << id;
        EXPECT_EQ(::GetFocus(), window.Handle());
        EXPECT_EQ(::GetCursor(), ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32514))); // IDC_WAIT
    };
    Click(Win32Window::kBoot);
    rig.on_pump = nullptr;
    EXPECT_GT(pumps, 0);
    for (auto id : {Win32Window::kInit, Win32Window::kBoot, Win32Window::kClose})
        EXPECT_TRUE(::IsWindowEnabled(Item(id))) << id;
    EXPECT_EQ(::GetFocus(), Item(Win32Window::kBoot));
}

TEST_F(WindowTest, TypedKeysLeaveTheMemo) {
    Click(Win32Window::kInit);
    HWND memo = Item(Win32Window::kMemo);
    ::SetFocus(memo);
    ::OpenClipboard(window.Handle());
    ::EmptyClipboard();
    HGLOBAL pasted = ::GlobalAlloc(GMEM_MOVEABLE, 8 * sizeof(wchar_t));
    wcscpy(static_cast<wchar_t*>(::GlobalLock(pasted)), L"pasted");
    ::GlobalUnlock(pasted);
    ::SetClipboardData(CF_UNICODETEXT, pasted);
    ::CloseClipboard();

    const struct {
        UINT msg;
        WPARAM wp;
    } keys[] = {{WM_CHAR, 'x'}, {WM_CHAR, '\r'}, {WM_CHAR, '\b'}, {WM_KEYDOWN, VK_DELETE},
                {WM_PASTE, 0},  {WM_CUT, 0},     {WM_CLEAR, 0}};
    for (const auto& k : keys) {
        ::SendMessageW(memo, EM_SETSEL, 0, 4);
        ::SendMessageW(memo, k.msg, k.wp, 0);
        EXPECT_EQ(window.MemoText(), kInitText) << "message " << k.msg << " " << k.wp;
    }
    // Tab moves on to the next control, as elsewhere in the window.
    MSG tab = {memo, WM_KEYDOWN, VK_TAB, 0, 0, {}};
    EXPECT_TRUE(::IsDialogMessageW(window.Handle(), &tab));
    EXPECT_EQ(::GetFocus(), Item(Win32Window::kClose));
}

TEST_F(WindowTest, NewestLineInView) {
    Click(Win32Window::kInit);
    for (int i = 0; i < 20; ++i) Click(Win32Window::kBoot);
    HWND memo = Item(Win32Window::kMemo);
    const auto lines = ::SendMessageW(memo, EM_GETLINECOUNT, 0, 0);
    EXPECT_EQ(lines, 27);
    // The last line's top is inside the memo's client area.
    const LRESULT last =
        ::SendMessageW(memo, EM_POSFROMCHAR, ::SendMessageW(memo, EM_LINEINDEX, lines - 1, 0), 0);
    RECT client;
    ::GetClientRect(memo, &client);
    EXPECT_GT(::SendMessageW(memo, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
    EXPECT_GE(short(HIWORD(last)), 0);
    EXPECT_LT(short(HIWORD(last)), client.bottom);
}

TEST_F(WindowTest, CloseClosesTheBoard) {
    Click(Win32Window::kInit);
    const size_t closes = converter->CountCalls(sim::Call::Close);
    ::SendMessageW(window.Handle(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(::IsWindow(window.Handle()));
    EXPECT_EQ(BoardDriver.load(), nullptr);
    EXPECT_EQ(converter->CountCalls(sim::Call::Close), closes + 1);
    EXPECT_FALSE(converter->open);
}

TEST_F(WindowTest, CloseDuringBootWaitsForIt) {
    Click(Win32Window::kInit);
    TVAZEZ8* driver = BoardDriver.load();
    HWND hwnd = window.Handle();
    // A close asked for during "-> Boot" waits for it; one asked for while the close
    // itself waits on the board is that same close.
    bool booting = true;
    int close_pumps = 0;
    rig.on_pump = [&] {
        ::SendMessageW(hwnd, WM_CLOSE, 0, 0);
        if (booting) {
            EXPECT_TRUE(window.Logic().ClosePending());
            EXPECT_EQ(BoardDriver.load(), driver);
        } else {
            ++close_pumps;
            EXPECT_FALSE(window.Logic().ClosePending());
            EXPECT_FALSE(::IsWindowVisible(hwnd));
        }
    };
    Click(Win32Window::kBoot);
    booting = false;
    EXPECT_EQ(window.MemoText(), std::string(kInitText) + "\r\nR62 in Upload mode");
    ASSERT_TRUE(::IsWindow(hwnd));
    // The close that waited is on its way.
    MSG msg;
    ASSERT_TRUE(::PeekMessageW(&msg, hwnd, WM_CLOSE, WM_CLOSE, PM_NOREMOVE));
    EXPECT_EQ(BoardDriver.load(), driver);
    const size_t closes = converter->CountCalls(sim::Call::Close);

    PumpUntilClosed();
    EXPECT_EQ(BoardDriver.load(), nullptr);
    EXPECT_GT(close_pumps, 0);
    EXPECT_EQ(converter->CountCalls(sim::Call::Close), closes + 1);
}

TEST_F(WindowTest, CloseButtonKeepsTheWindow) {
    Click(Win32Window::kInit);
    Click(Win32Window::kClose);
    EXPECT_FALSE(converter->open);
    EXPECT_TRUE(::IsWindowVisible(window.Handle()));
    Click(Win32Window::kInit);
    EXPECT_TRUE(converter->open);
}

TEST(WindowBoxText, LineBreaks) {
    const struct {
        const char* in;
        const wchar_t* out;
    } table[] = {
        {"No device found\n\rUnplug", L"No device found\r\nUnplug"},
        {"a\r\nb", L"a\r\nb"},
        {"a\nb", L"a\r\nb"},
        {"a\rb", L"a\r\nb"},
        {"a\n\nb", L"a\r\n\r\nb"},
        {"a\n\r\nb", L"a\r\n\r\nb"},
        {"a\r\n\rb", L"a\r\n\r\nb"},
        {"caf\xc3\xa9\n", L"caf\u00e9\r\n"},
    };
    for (const auto& c : table) EXPECT_EQ(app::BoxText(c.in), c.out) << c.in;
}

// The window's own hooks: its wait ends on a wake from another thread and on input for
// the window; a box asked for on another thread is shown on the window's, with the
// window as its owner.
struct WindowHooksTest : ::testing::Test {
    Win32Window window;
    platform::UiHooks hooks;
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(window.Create(why)) << why;
        window.Show();
        hooks = window.Hooks();
    }
};

TEST_F(WindowHooksTest, WaitEndsOnWakeAndInput) {
    // On a thread with no window of its own, only the wake ends the wait; one that comes
    // before the wait ends the next one. A wait that does not end fails the test by its
    // time-out.
    std::thread([&] {
        hooks.wake();
        hooks.wait(platform::kWaitForever);
    }).join();
    std::thread waiter([&] { hooks.wait(platform::kWaitForever); });
    hooks.wake();
    waiter.join();

    // On the window's thread, a message for the window ends it too.
    hooks.pump();
    std::thread([&] { ::PostMessageW(window.Handle(), WM_NULL, 0, 0); }).join();
    hooks.wait(platform::kWaitForever);
    MSG msg;
    EXPECT_TRUE(::PeekMessageW(&msg, window.Handle(), WM_NULL, WM_NULL, PM_NOREMOVE));
    hooks.pump();
    EXPECT_FALSE(::PeekMessageW(&msg, window.Handle(), WM_NULL, WM_NULL, PM_NOREMOVE));
}

// Records each message box as it is activated, and presses its OK.
HHOOK box_hook = nullptr;
struct SeenBox {
    std::wstring caption, text;
    HWND owner;
};
std::vector<SeenBox> boxes;

LRESULT CALLBACK OnBox(int code, WPARAM wp, LPARAM lp) {
    HWND box = reinterpret_cast<HWND>(wp);
    wchar_t name[16] = {};
    // Boxes only: the owner is activated again when the box closes.
    if (code == HCBT_ACTIVATE && ::GetClassNameW(box, name, 16) &&
        std::wstring(name) == L"#32770") {
        wchar_t caption[64] = {}, text[256] = {};
        ::GetWindowTextW(box, caption, 64);
        ::GetDlgItemTextW(box, 0xFFFF, text, 256);
        boxes.push_back({caption, text, ::GetWindow(box, GW_OWNER)});
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
    return ::CallNextHookEx(box_hook, code, wp, lp);
}

TEST_F(WindowHooksTest, BoxFromAnotherThread) {
    boxes.clear();
    box_hook = ::SetWindowsHookExW(WH_CBT, OnBox, nullptr, ::GetCurrentThreadId());
    ASSERT_NE(box_hook, nullptr);
    std::thread other([&] { hooks.error_box("FT_Close - Device not found...\n\rsecond"); });
    other.join();
    EXPECT_TRUE(boxes.empty());
    while (boxes.empty()) {
        hooks.wait(platform::kWaitForever);
        hooks.pump();
    }
    ::UnhookWindowsHookEx(box_hook);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, L"r62-update");
    EXPECT_EQ(boxes[0].text, L"FT_Close - Device not found...\r\nsecond");
    EXPECT_EQ(boxes[0].owner, window.Handle());
}

} // namespace

namespace {

// The box of a process, once it shows one; null when there is none.
HWND BoxOf(DWORD process) {
    struct Look {
        DWORD process;
        HWND box;
    } look{process, nullptr};
    ::EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
            auto* l = reinterpret_cast<Look*>(lp);
            DWORD pid = 0;
            ::GetWindowThreadProcessId(w, &pid);
            wchar_t name[16] = {};
            if (pid == l->process && ::GetClassNameW(w, name, 16) &&
                std::wstring(name) == L"#32770") {
                l->box = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&look));
    return look.box;
}

} // namespace

// Started from the Start menu, the window's program has no standard error: a run that
// fails before the window shows says why in a box.
TEST(WindowProgram, ErrorsWithoutStandardErrorComeInABox) {
    std::wstring program(MAX_PATH, L'\0');
    program.resize(::GetModuleFileNameW(nullptr, program.data(), MAX_PATH));
    program.erase(program.find_last_of(L"\\/") + 1);
    program += L"..\\app\\r62-update-window.exe";
    std::wstring line = L"\"" + program + L"\" --backend=bogus";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES; // and none of them
    PROCESS_INFORMATION child = {};
    ASSERT_TRUE(::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &child));
    // Idle is the box's wait for the user; a run that ends without one fails below.
    ::WaitForInputIdle(child.hProcess, 60000);
    HWND box = BoxOf(child.dwProcessId);
    wchar_t caption[64] = {}, text[256] = {};
    if (box) {
        ::GetWindowTextW(box, caption, 64);
        ::GetDlgItemTextW(box, 0xFFFF, text, 256);
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
    ::WaitForSingleObject(child.hProcess, 60000);
    DWORD code = 0;
    ::GetExitCodeProcess(child.hProcess, &code);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(std::wstring(caption), L"r62-update");
    EXPECT_EQ(std::wstring(text).rfind(L"r62-update: unknown backend \"bogus\"", 0), 0u) << text;
    EXPECT_EQ(code, 1u);
}

namespace {

// A window of the process with the given caption, or null.
HWND TopWindowOf(DWORD process, const wchar_t* caption) {
    struct Look {
        DWORD process;
        const wchar_t* caption;
        HWND found = nullptr;
    } look{process, caption};
    ::EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* l = reinterpret_cast<Look*>(p);
            DWORD pid = 0;
            ::GetWindowThreadProcessId(w, &pid);
            wchar_t text[64] = {};
            ::GetWindowTextW(w, text, 64);
            if (pid != l->process || std::wstring(text) != l->caption) return TRUE;
            l->found = w;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&look));
    return look.found;
}

} // namespace

// Ctrl+C in the console that started the window: the window closes as by its close box,
// and the board is closed before the program ends.
TEST(WindowProgram, AConsoleEventClosesTheWindowAndTheBoard) {
    std::wstring dir(MAX_PATH, L'\0');
    dir.resize(::GetModuleFileNameW(nullptr, dir.data(), MAX_PATH));
    dir.erase(dir.find_last_of(L"\\/") + 1);
    const std::wstring program = dir + L"..\\app\\r62-update-window.exe";
    const std::wstring trace =
        dir + L"r62-console-event-" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE err = ::CreateFileW(trace.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    std::wstring line = L"\"" + program + L"\" --simulate --trace";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = err;
    PROCESS_INFORMATION child = {};
    const bool started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                          nullptr, nullptr, &startup, &child);
    ::CloseHandle(err);
    ASSERT_TRUE(started);
    ::WaitForInputIdle(child.hProcess, 60000);
    HWND window = TopWindowOf(child.dwProcessId, L"Update firmware");
    HWND init = window ? ::FindWindowExW(window, nullptr, L"Button", L"Init") : nullptr;
    // Init runs within the click; the board is open when SendMessage returns.
    if (init) ::SendMessageW(init, BM_CLICK, 0, 0);
    const bool ended_by_itself = app::CloseWindowProcess(child.hProcess, child.dwProcessId, 60000);
    DWORD code = 0;
    ::GetExitCodeProcess(child.hProcess, &code);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    std::string text;
    if (FILE* f = ::_wfopen(trace.c_str(), L"rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
    }
    ::DeleteFileW(trace.c_str());
    ASSERT_NE(window, nullptr);
    ASSERT_NE(init, nullptr);
    EXPECT_TRUE(ended_by_itself);
    EXPECT_EQ(code, 0u);
    const size_t identified = text.find("Fpga 2.3 - Firmware 1.31");
    EXPECT_NE(identified, std::string::npos) << text;
    EXPECT_NE(text.find("Stop_acquisition", identified), std::string::npos) << text;
}
