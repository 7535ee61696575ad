// Reading a regular file whole or its start, as the scenario and port-in-use readers do.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using platform::FileLimits;
using platform::FileStatus;

namespace {

class RegularFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "r62-file-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir = name;
        std::ofstream(dir / "ten", std::ios::binary) << "0123456789";
        fs::create_symlink(dir / "ten", dir / "link");
        fs::create_directory(dir / "sub");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
};

TEST_F(RegularFile, LimitsAndLinks) {
    const struct {
        const char* file;
        FileLimits limits;
        FileStatus status;
        std::string text;
    } cases[] = {
        {"ten", {10}, FileStatus::Ok, "0123456789"},
        {"ten", {9}, FileStatus::TooLarge, ""},
        {"ten", {4, /*cut=*/true}, FileStatus::Ok, "0123"},
        {"ten", {64, /*cut=*/true, /*follow_links=*/false}, FileStatus::Ok, "0123456789"},
        {"link", {64}, FileStatus::Ok, "0123456789"},
        {"link", {64, /*cut=*/true, /*follow_links=*/false}, FileStatus::NotRegular, ""},
        {"sub", {64}, FileStatus::IsDirectory, ""},
        {"missing", {64}, FileStatus::CannotOpen, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " max " + std::to_string(c.limits.max_bytes));
        const platform::FileText read =
            platform::ReadRegularFile((dir / c.file).string(), c.limits);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.text, c.text);
        EXPECT_EQ(read.reason.empty(), c.status != FileStatus::CannotOpen);
    }
}

// A file whose size the system does not know in advance is read to its end, and still
// refused past the limit.
TEST(RegularFileOfUnknownSize, ReadToItsEnd) {
    const platform::FileText read = platform::ReadRegularFile("/proc/self/status", {1 << 20});
    EXPECT_EQ(read.status, FileStatus::Ok);
    EXPECT_NE(read.text.find("Pid:"), std::string::npos);
    EXPECT_EQ(platform::ReadRegularFile("/proc/self/status", {8}).status, FileStatus::TooLarge);
}

} // namespace
