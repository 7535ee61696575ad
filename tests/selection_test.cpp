// Choosing the converter by serial number or port, on simulated converters.
#include "fixture.h"

#include "d2xx/selection.h"
#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"
#include "sim/board.h"

#include <algorithm>
#include <cstring>

using d2xx::SelectingBackend;
using d2xx::Selection;
using sim::Call;

namespace {

class SelectionTest : public SimFixture {
  protected:
    // The order of these calls fixes positions 0 to 3, which the tests below use to name the
    // converters.
    SelectionTest() {
        // Two converters share a serial number, as clones often do.
        Add("A0000001", "1-1");
        Add("B0000002", "1-2");
        Add("C0000003", "2-1.4");
        Add("B0000002", "1-4");
    }
    // exchange empties the global pointer as it takes the object, so the next test starts without
    // it. This body runs before drv and the SimFixture base are destroyed; deleting null does
    // nothing.
    ~SelectionTest() override { delete AcqThread.exchange(nullptr); }

    void Add(const std::string& serial, const std::string& port) {
        auto c = AddConverter(9);
        c->SetSerial(serial);
        c->port = port;
        c->peer = sim::MakeR62Board();
    }
    // i counts the converters of the simulation, not those left after a selection.
    sim::Converter& Conv(size_t i) { return *sim->Converters()[i]; }

    TVAZEZ8 drv;
};

} // namespace

TEST(UsbPath, Form) {
    for (const char* good : {"1-3", "2-1.4.2", "10-12.3", "255-1.2.3.4.5.6.7"})
        EXPECT_TRUE(d2xx::IsUsbPath(good)) << good;
    // Among the refused forms are a second dash, an empty port number, one of four digits, spaces
    // and the suffix :1.0.
    for (const char* bad : {"", "1", "1-", "-1", "1.3", "1-3.", "1--3", "1-3-4", "1-.3", "a-1",
                            "1-1234", "1-3 ", " 1-3", "1-3:1.0"})
        EXPECT_FALSE(d2xx::IsUsbPath(bad)) << bad;
}

TEST(Selection, ASerialNumberLongerThanListedMatchesWholeOrAsListed) {
    // --list shows what FT_GetDeviceInfo gives: the first 15 characters.
    const d2xx::PortInfo first{"1-0000:00:01.0-1", "1-1"}, second{"1-0000:00:01.0-2", "1-2"};
    const d2xx::PortInfo short_one{"A5X", "1-3"};
    struct Case {
        const char* serial;
        bool first, second, short_one;
    };
    // 1-0000:00:01.0- is exactly 15 characters, as a cut listing would show it, so it matches both
    // long serial numbers. With 14 characters, or 17, it matches neither, and A5 does not match
    // A5X: a prefix counts at the listed length alone.
    for (const Case& c :
         {Case{"1-0000:00:01.0-1", true, false, false}, Case{"1-0000:00:01.0-", true, true, false},
          Case{"1-0000:00:01.0", false, false, false},
          Case{"1-0000:00:01.0-12", false, false, false}, Case{"A5X", false, false, true},
          Case{"A5", false, false, false}}) {
        SCOPED_TRACE(c.serial);
        const Selection selection{c.serial, ""};
        EXPECT_EQ(selection.Matches(first), c.first);
        EXPECT_EQ(selection.Matches(second), c.second);
        EXPECT_EQ(selection.Matches(short_one), c.short_one);
    }
}

TEST_F(SelectionTest, ShowsTheChosenConvertersOnly) {
    struct Case {
        Selection selection;
        std::vector<size_t> chosen;
    };
    const Case cases[] = {
        {{"C0000003", ""}, {2}},    {{"", "1-2"}, {1}},          {{"B0000002", ""}, {1, 3}},
        {{"B0000002", "1-4"}, {3}}, {{"B0000002", "2-1.4"}, {}}, {{"Z", ""}, {}},
        {{"", "1-9"}, {}},          {{"", "2-1"}, {}}, // a port is named whole: not a hub's ports
                                                       // below it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection.Describe());
        // The cases share one simulation, so calls left from the case before would spoil the count
        // of opens at the end.
        for (auto& conv : sim->Converters()) conv->calls.clear();
        SelectingBackend chooser(sim, c.selection);
        // No case expects 99, so a call that leaves count unset fails the check.
        d2xx::DWORD count = 99;
        ASSERT_EQ(chooser.ListDevices(&count, nullptr, d2xx::FT_LIST_NUMBER_ONLY), d2xx::FT_OK);
        ASSERT_EQ(count, c.chosen.size());
        auto ports = chooser.Ports();
        ASSERT_EQ(ports.size(), c.chosen.size());
        std::vector<char> buffers(c.chosen.size() * 64 + 1);
        std::vector<char*> pointers;
        for (size_t i = 0; i < c.chosen.size(); ++i) pointers.push_back(&buffers[i * 64]);
        // FT_LIST_ALL takes an array of buffer pointers ended by a null; when nothing is chosen,
        // that null is the whole array.
        pointers.push_back(nullptr);
        d2xx::DWORD listed = 0;
        ASSERT_EQ(chooser.ListDevices(pointers.data(), &listed,
                                      d2xx::FT_LIST_ALL | d2xx::FT_OPEN_BY_SERIAL_NUMBER),
                  d2xx::FT_OK);
        EXPECT_EQ(listed, c.chosen.size());
        for (size_t i = 0; i < c.chosen.size(); ++i) {
            const sim::Converter& expected = Conv(c.chosen[i]);
            EXPECT_EQ(ports[i].port, expected.port);
            char serial[64] = {};
            // With FT_LIST_BY_INDEX the first argument carries the index itself in a pointer's
            // place.
            ASSERT_EQ(chooser.ListDevices(reinterpret_cast<void*>(i), serial,
                                          d2xx::FT_LIST_BY_INDEX | d2xx::FT_OPEN_BY_SERIAL_NUMBER),
                      d2xx::FT_OK);
            EXPECT_STREQ(serial, expected.serial.data());
            EXPECT_STREQ(pointers[i], expected.serial.data());
            // Index i opens the i-th converter chosen.
            d2xx::FT_HANDLE h = nullptr;
            ASSERT_EQ(chooser.Open(static_cast<int>(i), &h), d2xx::FT_OK);
            EXPECT_TRUE(expected.open);
            EXPECT_EQ(chooser.Close(h), d2xx::FT_OK);
        }
        d2xx::FT_HANDLE h = nullptr;
        // The first index past the selection must not reach the simulation: with {1, 3} chosen, 2
        // would be a real converter there, though not a chosen one.
        EXPECT_EQ(chooser.Open(static_cast<int>(count), &h), d2xx::FT_DEVICE_NOT_FOUND);
        EXPECT_EQ(chooser.Open(-1, &h), d2xx::FT_DEVICE_NOT_FOUND);
        char serial[64];
        EXPECT_EQ(chooser.ListDevices(reinterpret_cast<void*>(uintptr_t(count)), serial,
                                      d2xx::FT_LIST_BY_INDEX | d2xx::FT_OPEN_BY_SERIAL_NUMBER),
                  d2xx::FT_DEVICE_NOT_FOUND);
        // The others were never opened.
        for (size_t i = 0; i < sim->Converters().size(); ++i) {
            const bool chosen = std::find(c.chosen.begin(), c.chosen.end(), i) != c.chosen.end();
            // A chosen converter is opened once, by the loop above; listing and the refused
            // indices must add no open.
            EXPECT_EQ(Conv(i).CountCalls(Call::Open), chosen ? 1u : 0u) << i;
        }
    }
}

TEST_F(SelectionTest, TheScanFindsTheChosenBoardAndLeavesTheOthersAlone) {
    // The first converter's board would answer too; the third is chosen.
    d2xx::SetBackend(std::make_shared<SelectingBackend>(sim, Selection{"C0000003", ""}));
    // The scan counts within the selection, so converter 2 of the simulation is device 0 here.
    ASSERT_EQ(drv.Find_Device(-1, -1), 0);
    ASSERT_EQ(drv.Open_Device(0), 88);
    uint32_t type = 0, id = 0;
    ASSERT_EQ(Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription), 0u);
    // strnlen bounds the read at 16 bytes, in case no zero byte ends the serial number.
    EXPECT_EQ(std::string(DeviceSerial, strnlen(DeviceSerial, 16)), "C0000003");
    EXPECT_EQ(drv.Close_Device(), 1);
    // An empty call log is stricter than a count of opens: these converters saw no recorded call
    // at all.
    for (size_t i : {0u, 1u, 3u}) EXPECT_TRUE(Conv(i).calls.empty()) << i;

    // Nothing chosen: nothing is opened, and the scan finds nothing.
    d2xx::SetBackend(std::make_shared<SelectingBackend>(sim, Selection{"", "3-1"}));
    // Converter 2 still holds the calls of the first scan, which would fail the check below.
    for (auto& conv : sim->Converters()) conv->calls.clear();
    EXPECT_EQ(drv.Find_Device(-1, -1), -1);
    for (auto& conv : sim->Converters()) EXPECT_TRUE(conv->calls.empty());
}
