// The vendor backend, loading a stand-in for the vendor library built from the sim
// backend (fake_ftd2xx.cpp).
#include "d2xx/backends.h"
#include "d2xx/vendor_backend.h"
#include "sim/board.h"
#include "sim/sim_backend.h"
#include "tests/support/ftdi_fixture.h"

#include <dlfcn.h>

#include "platform/wait.h"
#include "tests/support/window_wait.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

using namespace d2xx;
using sim::SimBackend;

namespace {

std::string ErrorOf(const std::string& library) {
    try {
        VendorBackend v(library);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

class VendorBackendTest : public ftdi_test::DriverFixture {
  protected:
    VendorBackendTest() : vendor(std::make_shared<VendorBackend>(R62_FAKE_FTD2XX)) {
        void* lib = dlopen(R62_FAKE_FTD2XX, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(lib, nullptr);
        auto control = reinterpret_cast<void* (*)()>(dlsym(lib, "R62FakeD2xxSim"));
        EXPECT_NE(control, nullptr);
        sim = static_cast<SimBackend*>(control());
        sim->Converters().clear();
    }
    ~VendorBackendTest() override { sim->Converters().clear(); }

    std::shared_ptr<sim::Converter> AddBoard(uint32_t type, uint32_t id, const char* serial,
                                             const char* description) {
        auto c = std::make_shared<sim::Converter>();
        c->type = type;
        c->id = id;
        c->SetSerial(serial);
        c->SetDescription(description);
        c->peer = sim::MakeR62Board();
        sim->Add(c);
        return c;
    }

    std::shared_ptr<VendorBackend> vendor;
    SimBackend* sim = nullptr;
};

TEST(VendorLibrary, MissingLibraryIsExplained) {
    std::string why = ErrorOf("/nonexistent/libftd2xx.so");
    EXPECT_NE(why.find("could not be loaded"), std::string::npos) << why;
    EXPECT_NE(why.find("libftdi"), std::string::npos) << why;
}

TEST(VendorLibrary, LibraryWithoutTheEntryPointsIsRefused) {
    std::string why = ErrorOf(R62_USBSTUB);
    EXPECT_NE(why.find("FT_ListDevices"), std::string::npos) << why;
}

TEST_F(VendorBackendTest, ForwardsEveryCall) {
    auto h232 = AddBoard(FT_DEVICE_232H, 0x04036014, "FTH00001", "Single RS232-HS");
    auto x = AddBoard(FT_DEVICE_X_SERIES, 0x04036015, "DK000002", "FT230X Basic UART");
    x->driver_version = 0x00030204;
    EXPECT_EQ(vendor->Name(), "vendor");

    DWORD count = 0;
    ASSERT_EQ(vendor->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 2u);
    char text[64];
    ASSERT_EQ(vendor->ListDevices(reinterpret_cast<void*>(1), text,
                                  FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER),
              FT_OK);
    EXPECT_STREQ(text, "DK000002");

    FT_HANDLE h = nullptr, again = nullptr;
    ASSERT_EQ(vendor->Open(1, &h), FT_OK);
    EXPECT_EQ(vendor->Open(1, &again), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(vendor->SetBaudRate(h, 2000000), FT_OK);
    EXPECT_EQ(vendor->SetDataCharacteristics(h, FT_BITS_7, FT_STOP_BITS_2, FT_PARITY_EVEN), FT_OK);
    EXPECT_EQ(vendor->SetFlowControl(h, FT_FLOW_RTS_CTS, 0x11, 0x13), FT_OK);
    EXPECT_EQ(x->line.baud, 2000000u);
    EXPECT_EQ(x->line.data_bits, 7);
    EXPECT_EQ(x->line.stop_bits, 2);
    EXPECT_EQ(x->line.parity, 2);
    EXPECT_EQ(x->line.flow, FT_FLOW_RTS_CTS);

    const uint8_t read_firmware[] = {0x0D, 4, 0xFF};
    DWORD n = 0;
    ASSERT_EQ(vendor->Write(h, read_firmware, 3, &n), FT_OK);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(ftdi_test::WaitQueue(*vendor, h, 4), 4u);
    uint8_t reply[8] = {};
    ASSERT_EQ(vendor->Read(h, reply, sizeof reply, &n), FT_OK);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + n),
              (std::vector<uint8_t>{0x0D, 0x01, 0x1F, 0xFF}));
    EXPECT_EQ(vendor->Purge(h, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    EXPECT_EQ(x->CountCalls(sim::Call::Purge), 1u);

    FT_DEVICE type = 0;
    DWORD id = 0, version = 0, scratch = 0;
    char serial[16] = {}, description[64] = {};
    ASSERT_EQ(vendor->GetDeviceInfo(h, &type, &id, serial, description, &scratch), FT_OK);
    EXPECT_EQ(type, FT_DEVICE_X_SERIES);
    EXPECT_EQ(id, 0x04036015u);
    EXPECT_STREQ(serial, "DK000002");
    EXPECT_STREQ(description, "FT230X Basic UART");
    ASSERT_EQ(vendor->GetDriverVersion(h, &version), FT_OK);
    EXPECT_EQ(version, 0x00030204u);

    EXPECT_EQ(vendor->Close(h), FT_OK);
    EXPECT_EQ(vendor->Close(h), FT_INVALID_HANDLE);
    EXPECT_EQ(h232->CountCalls(sim::Call::Open), 0u);
}

TEST_F(VendorBackendTest, DriverRunsOverTheVendorLibrary) {
    AddBoard(FT_DEVICE_232R, 0x04036001, "A0000001", "FT232R USB UART"); // passed over
    auto x = AddBoard(FT_DEVICE_X_SERIES, 0x04036015, "DK000002", "FT230X Basic UART");
    SetBackend(vendor);
    EXPECT_EQ(drv.Find_Device(-1, -1), 1);
    EXPECT_EQ(OpenDevice(1), 88);
    EXPECT_EQ(drv.Read_Value(3), 0x011F);
    EXPECT_EQ(drv.Enter_Upload_Mode(), 1);
    EXPECT_EQ(drv.Close_Device(), 1);
    EXPECT_FALSE(x->open);
}

// The library refuses a converter that another program holds, and says only "not
// opened": the box names the holder of the converter with the serial number the
// library gives, or of the lone FTDI converter when it gives none. When that does not
// single one out, nobody is named.
TEST_F(VendorBackendTest, AConverterHeldElsewhereNamesItsHolder) {
    enum Named { kNobody, kFirst, kSecond };
    const struct {
        const char* first;   // serial number of the converter a second copy of the tool holds
        const char* refused; // the converter the library refuses, as it gives it
        bool second;         // another converter, which a programming utility holds
        Named named;
    } cases[] = {
        {"DK0AB1CD", "DK0AB1CD", true, kFirst},
        {"DK0AB1CD", "FT5XYZ12", true, kSecond},
        {"1-0000:00:01.0-1", "1-0000:00:01.0-", true, kFirst}, // its first 15 characters
        {"DK0AB1CD", "", false, kFirst},
        {"DK0AB1CD", "", true, kNobody},
        {"DK0AB1CD", "DK0XXXXX", false, kNobody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.refused) + (c.second ? ", with a second converter" : ""));
        usbstub::Reset();
        sim->Converters().clear();
        errors.clear();
        // The kernel's view: converters claimed through USB by other programs.
        const int first = usbstub::Plug(usbstub::FT230X(1, {3}, c.first));
        ASSERT_TRUE(usbstub::ClaimElsewhere(first, 4242, "r62-update"));
        const int second = c.second ? usbstub::Plug(usbstub::FT232H(1, {4}, "FT5XYZ12")) : 0;
        if (c.second) {
            ASSERT_TRUE(usbstub::ClaimElsewhere(second, 77, "flashrom"));
        }
        auto refused = AddBoard(FT_DEVICE_X_SERIES, 0x04036015, c.refused, "FT230X Basic UART");
        refused->in_use = sim::Converter::User{4242, "r62-update", "ttyUSB0"};
        VendorBackend::Options options;
        options.paths = Options().paths;
        SetBackend(std::make_shared<VendorBackend>(R62_FAKE_FTD2XX, options));

        EXPECT_EQ(drv.Find_Device(-1, -1), -1);
        const std::string why[] = {
            "", "converter 1-3: " + usbstub::UsbNode(first) + " is in use by PID 4242 (r62-update)",
            "converter 1-4: " + usbstub::UsbNode(second) + " is in use by PID 77 (flashrom)"};
        const std::string& expected = why[c.named];
        EXPECT_EQ(errors, std::vector<std::string>{"FT_Open - Device not opened..." +
                                                   (expected.empty() ? "" : "\n" + expected)});
        EXPECT_EQ(LastOpenError(), expected);
    }
}

// The stand-in library with its receive event, and built without it.
struct RxWaitCase {
    const char* name;
    const char* library;
    bool events;
};

class VendorRxWait : public ftdi_test::DriverFixture,
                     public ::testing::WithParamInterface<RxWaitCase> {
  protected:
    // The stand-in's own sim, emptied; once the library is loaded.
    SimBackend* Sim() {
        void* lib = dlopen(GetParam().library, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(lib, nullptr);
        auto control = reinterpret_cast<void* (*)()>(dlsym(lib, "R62FakeD2xxSim"));
        EXPECT_NE(control, nullptr);
        auto* sim = static_cast<SimBackend*>(control());
        sim->Converters().clear();
        return sim;
    }
};

// The tasks of this process, as the kernel lists them.
size_t Threads() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// A thread that has been joined may still be listed for a moment: asks until the count
// is `n`, for at most 5 s (a bound for a broken build).
size_t ThreadsOnceSettled(size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t now;
    while ((now = Threads()) != n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return now;
}

TEST_P(VendorRxWait, WakesWhenTheReplyArrives) {
    const auto& p = GetParam();
    // With the event, a wait without a time limit ends only when woken.
    auto vendor = std::make_shared<VendorBackend>(p.library);
    EXPECT_EQ(vendor->HasRxEvents(), p.events);
    void* lib = dlopen(p.library, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto control = reinterpret_cast<void* (*)()>(dlsym(lib, "R62FakeD2xxSim"));
    ASSERT_NE(control, nullptr);
    auto* sim = static_cast<SimBackend*>(control());
    sim->Converters().clear();
    auto board = sim::MakeR62Board();
    board->timing.first_byte_ms = 30; // real milliseconds in the stand-in
    sim->Add()->peer = board;

    FT_HANDLE h = nullptr;
    ASSERT_EQ(vendor->Open(0, &h), FT_OK);
    const uint8_t read_firmware[] = {0x0D, 4, 0xFF};
    DWORD n = 0;
    ASSERT_EQ(vendor->Write(h, read_firmware, 3, &n), FT_OK);
    // As the reply wait does: ask, and sleep until something may have come.
    auto wait = std::async(std::launch::async, [&] {
        DWORD queued = 0;
        for (;;) {
            const uint64_t seen = platform::WaitEpoch();
            if (vendor->GetQueueStatus(h, &queued) != FT_OK || queued >= 4) return queued;
            vendor->WaitForRx(h, queued, platform::kWaitForever, seen);
        }
    });
    // The bound only ends a test whose wake-up is broken.
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(wait.get(), 4u);

    // A halt or termination request ends a wait with nothing to come.
    uint8_t reply[4];
    ASSERT_EQ(vendor->Read(h, reply, 4, &n), FT_OK);
    const uint64_t seen = platform::WaitEpoch();
    auto halted = std::async(std::launch::async,
                             [&] { return vendor->WaitForRx(h, 0, platform::kWaitForever, seen); });
    platform::NotifyWaiters();
    ASSERT_EQ(halted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(halted.get(), FT_OK);

    EXPECT_EQ(vendor->Close(h), FT_OK);
    sim->Converters().clear();
}

// The window waits for a reply that comes 100 ms late. With the library's event the
// backend tells that it announces every arrival, so the window sleeps until the reply:
// a few waits, none cut short. Without, the waits are cut into 1 ms slices.
TEST_P(VendorRxWait, TheWindowSleepsUntilTheReply) {
    const auto& p = GetParam();
    SetBackend(std::make_shared<VendorBackend>(p.library));
    auto board = sim::MakeR62Board();
    Sim()->Add()->peer = board;
    ASSERT_EQ(Open_Link(0), 0);
    drv.Set_Line(0);

    board->timing.first_byte_ms = 100; // real milliseconds in the stand-in
    WindowWait window;
    {
        platform::ScopedUiHooks hooks(window.Hooks(platform::CurrentUiHooks()));
        ASSERT_TRUE(platform::CanWaitForWindow());
        EXPECT_EQ(drv.Read_Value(3), 0x011F);
    }
    EXPECT_GT(window.waits, 0);
    if (p.events) {
        EXPECT_GT(window.shortest, 1u);
        EXPECT_LE(window.waits, 10) << "woken without news";
    } else {
        EXPECT_EQ(window.shortest, 1u);
    }
}

// The thread that passes the library's event on lives from the open to the close, and
// only with the event.
TEST_P(VendorRxWait, TheCloseEndsTheEventsThread) {
    const auto& p = GetParam();
    VendorBackend vendor(p.library);
    SimBackend* sim = Sim();
    sim->Add()->peer = sim::MakeR62Board();
    FT_HANDLE h = nullptr;
    // The stand-in starts a thread of its own at its first open.
    ASSERT_EQ(vendor.Open(0, &h), FT_OK);
    const size_t open = Threads();
    ASSERT_EQ(vendor.Close(h), FT_OK);
    const size_t closed = open - (p.events ? 1 : 0);
    EXPECT_EQ(ThreadsOnceSettled(closed), closed);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(vendor.Open(0, &h), FT_OK);
        EXPECT_EQ(Threads(), open);
        // A reply under way while it closes.
        const uint8_t read_firmware[] = {0x0D, 4, 0xFF};
        DWORD n = 0;
        ASSERT_EQ(vendor.Write(h, read_firmware, 3, &n), FT_OK);
        ASSERT_EQ(vendor.Close(h), FT_OK);
        EXPECT_EQ(ThreadsOnceSettled(closed), closed);
    }
    sim->Converters().clear();
}

// The acquisition thread's wait ends once input has come, whether or not the library
// announces it.
TEST_P(VendorRxWait, InputThatCameIsSeen) {
    auto vendor = std::make_shared<VendorBackend>(GetParam().library);
    SetBackend(vendor);
    Sim()->Add()->peer = sim::MakeR62Board();
    ASSERT_EQ(Open_Link(0), 0);
    const FT_HANDLE h = LinkHandle.load();
    EXPECT_FALSE(Link_Rx_Changed(0));
    const uint8_t read_firmware[] = {0x0D, 4, 0xFF};
    DWORD n = 0;
    ASSERT_EQ(vendor->Write(h, read_firmware, 3, &n), FT_OK);
    DWORD queued = 0;
    // The bound only ends a test whose wait is broken.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const uint64_t seen = platform::WaitEpoch();
        ASSERT_EQ(vendor->GetQueueStatus(h, &queued), FT_OK);
        if (queued >= 4 || std::chrono::steady_clock::now() > end) break;
        vendor->WaitForRx(h, queued, 1000, seen);
    }
    ASSERT_EQ(queued, 4u);
    EXPECT_TRUE(Link_Rx_Changed(0));
    EXPECT_FALSE(Link_Rx_Changed(4));
}

INSTANTIATE_TEST_SUITE_P(Libraries, VendorRxWait,
                         ::testing::Values(RxWaitCase{"with_event", R62_FAKE_FTD2XX, true},
                                           RxWaitCase{"without_event", R62_FAKE_FTD2XX_NOEVENTS,
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs twice: with the stand-in on the library path (the vendor library loads) and
// without it (libftdi takes over).
TEST(MakeRealBackend, AutoPrefersTheVendorLibrary) {
    const char* path = std::getenv("LD_LIBRARY_PATH");
    bool stand_in_on_path = path && std::strstr(path, R62_FAKE_FTD2XX_DIR);
    bool loads = ErrorOf("libftd2xx.so").empty();
    if (stand_in_on_path) {
        ASSERT_TRUE(loads);
    }
    EXPECT_EQ(MakeRealBackend("auto")->Name(), loads ? "vendor" : "libftdi");
    if (loads) {
        EXPECT_EQ(MakeRealBackend("vendor")->Name(), "vendor");
    } else {
        EXPECT_THROW(MakeRealBackend("vendor"), std::runtime_error);
    }
}

} // namespace
