// The hand-off command after a board's "-> Boot": what it is told, and what its end
// makes of the run.
#include "app/handoff.h"
#include "app/station.h"
#include "driver/vazez8.h"
#include "sim/board.h"
#include "tests/support/sim_rig.h"
#include "tests/support/standin_path.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

struct HandoffTest : ::testing::Test {
    SimRig rig;
    app::Session session;
    std::string out;
    // Named after the running test, so that different tests run in parallel do not share files.
    fs::path dir = fs::temp_directory_path() /
                   ("r62-handoff-" +
                    std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::path saw = dir / "saw";

    HandoffTest() {
        fs::create_directories(dir);
        // A file left by an earlier run that was cut short would look like a started command.
        fs::remove(saw);
        session.backend_name = "sim";
        session.options.boot = true;
    }
    ~HandoffTest() override {
        if (TVAZEZ8* d = BoardDriver.exchange(nullptr)) {
            if (d->Opened) d->Close_Device();
            delete d;
        }
        fs::remove_all(dir);
    }
    std::shared_ptr<sim::Converter> AddBoard(const std::string& serial, uint8_t upload_status = 0) {
        auto c = rig.AddConverter(9);
        c->SetSerial(serial);
        // Quotes and $(x) would change if a shell expanded them; the variable is expected to hold
        // them byte for byte.
        c->SetDescription("R62 \"fixture\" $(x)");
        c->port = "2-1.4";
        auto b = sim::MakeR62Board(0x011F);
        b->upload_status = upload_status;
        c->peer = b;
        return c;
    }
    int Run(std::vector<std::string> command, const std::string& timeout = "") {
        session.options.command = std::move(command);
        // then_timeout says whether the option was given and then_timeout_value holds its text, so
        // an empty timeout here means the option is absent.
        session.options.then_timeout = timeout.empty() ? 0 : 1;
        session.options.then_timeout_value = timeout;
        EXPECT_EQ(app::CheckStationOptions(session.options), "");
        testing::internal::CaptureStdout();
        const int code = app::RunStation(session);
        out = testing::internal::GetCapturedStdout();
        return code;
    }
};

} // namespace

// The converter's texts reach the command as the bytes of its variables only: a serial
// number holding $(...), quotes and a line feed too.
TEST_F(HandoffTest, TheBoardIsInTheVariables) {
    const std::string serial = "$(id)\"'\nR62'";
    AddBoard(serial);
    EXPECT_EQ(Run({StandinPath(), saw.string(), "0"}), app::kExitOk);
    const StandinSaw got = ReadStandin(saw);
    EXPECT_EQ(got.args, (std::vector<std::string>{saw.string(), "0"}));
    EXPECT_EQ(got.env.at("R62_SERIAL"), serial);
    EXPECT_EQ(got.env.at("R62_DESCRIPTION"), "R62 \"fixture\" $(x)");
    EXPECT_EQ(got.env.at("R62_PORT"), "2-1.4");
    EXPECT_EQ(got.env.at("R62_SERIAL_DEVICE"), ""); // a simulated converter has none
    EXPECT_EQ(got.env.at("R62_FIRMWARE"), "1.31");
    EXPECT_EQ(got.env.at("R62_BOARD"), "1");
    EXPECT_FALSE(got.env.at("R62_STATION").empty());
    EXPECT_NE(got.env.at("R62_RUN_ID").find("-1"), std::string::npos);
    // The memo, then the command's line; the board is closed.
    EXPECT_NE(out.find("R62 in Upload mode\nupload command: exit status 0 after "),
              std::string::npos)
        << out;
    EXPECT_FALSE(LinkOpen.load());
}

TEST_F(HandoffTest, AFailingCommandHasACodeOfItsOwn) {
    AddBoard("R62H0001");
    EXPECT_EQ(Run({StandinPath(), saw.string(), "7"}), app::kExitHandoff);
    EXPECT_NE(out.find("upload command: exit status 7 after "), std::string::npos) << out;
    // A program that cannot start gives the same code as one that fails; only the printed line
    // tells them apart.
    EXPECT_EQ(Run({(dir / "missing-tool").string()}), app::kExitHandoff);
    EXPECT_NE(out.find("upload command: cannot start: "), std::string::npos) << out;
}

TEST_F(HandoffTest, ACommandThatOutlastsItsTimeIsEnded) {
    AddBoard("R62H0001");
    EXPECT_EQ(Run({StandinPath(), saw.string(), "0", "60000"}, "0.2"), app::kExitHandoff);
    EXPECT_NE(out.find("upload command: ended after "), std::string::npos) << out;
    EXPECT_NE(out.find(": --then-timeout=0.2\n"), std::string::npos) << out;
}

// Without upload mode the command never runs, and the code is the board's.
TEST_F(HandoffTest, NoCommandWithoutUploadMode) {
    AddBoard("R62H0001", 3);
    EXPECT_EQ(Run({StandinPath(), saw.string(), "0"}), app::kExitUpload);
    EXPECT_FALSE(fs::exists(saw));
    EXPECT_EQ(out.find("upload command"), std::string::npos);
}

TEST(HandoffText, SecondsAndLines) {
    // The ends of the range are included: 0.001 s is 1 ms, and 86400 s is 86400000 ms, which fits
    // a uint32_t.
    const std::vector<std::pair<std::string, uint32_t>> good = {
        {"30", 30000}, {"2.5", 2500}, {"0.001", 1}, {"86400", 86400000}};
    for (const auto& [text, ms] : good) {
        uint32_t got = 0;
        EXPECT_TRUE(app::ParseSeconds(text, got)) << text;
        EXPECT_EQ(got, ms) << text;
    }
    // 0.0004 is under one millisecond, 86400.001 is one millisecond past the limit, and a point
    // needs digits on both sides. Trailing text, even the space in "1 ", fails the whole value.
    for (const char* bad :
         {"", "0", "0.0004", "1.", ".5", "-1", "1e3", "86400.001", "1 ", "9999999"}) {
        uint32_t got = 0;
        EXPECT_FALSE(app::ParseSeconds(bad, got)) << bad;
    }
    platform::ProcessEnd end;
    end.kind = platform::ProcessEnd::Kind::Signalled;
    end.code = 9;
    end.ms = 1234;
    EXPECT_EQ(app::HandoffLine(end, 0), "upload command: killed by signal 9 after 1.23 s");
    // code and ms keep their earlier values, but this kind prints only the error, with its line
    // feed escaped so that the result stays one line.
    end.kind = platform::ProcessEnd::Kind::NotStarted;
    end.error = "up\nload: No such file or directory";
    EXPECT_EQ(app::HandoffLine(end, 0),
              "upload command: cannot start: up\\nload: No such file or directory");
}
