// The libftdi backend against modelled FTDI chips behind the libusb stand-in.
#include "d2xx/backends.h"
#include "tests/support/ftdi_fixture.h"

#include "platform/wait.h"

#include <ftdi.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <numeric>

using namespace d2xx;
using ftdi_test::BoardWire;
using ftdi_test::EchoPeer;
using ftdi_test::WaitGone;
using ftdi_test::WaitQueue;

namespace {

// Tests run on the fixture's backend, with a libftdi one put in place first; a test that needs
// other options calls UseLibftdi again before it plugs or opens anything. Opening a converter does
// not claim it: the first call that needs the chip does. Bytes injected before that are dropped by
// the claim's reset, so tests that inject claim first.
class LibftdiBackendTest : public ftdi_test::FtdiFixture {
  protected:
    LibftdiBackendTest() { UseLibftdi(); }

    // The check is an EXPECT, so a failed open is reported with its reason and the test goes on
    // with whatever handle Open left, null if it wrote none. The caller closes the handle.
    FT_HANDLE OpenOk(int index) {
        FT_HANDLE h = nullptr;
        EXPECT_EQ(backend->Open(index, &h), FT_OK) << backend->LastOpenError();
        return h;
    }
    // Opened and claimed: claiming resets the chip, which drops what it holds.
    FT_HANDLE OpenClaimed(int index) {
        // GetQueueStatus is the call that claims here: it needs the chip but sends no data and
        // takes none from the queue, so the test starts with an idle chip and may inject at once.
        FT_HANDLE h = OpenOk(index);
        DWORD q = 0;
        EXPECT_EQ(backend->GetQueueStatus(h, &q), FT_OK);
        return h;
    }
};

// Bytes that show loss, repetition and reordering. i * 7 alone would repeat every 256 bytes, and a
// lost 512-byte packet would leave no trace; i / 251 shifts the run. With seed 0, index 0 gives 0,
// index 256 gives 1792 + 1 = 1793, which is 1 as a byte, and index 512 gives 2. Different seeds
// tell two streams apart.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return v;
}

// Builds a chip the ready-made models do not cover. Fields not set here keep the model's defaults,
// the FTDI vendor id among them, so a caller that wants another vendor, unreadable strings or a
// chip silent when idle changes the result before plugging it in.
usbstub::DeviceModel Chip(uint16_t product, uint16_t bcd, uint8_t bus, std::vector<uint8_t> ports,
                          std::string name, std::string serial) {
    usbstub::DeviceModel s;
    s.product = product;
    s.bcd_device = bcd;
    s.bus = bus;
    s.ports = std::move(ports);
    s.product_name = std::move(name);
    s.serial = std::move(serial);
    return s;
}

// Six devices are plugged in out of order and four must be listed: the mouse has another vendor,
// the last one an FTDI vendor id with an unknown product. The order is by bus, then by the port
// path number by number, a shorter path before a longer one it begins: 1-1.2, 1-3, 2-1, 2-1.4.
TEST_F(LibftdiBackendTest, ListsFtdiConvertersInBusAndPortOrder) {
    usbstub::Plug(usbstub::FT232H(2, {1, 4}, "FTH0001"));
    auto mouse = Chip(0xC52B, 0x1201, 1, {2}, "USB Receiver", "");
    mouse.vendor = 0x046D;
    usbstub::Plug(mouse);
    usbstub::Plug(usbstub::FT230X(1, {3}, "DKX0002"));
    auto mute = Chip(0x6001, 0x0600, 1, {1, 2}, "FT232R USB UART", "A5000003");
    mute.strings_readable = false;
    usbstub::Plug(mute);
    usbstub::Plug(Chip(0x6010, 0x0700, 2, {1}, "Dual RS232-HS", "FT2H0004"));
    usbstub::Plug(Chip(0x1234, 0x1000, 1, {4}, "Not ours", "X")); // FTDI vendor, unknown id

    DWORD count = 0;
    ASSERT_EQ(backend->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    ASSERT_EQ(count, 4u);

    struct Expected {
        const char* path;
        FT_DEVICE type;
        const char* description;
        const char* serial;
    };
    const Expected expected[] = {
        {"1-1.2", FT_DEVICE_232R, "", ""}, // strings unreadable, listed all the same
        {"1-3", FT_DEVICE_X_SERIES, "FT230X Basic UART", "DKX0002"},
        {"2-1", FT_DEVICE_2232H, "Dual RS232-HS", "FT2H0004"},
        {"2-1.4", FT_DEVICE_232H, "Single RS232-HS", "FTH0001"},
    };
    auto scan = backend->Scan();
    ASSERT_EQ(scan.size(), std::size(expected));
    for (size_t i = 0; i < scan.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scan[i].path, expected[i].path);
        EXPECT_EQ(scan[i].type, expected[i].type);
        char buf[64];
        // Filled with a non-zero byte so that the empty strings expected of the first converter
        // prove a terminator was written, not that the buffer happened to be zero.
        std::memset(buf, 'x', sizeof buf);
        // With FT_LIST_BY_INDEX the first argument is the index itself carried in a pointer, not
        // an address, hence the cast.
        ASSERT_EQ(backend->ListDevices(reinterpret_cast<void*>(i), buf,
                                       FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION),
                  FT_OK);
        EXPECT_STREQ(buf, expected[i].description);
        ASSERT_EQ(backend->ListDevices(reinterpret_cast<void*>(i), buf,
                                       FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER),
                  FT_OK);
        EXPECT_STREQ(buf, expected[i].serial);
    }
    // Four converters have the indices 0 to 3, so 4 is the first one past the end.
    char buf[64];
    EXPECT_EQ(backend->ListDevices(reinterpret_cast<void*>(4), buf,
                                   FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION),
              FT_DEVICE_NOT_FOUND);

    char serials[4][64];
    // FT_LIST_ALL takes an array of buffer pointers closed by a null one, hence five entries for
    // four converters. The second argument now receives the count, where by index it was the text
    // buffer.
    char* pointers[5] = {serials[0], serials[1], serials[2], serials[3], nullptr};
    count = 0;
    ASSERT_EQ(backend->ListDevices(pointers, &count, FT_LIST_ALL | FT_OPEN_BY_SERIAL_NUMBER),
              FT_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_STREQ(serials[1], "DKX0002");
    EXPECT_STREQ(serials[3], "FTH0001");

    // The same order on every scan, and an index opens the converter it listed.
    FT_HANDLE h = OpenOk(3);
    FT_DEVICE type = 0;
    ASSERT_EQ(backend->GetDeviceInfo(h, &type, nullptr, nullptr, nullptr, nullptr), FT_OK);
    EXPECT_EQ(type, FT_DEVICE_232H);
    EXPECT_EQ(backend->Close(h), FT_OK);
}

// The type depends on the device release as well as the product id: product 0x6001 is an FT232R
// with release 0x0600 but a BM with 0x0400, and 0x6015 with the unknown release 0x2400 gives
// FT_DEVICE_UNKNOWN, yet still opens. The id is the vendor in the upper half and the product in
// the lower: 0x0403 and 0x6001 make 0x04036001.
TEST_F(LibftdiBackendTest, DeviceInfoFromUsbDescriptors) {
    struct Case {
        usbstub::DeviceModel model;
        FT_DEVICE type;
        DWORD id;
    };
    const Case cases[] = {
        {usbstub::FT232H(1, {1}, "FT5XYZ12"), FT_DEVICE_232H, 0x04036014},
        {usbstub::FT230X(1, {1}, "DK0AB1CD"), FT_DEVICE_X_SERIES, 0x04036015},
        {Chip(0x6001, 0x0600, 1, {1}, "FT232R USB UART", "A1B2C3"), FT_DEVICE_232R, 0x04036001},
        {Chip(0x6011, 0x0800, 1, {1}, "Quad RS232-HS", "Q1"), FT_DEVICE_4232H, 0x04036011},
        {Chip(0x6001, 0x0400, 1, {1}, "FT232BM", "B1"), FT_DEVICE_BM, 0x04036001},
        {Chip(0x6015, 0x2400, 1, {1}, "Future chip", "F1"), FT_DEVICE_UNKNOWN, 0x04036015},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model.product_name);
        // Takes the previous case's chip away, so that index 0 is this case's. The backend stays
        // the same one throughout, so it must look at the bus afresh at each open.
        usbstub::Reset();
        usbstub::Plug(c.model);
        FT_HANDLE h = OpenOk(0);
        FT_DEVICE type = 99;
        DWORD id = 0;
        char serial[16], description[64];
        // Both buffers start full of 'x', so the checks below see each byte the call leaves alone.
        // For the serial "A1B2C3" the six characters must be followed by ten zeros to fill the 16
        // bytes.
        std::memset(serial, 'x', sizeof serial);
        std::memset(description, 'x', sizeof description);
        DWORD scratch = 0;
        ASSERT_EQ(backend->GetDeviceInfo(h, &type, &id, serial, description, &scratch), FT_OK);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(id, c.id);
        EXPECT_STREQ(serial, c.model.serial.c_str());
        EXPECT_STREQ(description, c.model.product_name.c_str());
        // Filled whole: zeros after the text.
        EXPECT_EQ(
            std::string(serial + c.model.serial.size(), sizeof serial - c.model.serial.size()),
            std::string(sizeof serial - c.model.serial.size(), '\0'));
        EXPECT_EQ(std::string(description + c.model.product_name.size(),
                              sizeof description - c.model.product_name.size()),
                  std::string(sizeof description - c.model.product_name.size(), '\0'));
        EXPECT_EQ(backend->Close(h), FT_OK);
    }
}

// The caller passes no buffer sizes, so the backend must keep to the fixed ones of the interface:
// 16 bytes for a serial, 64 for a description, terminator included. Of 40 characters 15 remain,
// and of 120 characters 63. A longer copy would overwrite the caller's memory, which the guard
// bytes stand for.
TEST_F(LibftdiBackendTest, LongStringsAreCutToTheBuffers) {
    auto model = usbstub::FT230X(1, {1}, std::string(40, 'S'));
    model.product_name = std::string(120, 'D');
    usbstub::Plug(model);
    FT_HANDLE h = OpenOk(0);
    // Guard bytes right after each buffer must survive.
    char serial[16 + 8], description[64 + 8];
    std::memset(serial, '#', sizeof serial);
    std::memset(description, '#', sizeof description);
    ASSERT_EQ(backend->GetDeviceInfo(h, nullptr, nullptr, serial, description, nullptr), FT_OK);
    EXPECT_EQ(std::string(serial), std::string(15, 'S'));
    EXPECT_EQ(std::string(description), std::string(63, 'D'));
    EXPECT_EQ(std::string(serial + 16, 8), std::string(8, '#'));
    EXPECT_EQ(std::string(description + 64, 8), std::string(8, '#'));

    char listed[64 + 8];
    std::memset(listed, '#', sizeof listed);
    // The null first argument is index 0 here. The listing has a copy of the text of its own, so
    // its limit is checked apart from GetDeviceInfo's.
    ASSERT_EQ(backend->ListDevices(nullptr, listed, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION),
              FT_OK);
    EXPECT_EQ(std::string(listed), std::string(63, 'D'));
    EXPECT_EQ(std::string(listed + 64, 8), std::string(8, '#'));
    backend->Close(h);
}

TEST_F(LibftdiBackendTest, OpenInfoAndCloseLeaveTheKernelDriverAlone) {
    int chip = usbstub::Plug(usbstub::FT230X(1, {1}));
    // Checks that the chip is as it was when plugged in: driver bound, no claim or detach even for
    // a moment, since these are counts, and no control request sent. The tty lookup checks the
    // same from the system's side, where another program would look for the port.
    auto untouched = [&](const char* step) {
        SCOPED_TRACE(step);
        auto s = usbstub::GetState(chip);
        EXPECT_TRUE(s.kernel_driver);
        EXPECT_EQ(s.claims, 0);
        EXPECT_EQ(s.detaches, 0);
        EXPECT_TRUE(usbstub::Controls(chip).empty()); // no reset, no latency timer
        EXPECT_EQ(ConverterTty(Options().paths, "1-1"), "ttyUSB0");
    };
    FT_HANDLE h = OpenOk(0);
    untouched("open");
    FT_DEVICE type = 0;
    DWORD id = 0, version = 0, count = 0;
    char serial[16], description[64];
    ASSERT_EQ(backend->GetDeviceInfo(h, &type, &id, serial, description, nullptr), FT_OK);
    EXPECT_EQ(type, FT_DEVICE_X_SERIES);
    ASSERT_EQ(backend->GetDriverVersion(h, &version), FT_OK);
    ASSERT_EQ(backend->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    untouched("device information");

    // A converter already open is refused a second time, even though the first handle has not
    // claimed it, and the output handle stays null.
    FT_HANDLE again = nullptr;
    EXPECT_EQ(backend->Open(0, &again), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(backend->Close(h), FT_OK);
    untouched("close");
    EXPECT_EQ(usbstub::GetState(chip).open_handles, 0);

    // Reopening works, with a new handle.
    FT_HANDLE h2 = OpenOk(0);
    // The value of a closed handle does not come back at the next open, so a caller still holding
    // the old one cannot reach the new connection by mistake.
    EXPECT_NE(h2, h);
    EXPECT_EQ(backend->Close(h2), FT_OK);
}

TEST_F(LibftdiBackendTest, CloseBindsTheKernelDriverEvenWhereTheUserHadUnboundIt) {
    // libusb reattaches on release whenever detaching was automatic (seen in the guest
    // of scripts/usb-e2e.sh): a converter unbound from ftdi_sio by hand gets it back.
    int chip = usbstub::Plug(usbstub::FT230X(1, {1}));
    usbstub::SetKernelDriver(chip, false);
    FT_HANDLE h = OpenOk(0);
    // The claim is what this test depends on: the driver comes back when a claimed interface is
    // released, so without a call that uses the chip Close would have nothing to release.
    DWORD q = 0;
    ASSERT_EQ(backend->GetQueueStatus(h, &q), FT_OK); // the first use claims it
    EXPECT_TRUE(usbstub::GetState(chip).claimed);
    EXPECT_EQ(backend->Close(h), FT_OK);
    EXPECT_TRUE(usbstub::GetState(chip).kernel_driver);
}

// Each row makes one call as the first on a freshly opened converter and then looks at whether the
// chip was claimed. A claim takes the kernel driver and its tty away from the rest of the system,
// so it must wait until a call needs the chip, and happen once.
TEST_F(LibftdiBackendTest, TheFirstCallThatNeedsTheChipClaimsItAndCloseGivesItBack) {
    using Call = std::function<FT_STATUS(LibftdiBackend&, FT_HANDLE)>;
    struct Case {
        const char* name;
        Call call;
        FT_STATUS status;
        bool claims;
    };
    // Static, so that the lambdas in the table can use them without capturing. The count is shared
    // by the rows, and none of them checks its value.
    static uint8_t bytes[8] = {0x0D, 0xFF};
    static DWORD n = 0;
    const Case cases[] = {
        {"SetBaudRate", [](auto& b, auto h) { return b.SetBaudRate(h, 115200); }, FT_OK, true},
        {"SetDataCharacteristics",
         [](auto& b, auto h) { return b.SetDataCharacteristics(h, 8, 0, 0); }, FT_OK, true},
        {"SetFlowControl", [](auto& b, auto h) { return b.SetFlowControl(h, 0, 0x11, 0x13); },
         FT_OK, true},
        {"Purge", [](auto& b, auto h) { return b.Purge(h, FT_PURGE_RX | FT_PURGE_TX); }, FT_OK,
         true},
        {"Write", [](auto& b, auto h) { return b.Write(h, bytes, 2, &n); }, FT_OK, true},
        {"Read", [](auto& b, auto h) { return b.Read(h, bytes, 8, &n); }, FT_OK, true},
        {"GetQueueStatus", [](auto& b, auto h) { return b.GetQueueStatus(h, &n); }, FT_OK, true},
        // Settings the chip decides on are passed on to it.
        {"word length 5", [](auto& b, auto h) { return b.SetDataCharacteristics(h, 5, 0, 0); },
         FT_OK, true},
        {"flow control 0x0800", [](auto& b, auto h) { return b.SetFlowControl(h, 0x0800, 0, 0); },
         FT_OK, true},
        {"purge mask 4", [](auto& b, auto h) { return b.Purge(h, 4); }, FT_OK, true},
        // A call refused for its arguments takes nothing.
        {"baud rate 0", [](auto& b, auto h) { return b.SetBaudRate(h, 0); }, FT_IO_ERROR, false},
        {"no read buffer", [](auto& b, auto h) { return b.Read(h, nullptr, 8, &n); },
         FT_INVALID_PARAMETER, false},
    };
    // A new chip for each row makes the claim counter start at zero. Without that, a row that
    // claims nothing could not be told from one that follows a claim.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbstub::Reset();
        int chip = usbstub::Plug(usbstub::FT230X(1, {1}));
        FT_HANDLE h = OpenOk(0);
        ASSERT_EQ(c.call(*backend, h), c.status);
        auto s = usbstub::GetState(chip);
        EXPECT_EQ(s.claims, c.claims ? 1 : 0);
        // Claimed and bound to the kernel driver exclude each other: the claim detaches the
        // driver, so its tty disappears as well. The latency timer tells the same story, 1 ms
        // being set with the claim and 16 ms being the chip's own.
        EXPECT_EQ(s.kernel_driver, !c.claims);
        EXPECT_EQ(ConverterTty(Options().paths, "1-1"), c.claims ? "" : "ttyUSB0");
        EXPECT_EQ(s.latency_ms, c.claims ? 1 : 16);
        // Later calls use the claim made.
        DWORD q = 0;
        // In the rows refused for their arguments this call makes the first claim, and in the
        // others it finds one made. Either way the count ends at one, and Close has a claim to
        // give back.
        ASSERT_EQ(backend->GetQueueStatus(h, &q), FT_OK);
        EXPECT_EQ(usbstub::GetState(chip).claims, 1);

        EXPECT_EQ(backend->Close(h), FT_OK);
        s = usbstub::GetState(chip);
        EXPECT_TRUE(s.kernel_driver);
        EXPECT_FALSE(s.claimed);
        EXPECT_EQ(s.open_handles, 0);
        EXPECT_EQ(ConverterTty(Options().paths, "1-1"), "ttyUSB0");
    }
}

// Four ways in which another program may hold the converter: its tty open before or after our
// open, a lock file, and a claim through USB. In each the backend must refuse, name the program
// and its PID, and leave the chip untouched; once the program is gone the same converter must
// work.
TEST_F(LibftdiBackendTest, AProgramUsingTheConverterKeepsIt) {
    const std::string tty_user = "converter 1-1: /dev/ttyUSB0 is in use by PID 4321 (minicom)";
    auto write = [](const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    };
    struct Case {
        const char* name;
        bool before_open; // the program was there first, else it came between open and use
        std::function<void(int chip)> start;
        std::function<void()> end;
        std::function<std::string(int chip)> why;
    };
    auto tty_held = [&](int) { return tty_user; };
    const Case cases[] = {
        {"tty open", true, [](int chip) { usbstub::HoldTty(chip, 4321, "minicom"); },
         [] { usbstub::EndProcess(4321); }, tty_held},
        {"tty opened after the converter", false,
         [](int chip) { usbstub::HoldTty(chip, 4321, "minicom"); },
         [] { usbstub::EndProcess(4321); }, tty_held},
        {"lock file", true,
         [&](int) {
             // The lock file holds only a PID; the program's name in the message comes from comm
             // under that PID. Both files lie below the fixture's root, not in the real system
             // directories.
             write(root + "/proc/4321/comm", "minicom\n");
             // The PID stands right-aligned in ten characters, as serial programs write such
             // files. Ending the process removes its proc directory but leaves this file, so the
             // last part of the case also checks that a lock whose owner no longer exists does not
             // keep the converter from opening.
             write(root + "/run/lock/LCK..ttyUSB0", "      4321\n");
         },
         [&] { std::filesystem::remove_all(root + "/proc/4321"); }, tty_held},
        {"claim through USB", true, [](int chip) { usbstub::ClaimElsewhere(chip, 77, "flashrom"); },
         [] { usbstub::EndProcess(77); },
         [](int chip) {
             return "converter 1-1: " + usbstub::UsbNode(chip) + " is in use by PID 77 (flashrom)";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbstub::Reset();
        // The trace collects over the whole test; emptied here, its last line can only be from
        // this case.
        trace.Clear();
        int chip = usbstub::Plug(usbstub::FT230X(1, {1}));
        // The wire records what reaches the board, which shows below that the refused write of
        // "ab" sent nothing.
        BoardWire wire(chip, std::make_shared<EchoPeer>());
        FT_HANDLE h = nullptr;
        if (c.before_open) {
            c.start(chip);
            EXPECT_EQ(backend->Open(0, &h), FT_DEVICE_NOT_OPENED);
        } else {
            h = OpenOk(0);
            c.start(chip);
            // Refused at the first use, and at every use after it.
            EXPECT_EQ(backend->Purge(h, FT_PURGE_RX), FT_DEVICE_NOT_OPENED);
            DWORD n = 0;
            EXPECT_EQ(backend->Write(h, "ab", 2, &n), FT_DEVICE_NOT_OPENED);
            EXPECT_EQ(backend->GetQueueStatus(h, &n), FT_DEVICE_NOT_OPENED);
            EXPECT_EQ(backend->Close(h), FT_OK);
        }
        EXPECT_EQ(backend->LastOpenError(), c.why(chip));
        // A refused claim is traced here; a refused open by the link layer that opens.
        auto lines = trace.Lines();
        if (!c.before_open) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), c.why(chip));
        }
        // A refusal has to come before anything is done to the chip. A claim would detach the
        // driver and hang up the other program's tty, and a control request could change the line
        // settings it is using, so all of these must be absent.
        auto s = usbstub::GetState(chip);
        EXPECT_EQ(s.claims, 0);
        EXPECT_EQ(s.hangups, 0);
        EXPECT_TRUE(usbstub::Controls(chip).empty());
        EXPECT_TRUE(wire.Written().empty());

        // Once the program has let go, the converter is ours.
        c.end();
        h = OpenOk(0);
        EXPECT_EQ(backend->Purge(h, FT_PURGE_RX), FT_OK);
        EXPECT_EQ(usbstub::GetState(chip).claims, 1);
        EXPECT_EQ(backend->Close(h), FT_OK);
        EXPECT_TRUE(usbstub::GetState(chip).kernel_driver);
    }
}

// Two converters give the valid indices 0 and 1, so -1 and 2 lie just outside on either side. The
// second is present but may not be opened, which is a different status from an index with nothing
// behind it.
TEST_F(LibftdiBackendTest, OpenFailures) {
    auto locked = usbstub::FT232H(1, {2});
    locked.accessible = false;
    usbstub::Plug(usbstub::FT230X(1, {1}));
    usbstub::Plug(locked);

    FT_HANDLE h = nullptr;
    EXPECT_EQ(backend->Open(-1, &h), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(backend->Open(2, &h), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(backend->Open(0, nullptr), FT_INVALID_PARAMETER);
    // A converter the user may not open is listed, and opening it says why and what to do.
    EXPECT_EQ(backend->Scan().size(), 2u);
    EXPECT_EQ(backend->Open(1, &h), FT_DEVICE_NOT_OPENED);
    const std::string why = backend->LastOpenError();
    // The message is checked in pieces because the device number that ends the path is not fixed
    // by the test; the 001 before it is the bus.
    for (const char* part : {"converter 1-2: access denied to /dev/bus/usb/001/",
                             "70-r62-update-ftdi.rules", "group", "docs/real-converters.md"})
        EXPECT_NE(why.find(part), std::string::npos) << part << " not in: " << why;
    // The failed opens left nothing claimed: index 0 still opens, and clears the reason.
    FT_HANDLE ok = OpenOk(0);
    EXPECT_EQ(backend->LastOpenError(), "");
    EXPECT_EQ(backend->Close(ok), FT_OK);
}

// Three kinds of bad handle: one that was valid until closed, a made-up value and null. The
// made-up value must be turned down by looking it up, as following it as a pointer would crash.
TEST_F(LibftdiBackendTest, EveryCallOnAClosedOrUnknownHandleIsInvalid) {
    usbstub::Plug(usbstub::FT230X(1, {1}));
    FT_HANDLE h = OpenOk(0);
    ASSERT_EQ(backend->Close(h), FT_OK);
    for (FT_HANDLE bad : {h, reinterpret_cast<FT_HANDLE>(0x42), FT_HANDLE(nullptr)}) {
        uint8_t buf[4] = {1, 2, 3, 4};
        // Not zero, so that the checks after Read and Write show the count was cleared even though
        // the call failed; a caller that ignores the status then sees no bytes moved.
        DWORD n = 7;
        FT_DEVICE type;
        EXPECT_EQ(backend->Close(bad), FT_INVALID_HANDLE);
        EXPECT_EQ(backend->Read(bad, buf, 4, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(n, 0u);
        n = 7;
        EXPECT_EQ(backend->Write(bad, buf, 4, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(backend->SetBaudRate(bad, 9600), FT_INVALID_HANDLE);
        EXPECT_EQ(backend->SetDataCharacteristics(bad, 8, 0, 0), FT_INVALID_HANDLE);
        EXPECT_EQ(backend->SetFlowControl(bad, 0, 0x11, 0x13), FT_INVALID_HANDLE);
        EXPECT_EQ(backend->Purge(bad, FT_PURGE_RX), FT_INVALID_HANDLE);
        EXPECT_EQ(backend->GetQueueStatus(bad, &n), FT_INVALID_HANDLE);
        // The handle is judged before the other arguments: with a null buffer and a null count as
        // well, the answer is still FT_INVALID_HANDLE, and neither pointer may be written through.
        EXPECT_EQ(backend->Read(bad, nullptr, 4, nullptr), FT_INVALID_HANDLE);
        EXPECT_EQ(backend->Write(bad, nullptr, 4, nullptr), FT_INVALID_HANDLE);
        EXPECT_EQ(backend->GetDeviceInfo(bad, &type, &n, nullptr, nullptr, nullptr),
                  FT_INVALID_HANDLE);
        EXPECT_EQ(backend->GetDriverVersion(bad, &n), FT_INVALID_HANDLE);
    }
}

// Line settings go to the chip as the vendor's library sends them; what the chip refuses
// gives FT_IO_ERROR. QEMU's FT232BM model refuses some settings that the chips take.
TEST_F(LibftdiBackendTest, LineSettingsReachTheChip) {
    auto qemu = usbstub::FT230X(1, {1});
    qemu.product_name = "QEMU USB SERIAL";
    qemu.refuses_unusual_lines = true;
    for (auto model : {usbstub::FT230X(1, {1}), usbstub::FT232H(1, {1}), qemu}) {
        SCOPED_TRACE(model.product_name);
        usbstub::Reset();
        int chip = usbstub::Plug(model);
        FT_HANDLE h = OpenOk(0);
        // Returns the requests of one kind sent since the last look and clears the whole log,
        // those of other kinds too. Calling it therefore also serves to discard what went before,
        // and a second call straight after it finds nothing.
        auto requests = [&](uint8_t request) {
            std::vector<usbstub::Control> out;
            for (const auto& c : usbstub::Controls(chip))
                if (c.request == request) out.push_back(c);
            usbstub::ClearControls(chip);
            return out;
        };

        // The highest rate comes last, as the checks below expect the chip to be still at 3000000
        // after the refused ones. The tolerance is relative: for 115200 it is 3456 either way.
        for (ULONG baud : {2000000u, 115200u, 9600u, 3000000u}) {
            ASSERT_EQ(backend->SetBaudRate(h, baud), FT_OK) << baud;
            // The chip reaches a rate within 3 % of the one asked for.
            EXPECT_NEAR(usbstub::GetState(chip).baud, baud, baud * 0.03) << baud;
        }
        EXPECT_EQ(usbstub::GetState(chip).baud, 3000000u);
        // Out of reach: refused with FT_IO_ERROR, and nothing is sent.
        requests(0x03);
        for (ULONG baud : {0u, 50u, 170u, 20000000u})
            EXPECT_EQ(backend->SetBaudRate(h, baud), FT_IO_ERROR) << baud;
        EXPECT_TRUE(requests(0x03).empty());
        EXPECT_EQ(usbstub::GetState(chip).baud, 3000000u);

        struct Data {
            UCHAR bits, stop, parity;
            uint16_t sent;
            bool unusual; // refused by QEMU's model
        };
        // The value sent holds the word length in the low byte, the parity from bit 8 and the stop
        // bits from bit 11. For 7 bits, stop 2 and parity 2 that is 0x0007 + 0x0200 + 0x1000 =
        // 0x1207; for 8 bits with stop 1 it is 0x0008 + 0x0800 = 0x0808.
        for (Data d : {Data{8, 0, 0, 0x0008, false}, Data{7, 2, 2, 0x1207, false},
                       Data{8, 0, 1, 0x0108, false}, Data{5, 0, 0, 0x0005, false},
                       Data{8, 0, 3, 0x0308, true}, Data{8, 0, 4, 0x0408, true},
                       Data{8, 0, 5, 0x0508, true}, Data{8, 1, 0, 0x0808, true}}) {
            SCOPED_TRACE(int(d.bits) * 100 + d.stop * 10 + d.parity);
            const bool refused = d.unusual && model.refuses_unusual_lines;
            ASSERT_EQ(backend->SetDataCharacteristics(h, d.bits, d.stop, d.parity),
                      refused ? FT_IO_ERROR : FT_OK);
            // One request is expected for a refused setting too: the backend sends it and reports
            // the chip's answer, and does not decide by itself what a chip supports.
            auto sent = requests(0x04);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].value, d.sent);
            auto s = usbstub::GetState(chip);
            if (!refused) {
                EXPECT_EQ(s.data_bits, d.bits);
                EXPECT_EQ(s.stop_bits, d.stop);
                EXPECT_EQ(s.parity, d.parity);
            }
        }

        // The flow bits as they come; the characters only with XON/XOFF alone; RTS or DTR
        // raised with the handshake that uses it (modem control 0x0202, 0x0101).
        struct Flow {
            USHORT flow;
            uint16_t chars;
            std::vector<uint16_t> modem;
        };
        // In a modem value the upper byte says which lines to change and the lower byte their new
        // level, so 0x0202 raises RTS and leaves DTR as it is. With RTS/CTS and XON/XOFF asked for
        // together, neither the characters nor a raised line are sent, only the flow bits.
        for (const Flow& f :
             {Flow{FT_FLOW_RTS_CTS, 0, {0x0202}}, Flow{FT_FLOW_DTR_DSR, 0, {0x0101}},
              Flow{FT_FLOW_XON_XOFF, 0x1311, {}}, Flow{FT_FLOW_RTS_CTS | FT_FLOW_XON_XOFF, 0, {}},
              Flow{0x0800, 0, {}}, Flow{FT_FLOW_NONE, 0, {}}}) {
            SCOPED_TRACE(f.flow);
            ASSERT_EQ(backend->SetFlowControl(h, f.flow, 0x11, 0x13), FT_OK);
            auto s = usbstub::GetState(chip);
            EXPECT_EQ(s.flow, f.flow);
            // XOFF is in the upper byte and XON in the lower: 0x13 and 0x11 make 0x1311. In the
            // other rows both must be zero although the call passed the characters.
            EXPECT_EQ(s.xoff << 8 | s.xon, f.chars);
            std::vector<uint16_t> modem;
            for (const auto& c : requests(0x01)) modem.push_back(c.value);
            EXPECT_EQ(modem, f.modem);
            usbstub::ClearControls(chip);
        }
        // Every row above passed 0x11 and 0x13, so other characters are needed to show that the
        // chip gets the caller's and not fixed ones.
        EXPECT_EQ(backend->SetFlowControl(h, FT_FLOW_XON_XOFF, 0x21, 0x23), FT_OK);
        EXPECT_EQ(usbstub::GetState(chip).xon, 0x21);
        EXPECT_EQ(usbstub::GetState(chip).xoff, 0x23);
        backend->Close(h);
    }
}

TEST_F(LibftdiBackendTest, BytesMakeTheRoundTripWithoutStatusBytes) {
    // Full-speed (64-byte) and high-speed (512-byte) packets, one short write and
    // writes longer than a USB transfer; and a chip that sends no status-only packets
    // while it has nothing, as QEMU's FT232BM model does.
    auto quiet = Chip(0x6001, 0x0400, 1, {1}, "QEMU USB SERIAL", "1-0000:00:01.0-1");
    quiet.status_when_idle = false;
    for (auto model : {usbstub::FT230X(1, {1}), usbstub::FT232H(1, {1}), quiet}) {
        // Each packet from the chip begins with two status bytes, which leaves 62 of 64 bytes for
        // data, or 510 of 512. The 3 bytes fit in one packet; 300 need at least five on the
        // full-speed chip, where a status pair left in the data would show up in the middle.
        for (size_t size : {size_t(3), size_t(300), size_t(9000)}) {
            SCOPED_TRACE(model.product_name + " " + std::to_string(size));
            usbstub::Reset();
            int chip = usbstub::Plug(model);
            BoardWire wire(chip, std::make_shared<EchoPeer>());
            FT_HANDLE h = OpenOk(0);

            auto sent = Pattern(size, static_cast<uint8_t>(size));
            DWORD written = 0;
            ASSERT_EQ(backend->Write(h, sent.data(), DWORD(size), &written), FT_OK);
            EXPECT_EQ(written, size);
            // Checked without waiting: when Write returns, the bytes have already reached the
            // board.
            EXPECT_EQ(wire.Written(), sent);

            std::vector<uint8_t> got;
            // The echo may come in pieces, so it is gathered over several reads; 9000 bytes take
            // at least nine with this buffer. The deadline ends the loop if bytes are lost, and
            // the comparison after it then fails on the shorter result.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (got.size() < size && std::chrono::steady_clock::now() < end) {
                WaitQueue(*backend, h, 1);
                uint8_t buf[1000];
                DWORD n = 0;
                ASSERT_EQ(backend->Read(h, buf, sizeof buf, &n), FT_OK);
                got.insert(got.end(), buf, buf + n);
            }
            EXPECT_EQ(got, sent);
            DWORD q = 99;
            EXPECT_EQ(backend->GetQueueStatus(h, &q), FT_OK);
            EXPECT_EQ(q, 0u);
            backend->Close(h);
        }
    }
}

TEST_F(LibftdiBackendTest, ReadTakesNoMoreThanAskedOrQueued) {
    int chip = usbstub::Plug(usbstub::FT230X(1, {1}));
    FT_HANDLE h = OpenOk(0);
    uint8_t buf[64];
    DWORD n = 99;
    // This first read also claims the chip. Were the bytes below injected before it, the claim's
    // reset would drop them.
    ASSERT_EQ(backend->Read(h, buf, sizeof buf, &n), FT_OK); // nothing queued: no wait
    EXPECT_EQ(n, 0u);

    auto sent = Pattern(10);
    usbstub::Inject(chip, sent);
    ASSERT_EQ(WaitQueue(*backend, h, 10), 10u);
    // Of the 10 bytes queued 4 are taken, 6 stay in order, and the next read asks for 64 and gets
    // those 6 at once: a read does not wait for its buffer to fill.
    ASSERT_EQ(backend->Read(h, buf, 4, &n), FT_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4),
              std::vector<uint8_t>(sent.begin(), sent.begin() + 4));
    DWORD q = 0;
    ASSERT_EQ(backend->GetQueueStatus(h, &q), FT_OK);
    EXPECT_EQ(q, 6u);
    ASSERT_EQ(backend->Read(h, buf, sizeof buf, &n), FT_OK);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6),
              std::vector<uint8_t>(sent.begin() + 4, sent.end()));
    EXPECT_EQ(backend->Read(h, nullptr, 4, &n), FT_INVALID_PARAMETER);
    EXPECT_EQ(backend->GetQueueStatus(h, nullptr), FT_INVALID_PARAMETER);
    backend->Close(h);
}

TEST_F(LibftdiBackendTest, PurgeEmptiesChipAndQueue) {
    int chip = usbstub::Plug(usbstub::FT230X(1, {1}));
    BoardWire wire(chip, std::make_shared<EchoPeer>());
    FT_HANDLE h = OpenClaimed(0);
    usbstub::Inject(chip, Pattern(100));
    ASSERT_EQ(WaitQueue(*backend, h, 100), 100u);
    // Drops the requests made by the claim, whose reset would otherwise stand in front of those
    // collected below.
    usbstub::ClearControls(chip);

    ASSERT_EQ(backend->Purge(h, FT_PURGE_RX), FT_OK);
    DWORD q = 99;
    ASSERT_EQ(backend->GetQueueStatus(h, &q), FT_OK);
    EXPECT_EQ(q, 0u);
    ASSERT_EQ(backend->Purge(h, FT_PURGE_TX), FT_OK);
    ASSERT_EQ(backend->Purge(h, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    // Other bits are passed over, as the vendor's library does.
    EXPECT_EQ(backend->Purge(h, 4), FT_OK);
    EXPECT_EQ(backend->Purge(h, 0), FT_OK);
    EXPECT_EQ(backend->Purge(h, FT_PURGE_TX | 0x10), FT_OK);
    // Reset requests as the vendor's library sends them: 1 empties the chip's buffer
    // towards the host, 2 the other way.
    std::vector<uint16_t> resets;
    // The calls above, in order: RX gives 1, TX gives 2, both give 1 then 2, masks 4 and 0 give
    // nothing, and TX with 0x10 gives 2. A mask with no known bit succeeds without a reset
    // request.
    for (const auto& c : usbstub::Controls(chip))
        if (c.request == 0) resets.push_back(c.value);
    EXPECT_EQ(resets, (std::vector<uint16_t>{1, 2, 1, 2, 2}));

    // What comes after the purge arrives as usual.
    uint8_t ping[2] = {0x0D, 0xFF};
    DWORD n = 0;
    ASSERT_EQ(backend->Write(h, ping, 2, &n), FT_OK);
    ASSERT_EQ(WaitQueue(*backend, h, 2), 2u);
    uint8_t back[8];
    ASSERT_EQ(backend->Read(h, back, sizeof back, &n), FT_OK);
    EXPECT_EQ(std::vector<uint8_t>(back, back + n), std::vector<uint8_t>(ping, ping + 2));
    backend->Close(h);
}

TEST_F(LibftdiBackendTest, PurgeRxEmptiesTheChipTowardsTheHostAndPurgeTxLeavesIt) {
    LibftdiBackend::Options o;
    // Smaller than the 5000 bytes injected, so at least 904 cannot fit in the queue and stay on
    // the chip's side. With a queue that held them all, the chip would be empty and there would be
    // nothing for the purges to tell apart.
    o.ring_capacity = 4096;
    UseLibftdi(o);
    int chip = usbstub::Plug(usbstub::FT230X(1, {1}));
    FT_HANDLE h = OpenOk(0);
    DWORD q = 0;
    ASSERT_EQ(backend->GetQueueStatus(h, &q), FT_OK); // claimed before the data comes
    // The queue fills up, the reader holds back, and the rest waits in the chip.
    usbstub::Inject(chip, Pattern(5000));
    // While the reader moves bytes from the chip to the queue they are counted in neither, so the
    // sum falls short of 5000 for a moment. The queue must also hold something, as the sum is 5000
    // at the very start too, with all of it still in the chip.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(backend->GetQueueStatus(h, &q), FT_OK);
        if (q > 0 && q + usbstub::GetState(chip).rx_fifo_bytes == 5000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const size_t held = usbstub::GetState(chip).rx_fifo_bytes;
    ASSERT_GT(held, 0u);
    ASSERT_EQ(q + held, 5000u);

    // A transmit purge concerns the other direction: it must leave both the bytes in the chip and
    // those already queued. Only the receive purge further down may empty them, and it has to
    // empty both places, or old bytes would follow later.
    ASSERT_EQ(backend->Purge(h, FT_PURGE_TX), FT_OK);
    EXPECT_EQ(usbstub::GetState(chip).rx_fifo_bytes, held);
    ASSERT_EQ(backend->GetQueueStatus(h, &q), FT_OK);
    EXPECT_EQ(q + held, 5000u);

    ASSERT_EQ(backend->Purge(h, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(usbstub::GetState(chip).rx_fifo_bytes, 0u);
    ASSERT_EQ(backend->GetQueueStatus(h, &q), FT_OK);
    EXPECT_EQ(q, 0u);
    backend->Close(h);
}

TEST_F(LibftdiBackendTest, LatencyTimerIsSetWhenTheConverterIsClaimed) {
    for (uint8_t latency : {uint8_t(2), uint8_t(16), uint8_t(40)}) {
        SCOPED_TRACE(latency);
        usbstub::Reset();
        int chip = usbstub::Plug(usbstub::FT232H(1, {1}));
        // A backend of its own for each value, with the fixture's other options kept, as the
        // latency is an option given at construction. The value 16 equals the chip's default and
        // cannot show a change by itself; 2 and 40 do.
        LibftdiBackend::Options o = Options();
        o.latency_ms = latency;
        LibftdiBackend b(o);
        FT_HANDLE h = nullptr;
        ASSERT_EQ(b.Open(0, &h), FT_OK);
        EXPECT_EQ(usbstub::GetState(chip).latency_ms, 16); // the chip's own, until then
        ASSERT_EQ(b.Purge(h, FT_PURGE_RX), FT_OK);
        EXPECT_EQ(usbstub::GetState(chip).latency_ms, latency);
        EXPECT_EQ(b.Close(h), FT_OK);
    }
}

// The data is over seven times the queue's size, so it fits only if the reader stops taking bytes
// while the queue is full and starts again after each read. The exact comparison at the end would
// show a byte dropped, repeated or moved at any of those stops.
TEST_F(LibftdiBackendTest, FullQueueHoldsTheChipBackWithoutLoss) {
    LibftdiBackend::Options o = Options();
    o.ring_capacity = 8192;
    UseLibftdi(o);
    int chip = usbstub::Plug(usbstub::FT232H(1, {1}));
    BoardWire wire(chip, nullptr);
    FT_HANDLE h = OpenOk(0);
    auto sent = Pattern(60000, 3);
    wire.Queue(sent);

    std::vector<uint8_t> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < end) {
        DWORD q = 0;
        ASSERT_EQ(backend->GetQueueStatus(h, &q), FT_OK);
        // The capacity is a firm limit: bytes beyond it stay with the chip, the queue does not
        // grow to take them.
        ASSERT_LE(q, 8192u);
        // Read slowly, a little at a time, so that the queue fills up.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        uint8_t buf[3000];
        DWORD n = 0;
        ASSERT_EQ(backend->Read(h, buf, sizeof buf, &n), FT_OK);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, sent);
    backend->Close(h);
}

// Five bytes are in the queue when the converter goes. They are not handed out afterwards: Read
// gives FT_IO_ERROR and a count of zero, so input received before the loss must be read before it.
TEST_F(LibftdiBackendTest, UnpluggedDeviceGivesIoErrors) {
    int chip = usbstub::Plug(usbstub::FT230X(1, {1}));
    BoardWire wire(chip, std::make_shared<EchoPeer>());
    FT_HANDLE h = OpenClaimed(0);
    usbstub::Inject(chip, Pattern(5));
    ASSERT_EQ(WaitQueue(*backend, h, 5), 5u);

    usbstub::Unplug(chip);
    uint8_t buf[8] = {};
    DWORD n = 7;
    // A write can be the first to see it.
    EXPECT_EQ(backend->Write(h, buf, 4, &n), FT_IO_ERROR);
    EXPECT_EQ(n, 0u);
    // The loss is noticed by another thread, so the handle may still look healthy for a moment
    // after the unplugging. The calls below expect a fixed status and need this wait first.
    EXPECT_EQ(WaitGone(*backend, h), FT_IO_ERROR);

    n = 7;
    EXPECT_EQ(backend->Read(h, buf, sizeof buf, &n), FT_IO_ERROR);
    EXPECT_EQ(n, 0u);
    // The device's state is looked at before the arguments.
    EXPECT_EQ(backend->Read(h, nullptr, sizeof buf, &n), FT_IO_ERROR);
    EXPECT_EQ(backend->Write(h, nullptr, 4, &n), FT_IO_ERROR);
    EXPECT_EQ(backend->GetQueueStatus(h, nullptr), FT_IO_ERROR);
    EXPECT_EQ(backend->SetBaudRate(h, 9600), FT_IO_ERROR);
    EXPECT_EQ(backend->SetDataCharacteristics(h, 8, 0, 0), FT_IO_ERROR);
    EXPECT_EQ(backend->SetFlowControl(h, 0, 0x11, 0x13), FT_IO_ERROR);
    EXPECT_EQ(backend->Purge(h, FT_PURGE_RX), FT_IO_ERROR);
    FT_DEVICE type;
    // As with the vendor's library: the device information query fails with its own
    // status, and the driver version, the library's, is still given.
    EXPECT_EQ(backend->GetDeviceInfo(h, &type, nullptr, nullptr, nullptr, nullptr), FT_OTHER_ERROR);
    DWORD version = 0;
    EXPECT_EQ(backend->GetDriverVersion(h, &version), FT_OK);
    EXPECT_EQ(version, LibftdiBackend::LibraryVersion());
    // Closing still closes, and succeeds, as with the vendor's library.
    EXPECT_EQ(backend->Close(h), FT_OK);
    // The first Close released the handle even with the device gone, so it is now as unknown as
    // any closed one.
    EXPECT_EQ(backend->Close(h), FT_INVALID_HANDLE);

    DWORD count = 9;
    ASSERT_EQ(backend->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 0u);
    // Plugged in again, it opens as before.
    chip = usbstub::Plug(usbstub::FT230X(1, {1}));
    FT_HANDLE again = OpenOk(0);
    EXPECT_EQ(backend->Close(again), FT_OK);

    // Unplugged while open but not yet used: the device information query and the first
    // use see it gone; closing closes it.
    again = OpenOk(0);
    usbstub::Unplug(chip);
    EXPECT_EQ(backend->GetDeviceInfo(again, &type, nullptr, nullptr, nullptr, nullptr),
              FT_OTHER_ERROR);
    EXPECT_EQ(backend->Purge(again, FT_PURGE_RX), FT_IO_ERROR);
    EXPECT_EQ(backend->Close(again), FT_OK);
}

// A wait with no time limit ends only when something wakes it; the bound below only
// ends a test whose wake-up is broken.
template <class F> bool EndsWithin30s(std::future<F>& f) {
    return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST_F(LibftdiBackendTest, WaitForRxWakesWhenInputArrives) {
    int chip = usbstub::Plug(usbstub::FT230X(1, {1}));
    BoardWire wire(chip, std::make_shared<EchoPeer>());
    FT_HANDLE h = OpenOk(0);
    DWORD q = 9;
    ASSERT_EQ(backend->GetQueueStatus(h, &q), FT_OK);
    ASSERT_EQ(q, 0u);
    // Taken before the wait starts and handed to it, so a notification that comes between here and
    // the moment the thread sleeps is not missed: the wait sees that the epoch has moved on and
    // returns.
    const uint64_t seen = platform::WaitEpoch();
    // The second argument is the number of queued bytes the caller already knows of; the wait ends
    // when there are more. With 0, the first byte ends it.
    auto wait = std::async(std::launch::async,
                           [&] { return backend->WaitForRx(h, 0, platform::kWaitForever, seen); });
    usbstub::Inject(chip, Pattern(3));
    ASSERT_TRUE(EndsWithin30s(wait));
    EXPECT_EQ(wait.get(), FT_OK);
    EXPECT_EQ(WaitQueue(*backend, h, 3), 3u);

    // With input queued that the caller has not seen, it returns at once.
    EXPECT_EQ(backend->WaitForRx(h, 0, platform::kWaitForever, platform::WaitEpoch()), FT_OK);

    // A halt or termination request (a notification) ends it too.
    const uint64_t now = platform::WaitEpoch();
    auto halted = std::async(std::launch::async,
                             [&] { return backend->WaitForRx(h, 3, platform::kWaitForever, now); });
    platform::NotifyWaiters();
    ASSERT_TRUE(EndsWithin30s(halted));
    EXPECT_EQ(halted.get(), FT_OK);

    // So does unplugging: the reader thread notifies, and the handle reports it.
    const uint64_t before = platform::WaitEpoch();
    auto unplugged = std::async(std::launch::async, [&] {
        return backend->WaitForRx(h, 3, platform::kWaitForever, before);
    });
    usbstub::Unplug(chip);
    ASSERT_TRUE(EndsWithin30s(unplugged));
    // Its status is not checked, only that it ended. The call after it pins the result: with the
    // three queued bytes already known and a fresh epoch, the lost device alone can end that wait.
    unplugged.get();
    EXPECT_EQ(backend->WaitForRx(h, 3, platform::kWaitForever, platform::WaitEpoch()), FT_IO_ERROR);
    EXPECT_EQ(backend->WaitForRx(nullptr, 0, 10, platform::WaitEpoch()), FT_INVALID_HANDLE);
    backend->Close(h);
}

// The two streams differ in length and in seed, so bytes delivered to the wrong handle would show.
// The first converter's 50 bytes are left in its queue while the second is read and unplugged, and
// must still be there whole afterwards.
TEST_F(LibftdiBackendTest, SeveralConvertersAtOnce) {
    int a = usbstub::Plug(usbstub::FT230X(1, {1}, "A"));
    int b = usbstub::Plug(usbstub::FT232H(1, {2}, "B"));
    BoardWire wa(a, std::make_shared<EchoPeer>());
    BoardWire wb(b, std::make_shared<EchoPeer>());
    FT_HANDLE ha = OpenOk(0);
    FT_HANDLE hb = OpenOk(1);
    ASSERT_NE(ha, hb);
    auto pa = Pattern(50, 1), pb = Pattern(70, 2);
    DWORD n = 0;
    ASSERT_EQ(backend->Write(ha, pa.data(), 50, &n), FT_OK);
    ASSERT_EQ(backend->Write(hb, pb.data(), 70, &n), FT_OK);
    ASSERT_EQ(WaitQueue(*backend, ha, 50), 50u);
    ASSERT_EQ(WaitQueue(*backend, hb, 70), 70u);
    uint8_t buf[100];
    ASSERT_EQ(backend->Read(hb, buf, sizeof buf, &n), FT_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), pb);
    // Unplugging one leaves the other working.
    usbstub::Unplug(b);
    EXPECT_EQ(WaitGone(*backend, hb), FT_IO_ERROR);
    ASSERT_EQ(backend->Read(ha, buf, sizeof buf, &n), FT_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), pa);
    EXPECT_EQ(backend->Close(ha), FT_OK);
    EXPECT_EQ(backend->Close(hb), FT_OK);
    EXPECT_TRUE(usbstub::GetState(a).kernel_driver);
}

TEST_F(LibftdiBackendTest, DriverVersionIsLibftdisInTheVendorLayout) {
    usbstub::Plug(usbstub::FT230X(1, {1}));
    FT_HANDLE h = OpenOk(0);
    DWORD version = 0;
    ASSERT_EQ(backend->GetDriverVersion(h, &version), FT_OK);
    ftdi_version_info v = ftdi_get_library_version();
    EXPECT_EQ(version >> 16, DWORD(v.major));
    EXPECT_EQ((version >> 8) & 0xFF, DWORD(v.minor));
    EXPECT_EQ(version & 0xFF, DWORD(v.micro));
    EXPECT_EQ(backend->GetDriverVersion(h, nullptr), FT_INVALID_PARAMETER);
    backend->Close(h);
}

// A name that is not known throws instead of giving a null backend, and the message repeats the
// name so that the user can see which setting was wrong. FAIL is reached only when nothing was
// thrown.
TEST(MakeRealBackend, ByName) {
    EXPECT_EQ(MakeRealBackend("libftdi")->Name(), "libftdi");
    try {
        MakeRealBackend("serial");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("serial"), std::string::npos);
    }
}

} // namespace
