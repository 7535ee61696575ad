// The Win32 side of the platform headers where it differs from POSIX: files, named
// events, the library's event, DLL loading.
#include "platform/client_socket.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/library_event.h"
#include "platform/shared_library.h"
#include "platform/wait.h"
#include "platform/wait_handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using platform::FileLimits;
using platform::FileStatus;

namespace {

class WinFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("r62-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        fs::remove_all(dir);
        fs::create_directory(dir);
        std::ofstream(dir / "ten", std::ios::binary) << "0123456789";
        fs::create_directory(dir / "sub");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
};

TEST_F(WinFile, LimitsAndWhatIsNoFile) {
    const struct {
        std::string path;
        FileLimits limits;
        FileStatus status;
        std::string text;
        bool reason;
    } cases[] = {
        {"ten", {10}, FileStatus::Ok, "0123456789", false},
        {"ten", {9}, FileStatus::TooLarge, "", false},
        {"ten", {4, /*cut=*/true}, FileStatus::Ok, "0123", false},
        {"ten", {64, /*cut=*/true, /*follow_links=*/false}, FileStatus::Ok, "0123456789", false},
        {"sub", {64}, FileStatus::IsDirectory, "", false},
        {"missing", {64}, FileStatus::CannotOpen, "", true},
        {"\\\\.\\NUL", {64}, FileStatus::NotRegular, "", false},
    };
    for (const auto& c : cases) {
        const std::string path = c.path.rfind("\\\\", 0) == 0 ? c.path : (dir / c.path).string();
        SCOPED_TRACE(path + " max " + std::to_string(c.limits.max_bytes));
        const platform::FileText read = platform::ReadRegularFile(path, c.limits);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.text, c.text);
        EXPECT_EQ(read.reason.empty(), !c.reason);
    }
}

// Two objects of one name are one kernel event, of the first creator's kind.
TEST(WinEvent, OneNameIsOneEventOfTheFirstKind) {
    TEvent::SetNamespace("r62-test-" +
                         std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-");
    TEvent first(/*manual_reset=*/true, false, "shared");
    TEvent second(/*manual_reset=*/false, false, "shared");
    EXPECT_TRUE(first.Shared());
    EXPECT_TRUE(second.Shared());
    second.SetEvent();
    // Manual reset: both waits see it, and it stays set.
    EXPECT_EQ(first.WaitFor(0), TEvent::WaitResult::Signaled);
    EXPECT_EQ(second.WaitFor(0), TEvent::WaitResult::Signaled);
    EXPECT_TRUE(first.IsSignaled());
    first.ResetEvent();
    EXPECT_EQ(second.WaitFor(0), TEvent::WaitResult::Timeout);

    TEvent own(false, true, "");
    EXPECT_FALSE(own.Shared());
    // Looking does not take an auto-reset event's signal; a wait does.
    EXPECT_TRUE(own.IsSignaled());
    EXPECT_EQ(own.WaitFor(0), TEvent::WaitResult::Signaled);
    EXPECT_EQ(own.WaitFor(0), TEvent::WaitResult::Timeout);
    TEvent::SetNamespace("");
}

// A signal between the question and the sleep is not lost.
TEST(WinLibraryEvent, SignalBeforeTheSleepEndsIt) {
    platform::LibraryEvent event;
    ASSERT_NE(event.Native(), nullptr);
    bool asked = false;
    event.Wait(platform::kWaitForever, [&] {
        event.Signal();
        asked = true;
        return true;
    });
    EXPECT_TRUE(asked);
}

TEST(WinSharedLibrary, SystemFolderAndNotTheCurrentDirectory) {
    platform::SharedLibrary system;
    std::string why;
    ASSERT_TRUE(system.Load("kernel32.dll", why)) << why;
    EXPECT_NE(system.Symbol("GetTickCount64"), nullptr);
    EXPECT_EQ(system.Symbol("NoSuchExport"), nullptr);

    // A DLL in the current directory only is not found there.
    const fs::path dir = fs::temp_directory_path() / "r62-cwd-dll";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path copy = dir / "r62-planted.dll";
    fs::copy_file(fs::path(std::getenv("SystemRoot") ? std::getenv("SystemRoot") : "C:\\windows") /
                      "system32" / "version.dll",
                  copy);
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    platform::SharedLibrary planted;
    why.clear();
    EXPECT_FALSE(planted.Load("r62-planted.dll", why));
    EXPECT_FALSE(why.empty());
    fs::current_path(before);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// A socket of the pair wakes a wait when bytes come or its peer leaves; a handle that is
// none never does.
TEST(WinWaitForHandles, SocketsAndTheWakeSignal) {
    platform::StreamPair pair = platform::MakeSocketPair();
    platform::WakeSignal wake;
    std::string why;
    ASSERT_TRUE(wake.Open(why)) << why;
    platform::HandleWait waits[3] = {{pair.second->Handle()}, {wake.Handle()}, {}};
    EXPECT_EQ(platform::WaitForHandles(waits, 0), platform::HandleWaitResult::Timeout);

    // Sent while the wait is (most likely) under way.
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(pair.first->Send("ab", 2).bytes, 2u);
    });
    EXPECT_EQ(platform::WaitForHandles(waits, platform::kWaitForever),
              platform::HandleWaitResult::Ready);
    sender.join();
    EXPECT_TRUE(waits[0].ready);
    EXPECT_FALSE(waits[1].ready);
    EXPECT_FALSE(waits[2].ready);
    char got[4];
    EXPECT_EQ(pair.second->Receive(got, sizeof got, false).bytes, 2u);
    EXPECT_EQ(platform::WaitForHandles(waits, 0), platform::HandleWaitResult::Timeout);

    // Writable when asked.
    waits[0].write = true;
    EXPECT_EQ(platform::WaitForHandles(waits, platform::kWaitForever),
              platform::HandleWaitResult::Ready);
    EXPECT_TRUE(waits[0].ready);
    waits[0].write = false;

    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.first.reset();
    });
    EXPECT_EQ(platform::WaitForHandles(waits, platform::kWaitForever),
              platform::HandleWaitResult::Ready);
    closer.join();
    EXPECT_TRUE(waits[0].ready);
    EXPECT_EQ(pair.second->Receive(got, sizeof got, false).bytes, 0u);
}

} // namespace
