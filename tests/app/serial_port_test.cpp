// The hand-off's wait for the converter's kernel serial port, on a hand-made /sys and /dev.
#ifdef __linux__
#include "app/serial_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

class HandOffTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string dir = (fs::temp_directory_path() / "r62-handoff-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        root_ = dir;
        paths_.sys = dir + "/sys";
        dev_ = dir + "/dev";
        fs::create_directories(fs::path(paths_.sys) / "bus/usb/devices/1-3:1.0");
        fs::create_directories(dev_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // What the kernel does when its driver binds: the tty in sysfs, then the node.
    void Bind() {
        fs::create_directories(fs::path(paths_.sys) / "bus/usb/devices/1-3:1.0/ttyUSB7");
        std::ofstream(dev_ + "/ttyUSB7");
    }
    fs::path root_;
    d2xx::SystemPaths paths_;
    std::string dev_;
};

TEST_F(HandOffTest, ThereAlready) {
    Bind();
    int wakeups = 0;
    EXPECT_EQ(app::WaitForTty(paths_, dev_, "1-3", 1000, &wakeups), dev_ + "/ttyUSB7");
    EXPECT_EQ(wakeups, 0);
}

TEST_F(HandOffTest, WokenWhenTheNodeComes) {
    std::thread kernel([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Bind();
    });
    int wakeups = 0;
    // The bound is far off: only the node's creation can end the wait early.
    EXPECT_EQ(app::WaitForTty(paths_, dev_, "1-3", 20000, &wakeups), dev_ + "/ttyUSB7");
    kernel.join();
    EXPECT_GE(wakeups, 1);
    EXPECT_LE(wakeups, 3);
}

TEST_F(HandOffTest, NoneWhenItDoesNotCome) {
    int wakeups = 0;
    EXPECT_EQ(app::WaitForTty(paths_, dev_, "1-3", 50, &wakeups), std::nullopt);
    // One wait to the deadline, not a loop of looks.
    EXPECT_LE(wakeups, 2);
    // Another converter's node wakes the wait without ending it.
    std::ofstream(dev_ + "/ttyUSB0");
    EXPECT_EQ(app::WaitForTty(paths_, dev_, "2-1", 50), std::nullopt);
}

} // namespace
#endif
