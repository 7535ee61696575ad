// The line a signal ends the run with, once the board has answered the upload request.
#include "app/form.h"
#include "app/interrupt.h"
#include "driver/vazez8.h"
#include "sim/board.h"
#include "tests/support/sim_rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks that the line printed for a signal depends on both the current phase and a global record
// of whether the board accepted the upload request. The view ignores its calls, since the text
// under test comes from app::InterruptedLine. Each case runs init and boot on a new simulated
// board, reads the line with nothing running, then reads it again inside PhaseScope blocks that
// set a phase by hand.
struct SilentView : app::FormView {
    void ClearMemo() override {}
    void AddLine(const std::string&) override {}
    void ShowBootGroup() override {}
    void SetBusy(bool) override {}
    void ShowBox(const std::string&) override {}
    void CloseWindow() override {}
};

struct UploadModeLineTest : ::testing::Test {
    SimRig rig;
    SilentView view;
    app::Form form{view};
    ~UploadModeLineTest() override {
        // The flag is global and would otherwise carry over into the next test of the process.
        app::SetUploadModeReached(false);
        if (TVAZEZ8* d = BoardDriver.exchange(nullptr)) {
            if (d->Opened) d->Close_Device();
            delete d;
        }
    }
};

const std::string kAccepted =
    "interrupted after the board's answer to the upload request: the board is in upload mode";

TEST_F(UploadModeLineTest, SaysTheBoardIsInUploadModeOnlyOnceItHasAcceptedTheRequest) {
    struct Case {
        uint8_t upload_status;
        std::string idle, closing;
    };
    const Case cases[] = {
        {0, kAccepted, "interrupted while closing the converter: the board is in upload mode"},
        {1, "interrupted", "interrupted while closing the converter"}, // refused
    };
    for (const Case& c : cases) {
        // The cast makes the trace show a number; a uint8_t would be written as a character.
        SCOPED_TRACE(int(c.upload_status));
        auto converter = rig.AddConverter(9);
        auto board = sim::MakeR62Board(0x011F);
        board->upload_status = c.upload_status;
        converter->peer = board;
        EXPECT_EQ(app::InterruptedLine(), "interrupted");
        app::RunButtons(form, true);
        EXPECT_EQ(app::InterruptedLine(), c.idle);
        {
            app::PhaseScope closing(app::Phase::Closing);
            EXPECT_EQ(app::InterruptedLine(), c.closing);
        }
        // A station waiting for its next board, or running the command after --, says so
        // whatever the last board's state.
        {
            app::PhaseScope waiting(app::Phase::Waiting);
            EXPECT_EQ(app::InterruptedLine(), "interrupted while waiting for a board");
        }
        // A board that refused never gets as far as the command, so this phase is checked for the
        // accepted case only.
        if (c.upload_status == 0) {
            app::PhaseScope handing_off(app::Phase::HandingOff);
            EXPECT_EQ(app::InterruptedLine(), "interrupted while the command after -- ran: it was "
                                              "ended; the board is in upload mode");
        }
        // The board identified again is out of upload mode.
        app::RunButtons(form, false);
        EXPECT_EQ(form.LastInit(), app::InitOutcome::Ok);
        EXPECT_EQ(app::InterruptedLine(), "interrupted");
        // The driver is dropped before its converter goes, and the list is emptied so that the
        // next case finds only its own board.
        form.Closing();
        rig.sim->Converters().clear();
    }
}

} // namespace
