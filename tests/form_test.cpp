// The window's logic without a toolkit, through a view that records what it is asked.
#include "app/command_line.h"
#include "app/converter_info.h"
#include "app/form.h"
#include "driver/vazez8.h"
#include "sim/board.h"
#include "tests/sim_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Runs app::Form against a view that turns each call into a string, so the order and the text of
// what a window would show compare as one list. The fixture puts the form on a simulated converter
// and board; its tests press the buttons and check the calls, the exit codes and a close asked for
// in mid-operation. The last test checks the text conversion alone.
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
    // Order matters: form is built from view, and rig, declared first, is destroyed last.
    SimRig rig;
    RecordingView view;
    app::Form form{view};

    void AddBoard(uint8_t upload_status = 0) {
        auto c = rig.AddConverter(9);
        auto b = sim::MakeR62Board(0x011F);
        b->upload_status = upload_status;
        c->peer = b;
    }
    ~FormTest() override {
        // BoardDriver outlives a test, so it is emptied here. This body runs before the members
        // are destroyed, while rig can still serve Close_Device.
        if (TVAZEZ8* d = BoardDriver.exchange(nullptr)) {
            if (d->Opened) d->Close_Device();
            delete d;
        }
    }
};

TEST_F(FormTest, InitAndBootAskTheViewInOrder) {
    AddBoard();
    EXPECT_EQ(app::RunButtons(form, true), app::kExitOk);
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
    AddBoard(3);
    EXPECT_EQ(app::RunButtons(form, true), app::kExitUpload);
    EXPECT_EQ(form.Lines().back(), "Bad answer");
    // Init succeeded and only the upload failed, which is why the exit code is kExitUpload and not
    // kExitNoDevice.
    EXPECT_EQ(form.LastInit(), app::InitOutcome::Ok);
}

TEST_F(FormTest, CloseRequestWaitsForTheOperation) {
    AddBoard();
    int requests = 0;
    // Runs inside Init, while the form is busy. Only the first pump asks to close; later ones just
    // count.
    rig.on_pump = [&] {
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
    // A single "busy" proves that Button30, pressed during Init, was ignored.
    EXPECT_EQ(std::count(view.calls.begin(), view.calls.end(), "busy"), 1);

    ASSERT_TRUE(form.RequestClose());
    form.Closing();
    EXPECT_EQ(BoardDriver.load(), nullptr);
}

TEST(ConverterText, BytesAreLatin1) {
    // Bytes from 0x80 up become two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
    // 0xA9. 0x7F is the last to stay single.
    const std::pair<std::string, std::string> table[] = {
        {"R62 FT-X", "R62 FT-X"},
        {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
        {"\x7F\x80\xFF", "\x7F\xC2\x80\xC3\xBF"},
        {"", ""},
    };
    for (const auto& [bytes, text] : table) EXPECT_EQ(app::ConverterText(bytes), text);
}

} // namespace
