// Running another program by its argument vector, with extra variables and a time limit.
#include "platform/process.h"
#include "platform/wait.h"
#include "tests/support/standin_path.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using platform::ProcessEnd;

namespace {

struct ProcessTest : ::testing::Test {
    fs::path dir =
        fs::temp_directory_path() /
        ("r62-process-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ProcessTest() { fs::create_directories(dir); }
    ~ProcessTest() override { fs::remove_all(dir); }
    std::string Out() const { return (dir / "saw").string(); }
};

} // namespace

TEST(QuoteWindowsArgument, AsTheCRuntimeReadsItBack) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "C:\\dir\\"},             // no space: as it is
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""}, // the backslash before the closing quote doubled
        {"a\\\"b", "\"a\\\\\\\"b\""}, // a backslash before a quote doubled, the quote escaped
        {"$(rm -rf x)", "\"$(rm -rf x)\""},
    };
    for (const auto& [argument, quoted] : cases)
        EXPECT_EQ(platform::QuoteWindowsArgument(argument), quoted) << argument;
}

// Every argument and variable arrives as its bytes: no shell reads them.
TEST_F(ProcessTest, ArgumentsAndVariablesArriveAsBytes) {
    const std::string marker = (dir / "made").string();
    const std::vector<std::string> argv = {StandinPath(),
                                           Out(),
                                           "0",
                                           "0",
                                           "$(touch " + marker + ")",
                                           "",
                                           "two words",
                                           "quote\"s 'and' \\\"back\\slashes\\",
                                           "line\nfeed",
                                           "`touch " + marker + "`",
                                           "*"};
    const std::string serial = "A$(touch " + marker + ")\"'\nZ";
    const ProcessEnd end = platform::RunProcess(argv, {{"R62_SERIAL", serial}, {"R62_PORT", ""}},
                                                platform::kWaitForever);
    ASSERT_EQ(end.kind, ProcessEnd::Kind::Exited) << end.error;
    EXPECT_EQ(end.code, 0);
    const StandinSaw saw = ReadStandin(Out());
    ASSERT_EQ(saw.args.size(), argv.size() - 1);
    for (size_t i = 1; i < argv.size(); ++i) EXPECT_EQ(saw.args[i - 1], argv[i]) << i;
    EXPECT_EQ(saw.env.at("R62_SERIAL"), serial);
    EXPECT_EQ(saw.env.at("R62_PORT"), "");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessTest, ExitStatusAndEnds) {
    const ProcessEnd three = platform::RunProcess({StandinPath(), Out(), "3"}, {}, 60000);
    EXPECT_EQ(three.kind, ProcessEnd::Kind::Exited);
    EXPECT_EQ(three.code, 3);
    // A command that outlasts its time is ended, and the wait does not run to the
    // command's own end (a minute).
    const ProcessEnd late = platform::RunProcess({StandinPath(), Out(), "0", "60000"}, {}, 200);
    EXPECT_EQ(late.kind, ProcessEnd::Kind::TimedOut);
    EXPECT_LT(late.ms, 60000u);
    const ProcessEnd missing =
        platform::RunProcess({(dir / "no-such-tool").string()}, {}, platform::kWaitForever);
    EXPECT_EQ(missing.kind, ProcessEnd::Kind::NotStarted);
    EXPECT_NE(missing.error.find("no-such-tool"), std::string::npos) << missing.error;
}

// A variable of ours with the same name is replaced, not given twice.
TEST_F(ProcessTest, ExtraVariablesReplaceOurs) {
#ifdef _WIN32
    _putenv_s("R62_STATION", "ours");
#else
    setenv("R62_STATION", "ours", 1);
#endif
    platform::RunProcess({StandinPath(), Out(), "0"}, {{"R62_STATION", "given"}}, 60000);
    EXPECT_EQ(ReadStandin(Out()).env.at("R62_STATION"), "given");
    platform::RunProcess({StandinPath(), Out(), "0"}, {}, 60000);
    EXPECT_EQ(ReadStandin(Out()).env.at("R62_STATION"), "ours");
#ifdef _WIN32
    _putenv_s("R62_STATION", "");
#else
    unsetenv("R62_STATION");
#endif
}
