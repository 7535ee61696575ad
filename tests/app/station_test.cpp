// The station loop on the simulator's clock: boards taken in the order they come, none
// twice before it was pulled out, and waits that block until the next change.
#include "app/command_line.h"
#include "app/station.h"
#include "driver/vazez8.h"
#include "sim/scenario.h"
#include "tests/support/sim_rig.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

struct StationTest : ::testing::Test {
    SimRig rig;
    app::Session session;
    std::string out, err;

    void Use(const sim::Converters& converters) {
        rig.sim = std::make_shared<sim::SimBackend>(converters);
        d2xx::SetBackend(rig.sim);
        session.backend_name = "sim";
    }
    void UseFile(const char* name) {
        Use(sim::LoadScenarioFile(std::string(R62_SOURCE_DIR) + "/docs/scenarios/" + name));
    }
    int Run(unsigned count, bool boot = true) {
        session.options.wait = true;
        session.options.boot = boot;
        session.options.init = !boot;
        session.options.count = 1;
        session.options.count_value = std::to_string(count);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int code = app::RunStation(session);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return code;
    }
    // "R62ST001@1-1 0" for each board, from the lines on stderr.
    std::vector<std::string> Boards() const {
        std::vector<std::string> boards;
        const std::regex line("Board [0-9]+: s/n ([^ ]+) on port ([^:]+): exit code ([0-9]+)");
        for (auto it = std::sregex_iterator(err.begin(), err.end(), line);
             it != std::sregex_iterator(); ++it)
            boards.push_back((*it)[1].str() + "@" + (*it)[2].str() + " " + (*it)[3].str());
        return boards;
    }
    ~StationTest() override {
        if (TVAZEZ8* d = BoardDriver.exchange(nullptr)) {
            if (d->Opened) d->Close_Device();
            delete d;
        }
    }
};

} // namespace

TEST_F(StationTest, TakesFiveBoardsInTurnOnTheVirtualClock) {
    UseFile("station.json");
    EXPECT_EQ(Run(5), app::kExitOk);
    // The second board comes back after it was pulled out, and is taken again.
    const std::vector<std::string> expected = {"R62ST001@1-1 0", "R62ST002@1-1 0", "R62ST003@1-1 0",
                                               "R62ST002@1-1 0", "R62ST005@1-1 0"};
    EXPECT_EQ(Boards(), expected);
    // Each board after the first is taken once it came, which is when the waits ended.
    EXPECT_GE(rig.clock.NowMs(), 1000u + 12000);
    EXPECT_LT(rig.clock.NowMs(), 1000u + 12000 + 2500);
    // One wait for each removal and each arrival, and no more: the waits never spin.
    EXPECT_EQ(rig.sim->PortWaits(), 8u);
    EXPECT_NE(out.find("Firmware 1.19"), std::string::npos); // the third board's
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5 * 8);
    // The FT232R beside them was looked at once, not at every board.
    EXPECT_EQ(rig.sim->Converters()[0]->CountCalls(sim::Call::Open), 1u);
}

// A board that stays plugged in is not taken again: the loop waits for it to go.
TEST_F(StationTest, ABoardIsNotTakenTwiceBeforeItGoes) {
    Use(sim::ParseScenario(R"({"converters": [
          {"serial": "STAYS001", "remove_ms": 30000, "board": {}},
          {"serial": "LATER002", "port": "1-2", "attach_ms": 4000, "board": {}}]})",
                           "t.json"));
    EXPECT_EQ(Run(2, false), app::kExitOk);
    const std::vector<std::string> expected = {"STAYS001@1-1 0", "LATER002@1-2 0"};
    EXPECT_EQ(Boards(), expected);
    // The second came at 4 s, but the first was still there until 30 s.
    EXPECT_GE(rig.clock.NowMs(), 1000u + 30000);
    EXPECT_EQ(rig.sim->Converters()[0]->CountCalls(sim::Call::Open), 2u); // scan and open
}

// A board that does not reach upload mode is a result of its own; the loop goes on and
// ends with the code for some boards.
TEST_F(StationTest, ARefusingBoardGivesTheCodeForSomeBoards) {
    Use(sim::ParseScenario(R"({"converters": [
          {"serial": "GOOD0001", "remove_ms": 3000, "board": {}},
          {"serial": "BAD00002", "attach_ms": 3000, "remove_ms": 6000,
           "board": {"upload_status": 3}},
          {"serial": "GOOD0003", "attach_ms": 6000, "board": {}}]})",
                           "t.json"));
    EXPECT_EQ(Run(3), app::kExitSomeBoards);
    const std::vector<std::string> expected = {"GOOD0001@1-1 0", "BAD00002@1-2 4",
                                               "GOOD0003@1-3 0"};
    EXPECT_EQ(Boards(), expected);
    EXPECT_NE(out.find("Bad answer"), std::string::npos);
}

// A converter with no board behind it is passed over once, not scanned again and again,
// and says nothing: no "No device found" for it.
TEST_F(StationTest, AConverterWithoutABoardIsPassedOverOnce) {
    Use(sim::ParseScenario(R"({"converters": [
          {"serial": "EMPTY001"},
          {"serial": "BOARD002", "attach_ms": 5000, "board": {}}]})",
                           "t.json"));
    EXPECT_EQ(Run(1), app::kExitOk);
    EXPECT_EQ(Boards(), std::vector<std::string>{"BOARD002@1-2 0"});
    EXPECT_EQ(rig.sim->Converters()[0]->CountCalls(sim::Call::Open), 1u);
    EXPECT_TRUE(rig.messages.empty()) << rig.messages.front();
    EXPECT_EQ(rig.sim->PortWaits(), 1u);
}

TEST(StationOptions, Rules) {
    const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
        {{"--wait"}, "--wait needs --init or --boot"},
        {{"--wait", "--boot", "--count=0"}, "--count=0: expected a number of boards, 1 or more"},
        {{"--wait", "--boot", "--count=x"}, "--count=x: expected a number of boards, 1 or more"},
        {{"--boot", "--count=2"}, "--count needs --wait"},
        {{"--wait", "--boot", "--count=2", "--count=3"}, "--count given twice"},
        {{"--init", "--", "true"},
         "unexpected argument \"true\" (a command after -- runs with --boot only)"},
        {{"--boot", "--then-timeout=5"}, "--then-timeout needs a command after --"},
        {{"--boot", "--then-timeout=0", "--", "x"},
         "--then-timeout=0: expected seconds, more than 0 and at most 86400, such as 30 or 2.5"},
        {{"--boot", "--then-timeout=1.2345", "--", "x"},
         "--then-timeout=1.2345: expected seconds, more than 0 and at most 86400, such as 30 or "
         "2.5"},
        {{"--boot", "--", ""}, "the command after -- is empty"},
        {{"--wait", "--boot", "--count=12", "--then-timeout=2.5", "--", "up", "--", "-x"}, ""},
    };
    for (const auto& [args, error] : cases) {
        std::vector<const char*> argv = {"r62-update"};
        argv.insert(argv.end(), args.begin(), args.end());
        app::Options options;
        ASSERT_EQ(app::ParseOptions(int(argv.size()), argv.data(), options), "");
        EXPECT_EQ(app::CheckStationOptions(options), error) << args.back();
        EXPECT_FALSE(options.WindowWanted());
    }
    app::Options options;
    const char* argv[] = {"r62-update", "--boot", "--", "up", "--", "-x"};
    app::ParseOptions(6, argv, options);
    EXPECT_EQ(options.command, (std::vector<std::string>{"up", "--", "-x"}));
}
