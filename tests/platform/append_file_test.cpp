// The record's file: whole lines at the end, however many processes append; what is not a
// regular file refused at the open.
#include "platform/append_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

class AppendFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("r62-append-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path dir_;
};

TEST_F(AppendFileTest, AppendsAtTheEnd) {
    const fs::path path = dir_ / "r.jsonl";
    std::ofstream(path, std::ios::binary) << "{\"before\":1}\n";
    platform::AppendFile file;
    ASSERT_EQ(file.Open(path.string()), "");
    EXPECT_EQ(file.Append("{\"a\":1}\n"), "");
    EXPECT_EQ(file.Append("{\"b\":2}\n"), "");
    EXPECT_EQ(Read(path), "{\"before\":1}\n{\"a\":1}\n{\"b\":2}\n");
}

TEST_F(AppendFileTest, RefusesWhatIsNotARegularFile) {
    platform::AppendFile file;
    EXPECT_NE(file.Open(dir_.string()), "");
    EXPECT_FALSE(file.IsOpen());
    EXPECT_NE(file.Open((dir_ / "missing" / "r.jsonl").string()), "");
#ifndef _WIN32
    EXPECT_EQ(file.Open("/dev/full"), "not a regular file");
    EXPECT_EQ(file.Open("/dev/null"), "not a regular file");
    // A pipe without a reader: refused at once, never waited on.
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_NE(file.Open(fifo.string()), "");
#endif
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Append("x\n"), "not open");
}

#ifndef _WIN32
// Processes that append at once, each through a file of its own: every line whole.
TEST_F(AppendFileTest, ProcessesAppendWholeLines) {
    const fs::path path = dir_ / "shared.jsonl";
    constexpr int kProcesses = 8, kLines = 40;
    // Longer than a pipe's atomic write, so that only the lock keeps a line whole.
    const std::string body(8000, 'x');
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            platform::AppendFile file;
            if (!file.Open(path.string()).empty()) _exit(1);
            for (int i = 0; i < kLines; ++i)
                if (!file.Append(std::to_string(p) + " " + body + "\n").empty()) _exit(2);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream lines(Read(path));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos);
        EXPECT_EQ(line.substr(space + 1), body) << "line " << count << " is torn";
    }
    EXPECT_EQ(count, kProcesses * kLines);
}
#endif

TEST(HostName, IsThere) {
    EXPECT_FALSE(platform::HostName().empty());
}

} // namespace
