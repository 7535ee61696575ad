// The board driver end to end over the libftdi backend: scan, identify, upload mode,
// purge and an unplug in the middle of a command, with a simulated board behind each
// modelled chip.
#include "d2xx/selection.h"
#include "sim/board.h"
#include "tests/support/ftdi_fixture.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using namespace d2xx;
using ftdi_test::BoardWire;

namespace {

class DriverOverLibftdi : public ftdi_test::DriverFixture {
  protected:
    DriverOverLibftdi() { UseLibftdi(); }

    bool Traced(const std::string& line) {
        auto lines = trace.Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST_F(DriverOverLibftdi, FindIdentifyUploadAndCloseOnEachConverterType) {
    struct Case {
        usbstub::DeviceModel model;
        uint32_t type;
        bool preset_in_scan; // the scan sets the R62 line preset on FT-X only
    };
    for (const Case& c : {Case{usbstub::FT230X(1, {2}), FT_DEVICE_X_SERIES, true},
                          Case{usbstub::FT232H(1, {2}), FT_DEVICE_232H, false}}) {
        SCOPED_TRACE(c.model.product_name);
        usbstub::Reset();
        trace.Clear();
        // Another FTDI converter comes first in port order and is passed over.
        usbstub::DeviceModel other;
        other.product = 0x6001;
        other.bcd_device = 0x0600;
        other.ports = {1};
        other.product_name = "FT232R USB UART";
        int other_chip = usbstub::Plug(other);
        int chip = usbstub::Plug(c.model);
        auto board = sim::MakeR62Board();
        BoardWire wire(chip, board);

        ASSERT_EQ(drv.Find_Device(-1, -1), 1);
        EXPECT_EQ(Traced("set param R62 "), c.preset_in_scan);
        EXPECT_TRUE(usbstub::GetState(chip).kernel_driver); // the scan closed it again
        // The other converter was opened for its type only: never taken from the kernel.
        EXPECT_TRUE(usbstub::GetState(other_chip).kernel_driver);
        EXPECT_EQ(usbstub::GetState(other_chip).detaches, 0);
        EXPECT_TRUE(usbstub::Controls(other_chip).empty());

        ASSERT_EQ(OpenDevice(1), 88);
        EXPECT_TRUE(drv.Opened);
        EXPECT_TRUE(Traced("Fpga 2.3 - Firmware 1.31"));
        auto s = usbstub::GetState(chip);
        EXPECT_FALSE(s.kernel_driver);
        EXPECT_EQ(s.baud, 2000000u);
        EXPECT_EQ(s.data_bits, 8);
        EXPECT_EQ(s.parity, 0);
        EXPECT_EQ(s.flow, 0);
        EXPECT_EQ(s.latency_ms, 1);

        EXPECT_EQ(drv.Read_Value(3), 0x011F);
        uint32_t type = 0, id = 0;
        ASSERT_EQ(Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription), FT_OK);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(id, 0x04030000u | c.model.product);
        EXPECT_STREQ(DeviceSerial, c.model.serial.c_str());
        EXPECT_STREQ(DeviceDescription, c.model.product_name.c_str());

        EXPECT_EQ(drv.Enter_Upload_Mode(), 1);
        EXPECT_TRUE(board->in_upload_mode);
        EXPECT_TRUE(Traced("Passage en mode Upload OK"));

        EXPECT_EQ(drv.Close_Device(), 1);
        EXPECT_FALSE(drv.Opened);
        EXPECT_TRUE(usbstub::GetState(chip).kernel_driver);
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
}

TEST_F(DriverOverLibftdi, AConverterWhoseTtyIsHeldIsPassedOver) {
    // Two boards; a terminal program has the first one's port open.
    int held = usbstub::Plug(usbstub::FT230X(1, {1}, "HELD0001"));
    int free = usbstub::Plug(usbstub::FT232H(1, {2}, "FREE0002"));
    auto held_board = sim::MakeR62Board();
    BoardWire held_wire(held, held_board);
    BoardWire free_wire(free, sim::MakeR62Board());
    ASSERT_TRUE(usbstub::HoldTty(held, 4321, "minicom"));

    ASSERT_EQ(drv.Find_Device(-1, -1), 1);
    auto lines = trace.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "converter 1-1: /dev/ttyUSB0 is in use by PID 4321 (minicom)");
    EXPECT_EQ(lines[1], "Open Usb Device : ret code 3 ");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "FT_Open - Device not opened...\n"
                         "converter 1-1: /dev/ttyUSB0 is in use by PID 4321 (minicom)");
    ASSERT_EQ(OpenDevice(1), 88);
    EXPECT_EQ(drv.Read_Value(3), 0x011F);
    EXPECT_EQ(drv.Close_Device(), 1);

    // The program kept its port all along, and nothing reached its line.
    auto s = usbstub::GetState(held);
    EXPECT_TRUE(s.kernel_driver);
    EXPECT_EQ(s.detaches, 0);
    EXPECT_EQ(s.hangups, 0);
    EXPECT_TRUE(usbstub::Controls(held).empty());
    EXPECT_TRUE(held_wire.Written().empty());
    EXPECT_EQ(usbstub::GetState(free).claims, 2); // the scan, then Open_Device
}

// A second copy of the tool claims the converter while this one scans it, after the
// scan's open: either before the scan's first use checks for other programs, or between
// that check and the claim. One box says so and names the holder; the scan passes on.
TEST_F(DriverOverLibftdi, AConverterTakenDuringTheScanNamesItsHolder) {
    const std::pair<const char*, void (*)(int, std::function<void()>)> cases[] = {
        {"after the open", usbstub::BeforeNextOpen},
        {"as the scan claims it", usbstub::BeforeNextClaim},
    };
    for (const auto& [when, before] : cases) {
        SCOPED_TRACE(when);
        usbstub::Reset();
        trace.Clear();
        errors.clear();
        int chip = usbstub::Plug(usbstub::FT230X(1, {1}));
        BoardWire wire(chip, sim::MakeR62Board());
        before(chip, [chip] { usbstub::ClaimElsewhere(chip, 4242, "r62-update"); });

        EXPECT_EQ(drv.Find_Device(-1, -1), -1);
        const std::string why =
            "converter 1-1: " + usbstub::UsbNode(chip) + " is in use by PID 4242 (r62-update)";
        EXPECT_EQ(errors,
                  std::vector<std::string>{"FT_GetQueueStatus - Device not opened...\n" + why});
        EXPECT_TRUE(Traced(why));
        EXPECT_EQ(backend->LastOpenError(), why);
        EXPECT_EQ(usbstub::GetState(chip).claims, 0);
        EXPECT_TRUE(wire.Written().empty());
        usbstub::EndProcess(4242);
    }
}

TEST_F(DriverOverLibftdi, ChoosingTheConverterLeavesTheOthersAlone) {
    // The last has a serial number longer than FT_GetDeviceInfo gives, as QEMU's
    // converter has: --list shows its first 15 characters.
    const usbstub::DeviceModel models[] = {
        usbstub::FT230X(1, {1}, "R62A0001"), usbstub::FT232H(1, {2}, "R62B0002"),
        usbstub::FT230X(2, {1, 4}, "R62C0003"), usbstub::FT230X(2, {2}, "1-0000:00:01.0-1")};
    std::vector<int> chips;
    std::vector<std::unique_ptr<BoardWire>> wires;
    for (const auto& model : models) {
        chips.push_back(usbstub::Plug(model));
        wires.push_back(std::make_unique<BoardWire>(chips.back(), sim::MakeR62Board()));
    }
    struct Case {
        d2xx::Selection selection;
        int chosen; // -1: none
    };
    const Case cases[] = {
        {{"R62B0002", ""}, 1},
        {{"", "2-1.4"}, 2},
        {{"R62A0001", "1-1"}, 0},
        {{"R62A0001", "1-2"}, -1},
        {{"NOSUCH", ""}, -1},
        // The long serial number as --list shows it, or whole.
        {{"1-0000:00:01.0-", ""}, 3},
        {{"1-0000:00:01.0-1", "2-2"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection.Describe());
        std::vector<usbstub::State> before;
        for (int chip : chips) {
            usbstub::ClearControls(chip);
            before.push_back(usbstub::GetState(chip));
        }
        d2xx::SetBackend(std::make_shared<d2xx::SelectingBackend>(backend, c.selection));
        if (c.chosen < 0) {
            EXPECT_EQ(drv.Find_Device(-1, -1), -1);
        } else {
            ASSERT_EQ(drv.Find_Device(-1, -1), 0);
            ASSERT_EQ(OpenDevice(0), 88);
            uint32_t type = 0, id = 0;
            ASSERT_EQ(Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription), FT_OK);
            EXPECT_EQ(DeviceSerial, models[c.chosen].serial.substr(0, 15));
            EXPECT_EQ(drv.Close_Device(), 1);
        }
        for (size_t i = 0; i < chips.size(); ++i) {
            SCOPED_TRACE(i);
            auto s = usbstub::GetState(chips[i]);
            EXPECT_TRUE(s.kernel_driver);
            if (int(i) == c.chosen) {
                EXPECT_EQ(s.claims, before[i].claims + 2); // the scan, then Open_Device
            } else {
                EXPECT_EQ(s.claims, before[i].claims);
                EXPECT_EQ(s.detaches, before[i].detaches);
                EXPECT_TRUE(usbstub::Controls(chips[i]).empty());
            }
        }
    }
}

TEST_F(DriverOverLibftdi, FlushPurgesStrayInput) {
    int chip = usbstub::Plug(usbstub::FT230X(1, {1}));
    BoardWire wire(chip, sim::MakeR62Board());
    ASSERT_EQ(drv.Find_Device(-1, -1), 0);
    ASSERT_EQ(OpenDevice(0), 88);

    usbstub::Inject(chip, {0x47, 0x47, 0x47, 0x47, 0x47});
    ASSERT_EQ(ftdi_test::WaitQueue(*backend, LinkHandle.load(), 5), 5u);
    EXPECT_EQ(drv.Flush_Input(), 0);
    EXPECT_EQ(usbstub::GetState(chip).rx_fifo_bytes, 0u);
    DWORD q = 9;
    ASSERT_EQ(backend->GetQueueStatus(LinkHandle.load(), &q), FT_OK);
    EXPECT_EQ(q, 0u);
    // The stray bytes are gone: the next command gets its own reply.
    uint8_t record[8] = {};
    EXPECT_EQ(drv.Read_Eeprom(0, 8, record), 8);
    EXPECT_EQ(record[0], 48);
    EXPECT_EQ(record[1], 48);
    EXPECT_EQ(drv.Close_Device(), 1);
}

TEST_F(DriverOverLibftdi, UnplugInTheMiddleOfACommand) {
    int chip = usbstub::Plug(usbstub::FT230X(1, {1}));
    auto board = sim::MakeR62Board();
    BoardWire wire(chip, board);
    ASSERT_EQ(drv.Find_Device(-1, -1), 0);
    ASSERT_EQ(OpenDevice(0), 88);

    // The cable comes out as the value request goes over it.
    wire.BeforePeer([chip](const uint8_t* data, size_t) {
        if (data[0] != sim::kCmdValueRead) return true;
        usbstub::Unplug(chip);
        return false;
    });
    EXPECT_EQ(drv.Read_Value(3), -2);
    EXPECT_TRUE(Traced("usb dev no present"));
    EXPECT_EQ(LastIoStatus.load(), FT_OK); // the request itself went out
    // The presence probe sees it gone: nothing is closed, the board stays marked open.
    EXPECT_EQ(drv.Close_Device(), -3);
    EXPECT_TRUE(drv.Opened);
    // The handle of the vanished converter closes without complaint, as the vendor's
    // library has it.
    EXPECT_EQ(Close_Link(), FT_OK);

    // Plugged in again, the next scan finds it.
    int again = usbstub::Plug(usbstub::FT230X(1, {1}));
    BoardWire wire2(again, sim::MakeR62Board());
    EXPECT_EQ(drv.Find_Device(-1, -1), 0);
    EXPECT_EQ(OpenDevice(0), 88);
    EXPECT_EQ(drv.Close_Device(), 1);
}

TEST_F(DriverOverLibftdi, ConverterTheUserMayNotOpenSaysWhyAndHowToFixIt) {
    auto locked = usbstub::FT230X(1, {1});
    locked.accessible = false;
    usbstub::Plug(locked);
    EXPECT_EQ(drv.Find_Device(-1, -1), -1);
    // The box keeps its text; the reason and the hint follow on a line of their own, and
    // go to the trace as well.
    ASSERT_FALSE(errors.empty());
    const std::string box = errors.front();
    const std::string first = "FT_Open - Device not opened...\n";
    ASSERT_EQ(box.substr(0, first.size()), first);
    const std::string why = box.substr(first.size());
    EXPECT_NE(why.find("access denied"), std::string::npos) << why;
    EXPECT_NE(why.find("70-r62-update-ftdi.rules"), std::string::npos) << why;
    EXPECT_EQ(why, backend->LastOpenError());
    EXPECT_TRUE(Traced(why));
    EXPECT_TRUE(Traced("Open Usb Device : ret code 3 "));
    // Once error boxes are off, the trace still has it.
    errors.clear();
    trace.Clear();
    ErrorReportOn = false;
    EXPECT_EQ(Open_Link(0), FT_DEVICE_NOT_OPENED);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(Traced(why));
}

} // namespace
