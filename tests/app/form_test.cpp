// The window's logic without a toolkit, through a view that records what it is asked.
#include "app/command_line.h"
#include "app/converter_info.h"
#include "app/form.h"
#include "app/interrupt.h"
#include "driver/vazez8.h"
#include "platform/text.h"
#include "sim/board.h"
#include "tests/support/sim_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives app::Form against a simulated converter and board, and checks what it asks of its view,
// which codes come back and when it lets go of the hardware. RecordingView turns view calls of
// different kinds into strings in a single list, so their order can be compared. Most tests plug
// in a board and press the buttons through app::RunButtons; rig.on_pump lets them act or look
// while an operation is still running. BoardDriver and the clock are global, so a test must not
// leave its own objects in them.
struct RecordingView : app::FormView {
    std::vector<std::string> calls;
    void ClearMemo() override { calls.push_back("clear"); }
    void AddLine(const std::string& line) override { calls.push_back("line " + line); }
    void ShowBootGroup() override { calls.push_back("group"); }
    void SetBusy(bool busy) override { calls.push_back(busy ? "busy" : "idle"); }
    void ShowBox(const std::string& text) override { calls.push_back("box " + text); }
    void CloseWindow() override { calls.push_back("close"); }
};

struct FormTest : ::testing::Test {
    SimRig rig;
    RecordingView view;
    app::Form form{view};

    // The firmware word holds major and minor in a byte each: 0x011F is 1 and 31, shown as 1.31.
    // An upload_status of 0 lets the upload request succeed; 3 stands for a board that refuses it.
    void AddBoard(uint8_t upload_status = 0) {
        auto c = rig.AddConverter(9);
        auto b = sim::MakeR62Board(0x011F);
        b->upload_status = upload_status;
        c->peer = b;
    }
    // This body runs before the members are destroyed, so the simulated converter still exists
    // when Close_Device reaches it. The exchange empties the global before the object is deleted.
    ~FormTest() override {
        if (TVAZEZ8* d = BoardDriver.exchange(nullptr)) {
            if (d->Opened) d->Close_Device();
            delete d;
        }
    }
};

TEST_F(FormTest, InitAndBootAskTheViewInOrder) {
    AddBoard();
    EXPECT_EQ(app::RunButtons(form, true), app::kExitOk);
    // Init and boot are separate operations, each with its own busy and idle pair. The driver
    // version is the raw word in decimal: 135720 is 0x00021228.
    const std::vector<std::string> expected{
        "busy",
        "clear",
        "line Firmware 1.31",
        "line ",
        "line device Type 00000009",
        "line device Id 04036015",
        "line description R62 FT-X",
        "line s/n R62SIM01",
        "line driver version 135720",
        "group",
        "idle",
        "busy",
        "line R62 in Upload mode",
        "idle",
    };
    EXPECT_EQ(view.calls, expected);
    EXPECT_EQ(form.Lines().back(), "R62 in Upload mode");
}

TEST_F(FormTest, OutcomesAndExitCodes) {
    EXPECT_EQ(app::RunButtons(form, false), app::kExitNoDevice);
    EXPECT_EQ(view.calls,
              (std::vector<std::string>{
                  "busy", "clear", "box No device found\n\rUnplug and plug the device before retry",
                  "idle"}));
    // The same form now finds a board: init succeeds, then the upload request is refused. LastInit
    // stays Ok, so the exit code comes from the boot step.
    AddBoard(3);
    EXPECT_EQ(app::RunButtons(form, true), app::kExitUpload);
    EXPECT_EQ(form.Lines().back(), "Bad answer");
    EXPECT_EQ(form.LastInit(), app::InitOutcome::Ok);
}

TEST_F(FormTest, CloseRequestWaitsForTheOperation) {
    AddBoard();
    int requests = 0;
    rig.on_pump = [&] {
        // The pump can run more than once during Init, so only its first call asks to close.
        if (requests++ == 0) {
            EXPECT_FALSE(form.RequestClose());
            EXPECT_TRUE(form.ClosePending());
            // A second operation does not start meanwhile.
            form.Button30(app::kTagBoot);
        }
    };
    form.Init();
    rig.on_pump = nullptr;
    ASSERT_GT(requests, 0);
    EXPECT_EQ(view.calls.back(), "close");
    EXPECT_FALSE(form.ClosePending());
    EXPECT_EQ(std::count(view.calls.begin(), view.calls.end(), "busy"), 1);

    ASSERT_TRUE(form.RequestClose());
    form.Closing();
    EXPECT_EQ(BoardDriver.load(), nullptr);
}

// Another program takes the converter between the scan and Open_Device: the box says
// which, under "Device not compatible", as the scan's box does.
TEST_F(FormTest, ConverterTakenAfterTheScanIsNamed) {
    AddBoard();
    auto c = rig.sim->Converters()[0];
    c->port = "1-3";
    struct TakingClock : platform::VirtualClock {
        using VirtualClock::VirtualClock;
        std::function<void()> on_sleep;
        void SleepMs(uint32_t ms) override {
            if (on_sleep) on_sleep();
            VirtualClock::SleepMs(ms);
        }
    } clock(rig.clock.NowMs());
    clock.on_sleep = [&] {
        // The scan opens and closes the converter, so a counted Close means the scan has already
        // seen it free; the open that follows then fails.
        if (c->CountCalls(sim::Call::Close) > 0)
            c->in_use = sim::Converter::User{4242, "r62-update", "ttyUSB0"};
    };
    platform::SetClock(&clock);
    const int code = app::RunButtons(form, true);
    // The global clock points at a local object, so the rig's clock goes back in before that
    // object is destroyed.
    platform::SetClock(&rig.clock);
    EXPECT_EQ(code, app::kExitNotCompatible);
    EXPECT_EQ(view.calls,
              (std::vector<std::string>{"busy", "clear",
                                        "box Device not compatible\nconverter 1-3: /dev/ttyUSB0 is "
                                        "in use by PID 4242 (r62-update)",
                                        "idle"}));
}

TEST_F(FormTest, PhasesFollowTheOperations) {
    AddBoard();
    std::vector<app::Phase> seen;
    rig.on_pump = [&] {
        // Equal phases in a row are stored once, so the list shows changes of phase, not the
        // number of pumps.
        if (seen.empty() || seen.back() != app::CurrentPhase()) seen.push_back(app::CurrentPhase());
    };
    ASSERT_EQ(app::RunButtons(form, true), app::kExitOk);
    form.Button30(app::kTagClose);
    rig.on_pump = nullptr;
    EXPECT_EQ(seen, (std::vector<app::Phase>{app::Phase::Scanning, app::Phase::Opening,
                                             app::Phase::Uploading, app::Phase::Closing}));
    EXPECT_EQ(app::CurrentPhase(), app::Phase::Idle);
    EXPECT_EQ(app::InterruptedText(app::Phase::Uploading),
              "interrupted while waiting for the board's answer to the upload request: the board "
              "may already be in upload mode");
}

TEST_F(FormTest, SignalClosesTheConverter) {
    AddBoard();
    ASSERT_EQ(app::RunButtons(form, false), app::kExitOk);
    auto c = rig.sim->Converters()[0];
    const size_t closes = c->CountCalls(sim::Call::Close);
    {
        // The returned lock keeps LinkMutex until the block ends. Held longer, it would stop the
        // holder thread below from ever setting locked, and the test would hang.
        const auto held = app::CloseForSignal(15, std::chrono::milliseconds(0));
        EXPECT_TRUE(held.owns_lock());
    }
    EXPECT_EQ(c->CountCalls(sim::Call::Close), closes + 1);
    EXPECT_FALSE(c->open);
    EXPECT_FALSE(LinkOpen.load());
    EXPECT_EQ(rig.trace.Lines().back(), "signal 15: FT_Close 0");

    // Nothing open: nothing to close.
    app::CloseForSignal(15, std::chrono::milliseconds(0));
    EXPECT_EQ(c->CountCalls(sim::Call::Close), closes + 1);

    // The lock held elsewhere past the wait, as under an error box: closed all the same.
    ASSERT_EQ(Open_Link(0), 0u);
    std::mutex m;
    std::condition_variable cv;
    bool locked = false, release = false;
    std::thread holder([&] {
        // The link mutex is taken before locked is set, so once the test sees locked,
        // CloseForSignal cannot get it. Waiting on cv gives up m but keeps the link mutex.
        std::lock_guard<std::recursive_mutex> link(LinkMutex());
        std::unique_lock<std::mutex> lock(m);
        locked = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return locked; });
    }
    {
        const auto held = app::CloseForSignal(1, std::chrono::milliseconds(20));
        EXPECT_FALSE(held.owns_lock());
    }
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    EXPECT_EQ(c->CountCalls(sim::Call::Close), closes + 2);
    EXPECT_FALSE(c->open);
    EXPECT_EQ(rig.trace.Lines().back(), "signal 1: FT_Close 0");
}

TEST_F(FormTest, ConverterTextsStayOnTheirLines) {
    auto c = rig.AddConverter(9);
    c->peer = sim::MakeR62Board(0x011F);
    // After the line feed comes the memo's own success text, which unescaped would stand as a line
    // of its own. The accented letters are valid UTF-8 and stay; C2 9B is the control character
    // U+009B and is escaped.
    const std::string description =
        "Capteur \xC3\xA9t\xC3\xA9\nR62 in Upload mode\x1B[2J\t\xC2\x9B";
    c->description.fill(0);
    std::copy(description.begin(), description.end(), c->description.begin());
    // Split in two because B is a hex digit: in one literal, \x07B would be read as a single
    // escape.
    const std::string serial = "A\x07"
                               "B\rC\xE9";
    c->serial.fill(0);
    std::copy(serial.begin(), serial.end(), c->serial.begin());
    form.Init();
    ASSERT_EQ(form.LastInit(), app::InitOutcome::Ok);
    const std::vector<std::string> lines = form.Lines();
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(
        has("description Capteur \xC3\xA9t\xC3\xA9\\nR62 in Upload mode\\u001b[2J\\t\\u009b"));
    EXPECT_TRUE(has("s/n A\\u0007B\\rC\xC3\xA9"));
    for (const std::string& line : lines)
        EXPECT_EQ(line.find_first_of("\n\r\t\x1B\x07"), std::string::npos) << line;
}

TEST(ConverterText, BytesAreLatin1) {
    // Bytes from 0x80 up become two-byte UTF-8, such as FF to C3 BF. The non-ASCII inputs here are
    // not valid UTF-8; the description in the test above is, and keeps its accented letters
    // unchanged.
    const std::pair<std::string, std::string> table[] = {
        {"R62 FT-X", "R62 FT-X"},
        {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
        {"\x7F\x80\xFF", "\x7F\xC2\x80\xC3\xBF"},
        {"", ""},
    };
    for (const auto& [bytes, text] : table) EXPECT_EQ(platform::ConverterText(bytes), text);
}

} // namespace
