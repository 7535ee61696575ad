// A reply wait ends because the backend's reader delivered the bytes, never because its
// time ran out: over libftdi on the libusb stand-in and over the stand-in vendor library,
// the driver's reply waits are counted, not timed.
#include "d2xx/vendor_backend.h"
#include "platform/wait.h"
#include "sim/board.h"
#include "sim/sim_backend.h"
#include "tests/support/ftdi_fixture.h"

#include <dlfcn.h>

#include <functional>
#include <memory>
#include <string>

using namespace d2xx;

namespace {

class ReplyWake : public ftdi_test::DriverFixture {
  protected:
    // Opens the converter at index 0 as Open_Device does, without the identification,
    // and runs `reads` value requests and an EEPROM read of several packets; gives how
    // many waits ran out meanwhile.
    uint64_t RunOutDuringReplies(int reads) {
        GetFTDeviceCount();
        EXPECT_EQ(Open_Link(0), FT_OK);
        drv.BoardType = 88;
        drv.Opened = true;
        EXPECT_EQ(drv.Set_Line(0), 1);
        const uint64_t before = platform::WaitsRunOut();
        for (int i = 0; i < reads; ++i) EXPECT_EQ(drv.Read_Value(3), 0x011F) << "read " << i;
        uint8_t eeprom[200] = {};
        EXPECT_EQ(drv.Read_Eeprom(0, sizeof eeprom, eeprom), int32_t(sizeof eeprom));
        const uint64_t run_out = platform::WaitsRunOut() - before;
        drv.Opened = false;
        Close_Link();
        return run_out;
    }
};

TEST_F(ReplyWake, OverLibftdiEveryReplyWaitIsWokenByTheReader) {
    int chip = usbstub::Plug(usbstub::FT230X(1, {1}));
    ftdi_test::BoardWire wire(chip, sim::MakeR62Board());
    UseLibftdi();
    EXPECT_EQ(RunOutDuringReplies(20), 0u);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(ReplyWake, OverTheVendorLibraryEveryReplyWaitIsWokenByItsEvent) {
    auto vendor = std::make_shared<VendorBackend>(R62_FAKE_FTD2XX);
    ASSERT_TRUE(vendor->HasRxEvents());
    void* lib = dlopen(R62_FAKE_FTD2XX, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto control = reinterpret_cast<void* (*)()>(dlsym(lib, "R62FakeD2xxSim"));
    ASSERT_NE(control, nullptr);
    auto* sim = static_cast<sim::SimBackend*>(control());
    sim->Converters().clear();
    auto c = sim->Add();
    c->type = FT_DEVICE_X_SERIES;
    c->id = 0x04036015;
    c->SetSerial("DK000001");
    c->peer = sim::MakeR62Board();
    SetBackend(vendor);
    EXPECT_EQ(RunOutDuringReplies(20), 0u);
    EXPECT_TRUE(errors.empty()) << errors.front();
    SetBackend(nullptr);
    sim->Converters().clear();
    dlclose(lib);
}

} // namespace
