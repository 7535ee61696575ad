// The vendor backend on Windows, over the stand-in ftd2xx.dll (tests/backends/fake_ftd2xx.cpp):
// found by name beside the program and never in the current directory, the driver's
// open and upload over it, and its receive waits with the library's event and without.
// Real time throughout: the stand-in's board runs on the real clock.
#include "d2xx/backends.h"
#include "d2xx/vendor_backend.h"
#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/ui.h"
#include "platform/wait.h"
#include "tests/support/window_wait.h"
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using d2xx::FT_HANDLE;
using d2xx::FT_OK;
using d2xx::VendorBackend;

namespace {

// The folder of this program, where the stand-in lies.
fs::path ProgramDir() {
    wchar_t path[MAX_PATH];
    const ::DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(std::wstring(path, n)).parent_path();
}

// The backend takes file names in UTF-8.
std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string ErrorOf(const std::string& library) {
    try {
        VendorBackend v(library);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Sets an environment variable for its lifetime; an empty value removes it.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const wchar_t* name, const std::wstring& value) : name_(name) {
        wchar_t old[32768];
        const ::DWORD n = ::GetEnvironmentVariableW(name, old, 32768);
        had_ = n > 0 && n < 32768;
        if (had_) old_.assign(old, n);
        ::SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
    }
    ~ScopedEnvironment() { ::SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

  private:
    const wchar_t* name_;
    bool had_ = false;
    std::wstring old_;
};

// Ends the waits under way once, after a long while, for a wait nothing else would end.
class Rescue {
  public:
    Rescue()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stop_; })) return;
              came_ = true;
              platform::NotifyWaiters();
          }) {}
    ~Rescue() { Stop(); }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool Came() const { return came_; }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::atomic<bool> came_{false};
    std::thread thread_;
};

// One of the two stand-ins, and the converter with a board that its scenario gives.
struct Library {
    const char* name;
    bool events;          // the stand-in beside the program, by its name; else the one
                          // without FT_SetEventNotification, by path
    const char* scenario; // the scenario file, from the source folder
    int index;
    int32_t board_type;
    int32_t firmware;
    std::string identified; // the driver's trace line once the board is identified
    uint32_t converter_type;
    uint32_t converter_id;
    std::string serial;
};

// Named by its case in the test list, not dumped byte by byte.
void PrintTo(const Library& library, std::ostream* out) {
    *out << library.name;
}

const Library kLibraries[] = {
    {"beside_the_program", true, "tests/backends/win32/slow-upload.json", 0, 88, 0x011F,
     "Fpga 2.3 - Firmware 1.31", 9, 0x04036015, "R62SIM01"},
    {"without_event_by_path", false, "tests/backends/win32/slow-upload-second.json", 1, 19, 0x011E,
     "Fpga 1.5 - Firmware 1.30", 8, 0x04036014, "FT4XYZ12"},
};

class VendorWin : public ::testing::TestWithParam<Library> {
  protected:
    VendorWin()
        : scenario_(L"R62_STANDIN_SCENARIO",
                    (fs::path(R62_SOURCE_DIR) / GetParam().scenario).wstring()),
          hooks_(platform::UiHooks{
              {},
              [this](const std::string& text) { messages.push_back(text); },
              [this](const std::string& text) { errors.push_back(text); },
              [] { return '.'; },
              {},
              {},
          }) {
        ResetLinkState();
    }
    ~VendorWin() override {
        d2xx::SetBackend(nullptr);
        ResetLinkState();
    }

    std::shared_ptr<VendorBackend> Load(VendorBackend::Options options = {}) {
        if (GetParam().events)
            return std::make_shared<VendorBackend>(d2xx::kVendorLibrary, options);
        return std::make_shared<VendorBackend>(Utf8(ProgramDir() / "no-events" / "ftd2xx.dll"),
                                               options);
    }

    std::vector<std::string> messages;
    std::vector<std::string> errors;
    ScopedTraceRecorder trace;

  private:
    // Before the stand-in's first call, which reads it.
    ScopedEnvironment scenario_;
    platform::ScopedUiHooks hooks_;
};

// Init and "-> Boot" as the window does them: the scan, the open and identification,
// the converter's information, then the upload mode.
TEST_P(VendorWin, InitAndBootOverTheVendorLibrary) {
    const Library& p = GetParam();
    auto vendor = Load();
    EXPECT_EQ(vendor->HasRxEvents(), p.events);
    d2xx::SetBackend(vendor);
    TVAZEZ8 drv;
    ASSERT_EQ(drv.Find_Device(-1, -1), p.index);
    EXPECT_EQ(drv.BoardType, p.board_type);
    trace.Clear();
    ASSERT_EQ(drv.Open_Device(p.index), p.board_type);
    EXPECT_TRUE(drv.Opened);
    EXPECT_EQ(drv.Read_Value(3), p.firmware);
    uint32_t type = 0, id = 0;
    char serial[16] = {}, description[64] = {};
    ASSERT_EQ(Get_Link_Device_Info(type, id, serial, description), FT_OK);
    EXPECT_EQ(type, p.converter_type);
    EXPECT_EQ(id, p.converter_id);
    EXPECT_EQ(std::string(serial, strnlen(serial, sizeof serial)), p.serial);
    EXPECT_EQ(drv.Enter_Upload_Mode(), 1);
    EXPECT_EQ(trace.Lines(), (std::vector<std::string>{p.identified, "Passage en mode Upload OK"}));
    EXPECT_EQ(drv.Close_Device(), 1);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(messages.empty());
}

// A wait without a time limit ends when the reply comes (the upload request's, 300 ms
// late). With the library's event only its announcement can end it, and no wait ends
// before the reply; without, the short sleeps end it, many before the reply. A wait nothing ends is
// ended after a long while, and fails.
TEST_P(VendorWin, AReplyEndsAWaitWithoutLimit) {
    const Library& p = GetParam();
    auto vendor = Load();
    ASSERT_EQ(vendor->HasRxEvents(), p.events);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(vendor->Open(p.index, &h), FT_OK);

    uint8_t frame[] = {0x18, 0xFF}; // the upload request
    d2xx::DWORD put = 0;
    ASSERT_EQ(vendor->Write(h, frame, sizeof frame, &put), FT_OK);
    ASSERT_EQ(put, sizeof frame);
    d2xx::DWORD queued = 0;
    int waits = 0, early = 0; // early: ended with nothing new queued and no wake-up asked
    Rescue rescue;
    uint64_t waited_from = 0; // the epoch the last wait began in
    while (!rescue.Came()) {
        const uint64_t seen = platform::WaitEpoch();
        const d2xx::DWORD known = queued;
        ASSERT_EQ(vendor->GetQueueStatus(h, &queued), FT_OK);
        if (queued >= 4) break;
        if (waits > 0 && queued == known && seen == waited_from) ++early;
        ASSERT_EQ(vendor->WaitForRx(h, queued, platform::kWaitForever, seen), FT_OK);
        waited_from = seen;
        ++waits;
    }
    rescue.Stop();
    EXPECT_FALSE(rescue.Came()) << "the reply did not end the wait";
    EXPECT_GT(waits, 0);
    // Only the short sleeps end a wait early.
    EXPECT_EQ(early > 0, !p.events) << early << " of " << waits << " waits ended early";
    uint8_t reply[8] = {};
    d2xx::DWORD got = 0;
    ASSERT_EQ(vendor->Read(h, reply, sizeof reply, &got), FT_OK);
    ASSERT_EQ(got, 4u);
    EXPECT_EQ(reply[0], 0x18);
    EXPECT_EQ(reply[1], 0); // accepted
    EXPECT_EQ(reply[3], 0xFF);
    EXPECT_EQ(vendor->Close(h), FT_OK);
}

// "-> Boot" from the window's thread: the reply comes 300 ms late. With the library's
// event the backend tells that it announces every arrival, so the window sleeps until
// the reply: a few waits, none cut short. Without, the waits are cut into 1 ms slices.
TEST_P(VendorWin, TheWindowSleepsUntilTheReply) {
    const Library& p = GetParam();
    d2xx::SetBackend(Load());
    TVAZEZ8 drv;
    ASSERT_EQ(drv.Find_Device(-1, -1), p.index);
    ASSERT_EQ(drv.Open_Device(p.index), p.board_type);
    WindowWait window;
    {
        platform::ScopedUiHooks hooks(window.Hooks(platform::CurrentUiHooks()));
        ASSERT_TRUE(platform::CanWaitForWindow());
        EXPECT_EQ(drv.Enter_Upload_Mode(), 1);
    }
    EXPECT_GT(window.waits, 0);
    if (p.events) {
        EXPECT_GT(window.shortest, 1u);
        EXPECT_LE(window.waits, 10) << "woken without news";
    } else {
        EXPECT_EQ(window.shortest, 1u);
    }
    EXPECT_EQ(drv.Close_Device(), 1);
    EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Libraries, VendorWin, ::testing::ValuesIn(kLibraries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VendorWinLibrary, MissingLibraryAndTheBackendsThereAre) {
    const std::string why = ErrorOf("r62-no-such-library.dll");
    const std::string head =
        "The FTDI D2XX library (r62-no-such-library.dll) could not be loaded: ";
    const std::string tail = ". Install the converter vendor's (FTDI's) D2XX driver.";
    ASSERT_GT(why.size(), head.size() + tail.size()) << why; // the system's reason between
    EXPECT_EQ(why.substr(0, head.size()), head);
    EXPECT_EQ(why.substr(why.size() - tail.size()), tail);
    EXPECT_EQ(why.find("libftdi"), std::string::npos) << why;

    // No libftdi here; "auto" is the vendor library, found beside the program.
    try {
        d2xx::MakeRealBackend("libftdi");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown backend \"libftdi\": choose vendor or auto.");
    }
    EXPECT_EQ(d2xx::MakeRealBackend("auto")->Name(), "vendor");
    EXPECT_EQ(d2xx::MakeRealBackend("vendor")->Name(), "vendor");
}

// A DLL planted in the current directory, and on PATH, is not loaded by name; the same
// file by its full path is.
TEST(VendorWinLibrary, NotFromTheCurrentDirectoryOrPath) {
    const std::string seed = std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                             "-" + std::to_string(::GetCurrentProcessId());
    const fs::path dir = fs::temp_directory_path() / ("r62-cwd-" + seed);
    fs::create_directories(dir);
    const std::string name = "r62-planted-" + seed + ".dll";
    fs::copy_file(ProgramDir() / "ftd2xx.dll", dir / name, fs::copy_options::overwrite_existing);

    const fs::path before = fs::current_path();
    fs::current_path(dir);
    std::string why;
    {
        wchar_t path[32768];
        const ::DWORD n = ::GetEnvironmentVariableW(L"PATH", path, 32768);
        ScopedEnvironment on_path(
            L"PATH",
            dir.wstring() + (n > 0 && n < 32768 ? L";" + std::wstring(path, n) : std::wstring()));
        why = ErrorOf(name);
    }
    fs::current_path(before);
    EXPECT_NE(why.find("(" + name + ") could not be loaded: "), std::string::npos) << why;

    const std::string full = Utf8(dir / name);
    EXPECT_EQ(ErrorOf(full), "");
    VendorBackend planted(full);
    d2xx::DWORD count = 0;
    EXPECT_EQ(planted.ListDevices(&count, nullptr, d2xx::FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 1u);
    // The loaded copy stays: the backend never unloads a library.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

} // namespace
