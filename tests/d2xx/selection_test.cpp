// Choosing the converter by serial number or port, on simulated converters.
#include "tests/support/fixture.h"

#include "d2xx/selection.h"
#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"
#include "sim/board.h"

#include <algorithm>
#include <cstring>
#include <vector>

using d2xx::SelectingBackend;
using d2xx::Selection;
using sim::Call;

namespace {

// Holds four simulated converters, each with a board of its own. The order of the Add calls sets
// the indices the tests use: 0 on port 1-1, 1 on 1-2, 2 on 2-1.4 and 3 on 1-4, where 1 and 3 share
// a serial number.
class SelectionTest : public SimFixture {
  protected:
    SelectionTest() {
        // Two converters share a serial number, as clones often do.
        Add("A0000001", "1-1");
        Add("B0000002", "1-2");
        Add("C0000003", "2-1.4");
        Add("B0000002", "1-4");
    }
    // The exchange leaves AcqThread null, so the next test does not meet a deleted thread;
    // deleting null does nothing. This body runs before `drv` and the simulator in the base class
    // are destroyed.
    ~SelectionTest() override { delete AcqThread.exchange(nullptr); }

    void Add(const std::string& serial, const std::string& port) {
        auto c = AddConverter(9);
        c->SetSerial(serial);
        c->port = port;
        c->peer = sim::MakeR62Board();
    }
    sim::Converter& Conv(size_t i) { return *sim->Converters()[i]; }

    TVAZEZ8 drv;
};

} // namespace

// A path is a bus number, one hyphen, then port numbers joined by dots, matched from end to end: a
// space, a trailing dot or an interface suffix such as ":1.0" spoils it. Three digits pass for the
// bus, while four digits for a port do not.
TEST(UsbPath, Form) {
    for (const char* good : {"1-3", "2-1.4.2", "10-12.3", "255-1.2.3.4.5.6.7"})
        EXPECT_TRUE(d2xx::IsUsbPath(good)) << good;
    for (const char* bad : {"", "1", "1-", "-1", "1.3", "1-3.", "1--3", "1-3-4", "1-.3", "a-1",
                            "1-1234", "1-3 ", " 1-3", "1-3:1.0"})
        EXPECT_FALSE(d2xx::IsUsbPath(bad)) << bad;
}

// `first` and `second` have 16 characters and differ in the last. The 15-character start therefore
// matches both, the 14-character one neither, and a 17-character number is longer than either.
// "A5" shows that a start counts only at the listed length: it does not match "A5X".
TEST(Selection, ASerialNumberLongerThanListedMatchesWholeOrAsListed) {
    // --list shows what FT_GetDeviceInfo gives: the first 15 characters.
    const d2xx::PortInfo first{"1-0000:00:01.0-1", "1-1"}, second{"1-0000:00:01.0-2", "1-2"};
    const d2xx::PortInfo short_one{"A5X", "1-3"};
    struct Case {
        const char* serial;
        bool first, second, short_one;
    };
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

// Asks the filtered backend in each way it can be asked (count, ports, list of all, by index,
// open) and expects one numbering throughout, from 0 in the order of the simulator. "B0000002"
// alone fits two converters, so it chooses none; with port 1-4 it chooses converter 3.
TEST_F(SelectionTest, ShowsTheChosenConvertersOnly) {
    struct Case {
        Selection selection;
        std::vector<size_t> chosen;
    };
    const Case cases[] = {
        {{"C0000003", ""}, {2}},    {{"", "1-2"}, {1}},          {{"B0000002", ""}, {}},
        {{"B0000002", "1-4"}, {3}}, {{"B0000002", "2-1.4"}, {}}, {{"Z", ""}, {}},
        {{"", "1-9"}, {}},          {{"", "2-1"}, {}}, // a port is named whole: not a hub's ports
                                                       // below it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection.Describe());
        // The converters live through all the cases, so their call records are emptied here;
        // otherwise the Open counts at the end would add up.
        for (auto& conv : sim->Converters()) conv->calls.clear();
        SelectingBackend chooser(sim, c.selection);
        // Starts at a number no case expects, so a call that returned FT_OK without writing the
        // count would fail.
        d2xx::DWORD count = 99;
        ASSERT_EQ(chooser.ListDevices(&count, nullptr, d2xx::FT_LIST_NUMBER_ONLY), d2xx::FT_OK);
        ASSERT_EQ(count, c.chosen.size());
        auto ports = chooser.Ports();
        ASSERT_EQ(ports.size(), c.chosen.size());
        // Each serial number gets 64 bytes. The extra byte keeps the buffer from being empty when
        // nothing is chosen.
        std::vector<char> buffers(c.chosen.size() * 64 + 1);
        std::vector<char*> pointers;
        for (size_t i = 0; i < c.chosen.size(); ++i) pointers.push_back(&buffers[i * 64]);
        // FT_LIST_ALL takes an array of pointers that ends with a null one.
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
            // With FT_LIST_BY_INDEX the first argument is the index itself, cast to a pointer, not
            // the address of one.
            ASSERT_EQ(chooser.ListDevices(reinterpret_cast<void*>(i), serial,
                                          d2xx::FT_LIST_BY_INDEX | d2xx::FT_OPEN_BY_SERIAL_NUMBER),
                      d2xx::FT_OK);
            EXPECT_STREQ(serial, expected.serial.data());
            EXPECT_STREQ(pointers[i], expected.serial.data());
            // Index i opens the i-th converter chosen.
            d2xx::FT_HANDLE h = nullptr;
            ASSERT_EQ(chooser.Open(static_cast<int>(i), &h), d2xx::FT_OK);
            // `expected` refers to the simulator's own converter, so it shows the state after
            // Open: index i reached the chosen device and not simply the i-th one.
            EXPECT_TRUE(expected.open);
            EXPECT_EQ(chooser.Close(h), d2xx::FT_OK);
        }
        d2xx::FT_HANDLE h = nullptr;
        // `count` is one past the last valid index. When nothing is chosen it is 0, so even the
        // first index has to be refused, although the simulator itself has four converters.
        EXPECT_EQ(chooser.Open(static_cast<int>(count), &h), d2xx::FT_DEVICE_NOT_FOUND);
        EXPECT_EQ(chooser.Open(-1, &h), d2xx::FT_DEVICE_NOT_FOUND);
        char serial[64];
        EXPECT_EQ(chooser.ListDevices(reinterpret_cast<void*>(uintptr_t(count)), serial,
                                      d2xx::FT_LIST_BY_INDEX | d2xx::FT_OPEN_BY_SERIAL_NUMBER),
                  d2xx::FT_DEVICE_NOT_FOUND);
        // The others were never opened.
        for (size_t i = 0; i < sim->Converters().size(); ++i) {
            // Exactly one Open for a chosen converter also shows that the refused indices above
            // never got through to the simulator.
            const bool chosen = std::find(c.chosen.begin(), c.chosen.end(), i) != c.chosen.end();
            EXPECT_EQ(Conv(i).CountCalls(Call::Open), chosen ? 1u : 0u) << i;
        }
    }
}

TEST_F(SelectionTest, TheScanFindsTheChosenBoardAndLeavesTheOthersAlone) {
    // The first converter's board would answer too; the third is chosen.
    d2xx::SetBackend(std::make_shared<SelectingBackend>(sim, Selection{"C0000003", ""}));
    // The chosen converter is number 2 in the simulator but 0 here, since the driver sees the
    // filtered list only.
    ASSERT_EQ(drv.Find_Device(-1, -1), 0);
    ASSERT_EQ(drv.Open_Device(0), 88);
    uint32_t type = 0, id = 0;
    ASSERT_EQ(Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription), 0u);
    // strnlen stops after 16 bytes, so the comparison does not depend on a terminator in
    // DeviceSerial.
    EXPECT_EQ(std::string(DeviceSerial, strnlen(DeviceSerial, 16)), "C0000003");
    EXPECT_EQ(drv.Close_Device(), 1);
    // The whole record must be empty: a purge or a setting sent to another converter would fail
    // this as well as an Open.
    for (size_t i : {0u, 1u, 3u}) EXPECT_TRUE(Conv(i).calls.empty()) << i;

    // Nothing chosen: nothing is opened, and the scan finds nothing.
    d2xx::SetBackend(std::make_shared<SelectingBackend>(sim, Selection{"", "3-1"}));
    // The first half opened converter 2, so its record has to go before the check that nothing is
    // called.
    for (auto& conv : sim->Converters()) conv->calls.clear();
    EXPECT_EQ(drv.Find_Device(-1, -1), -1);
    for (auto& conv : sim->Converters()) EXPECT_TRUE(conv->calls.empty());
}

// `a` has exactly the 15 characters that `b` and `c` start with, and `d` starts differently. A
// whole match is preferred to a start, a start counts only if it fits a single converter, and a
// port narrows the candidates first: "LINE7BOARD00001" on 1-3 gives `c`, even with `a` present.
TEST(Selection, AWholeSerialNumberWinsAndAShortenedOneMustFitOneConverter) {
    // --list shows the first 15 characters of a 16-character serial number.
    const d2xx::PortInfo a{"LINE7BOARD00001", "1-1"}, b{"LINE7BOARD000012", "1-2"},
        c{"LINE7BOARD000013", "1-3"}, d{"LINE7BOARD000024", "1-4"};
    const std::vector<d2xx::PortInfo> with_a{a, b, c, d}, without_a{b, c, d};
    struct Case {
        // A reference to one of the two lists above. `chosen` counts within that list, so `b` is 1
        // in with_a but 0 in without_a.
        const std::vector<d2xx::PortInfo>& all;
        Selection selection;
        std::vector<size_t> chosen;
        bool ambiguous;
    };
    const Case cases[] = {
        {with_a, {"LINE7BOARD00001", ""}, {0}, false}, // whole, though it starts b and c
        {with_a, {"LINE7BOARD000012", ""}, {1}, false},
        {with_a, {"LINE7BOARD00002", ""}, {3}, false}, // the one it starts
        {with_a, {"LINE7BOARD00001", "1-3"}, {2}, false},
        {with_a, {"LINE7BOARD00001", "1-1"}, {0}, false},
        {with_a, {"LINE7BOARD0000", ""}, {}, false},    // 14 characters start nothing
        {without_a, {"LINE7BOARD00001", ""}, {}, true}, // b or c: neither
        {without_a, {"LINE7BOARD00001", "1-2"}, {0}, false},
        {without_a, {"LINE7BOARD000013", ""}, {1}, false},
        {without_a, {"", "1-4"}, {2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection.Describe() +
                     (c.all.size() == 4 ? " among a b c d" : " among b c d"));
        EXPECT_EQ(c.selection.Choose(c.all), c.chosen);
        // Choosing nothing is not by itself ambiguous: the 14-character number fits no converter
        // and gives an empty text, while the start of both `b` and `c` gives a reason.
        const std::string why = c.selection.Ambiguity(c.all);
        EXPECT_EQ(!why.empty(), c.ambiguous) << why;
    }
    // `d` is left out of the message, because its 15-character start ends in 2.
    EXPECT_EQ(Selection({"LINE7BOARD00001", ""}).Ambiguity(without_a),
              "serial number \"LINE7BOARD00001\" is the start of 2 converters' serial numbers: "
              "\"LINE7BOARD000012\" on port 1-2, \"LINE7BOARD000013\" on port 1-3; give the "
              "whole serial number, or --port");
}

TEST(Selection, ASerialNumberIsTakenAsItIsShown) {
    // Latin-1 bytes are shown, and so taken, as UTF-8; the raw bytes are taken too.
    const d2xx::PortInfo latin1{"S\xe9R1", "1-1"}, utf8{"S\xc3\xa9R2", "1-2"};
    EXPECT_TRUE(Selection({"S\xc3\xa9R1", ""}).Matches(latin1));
    EXPECT_TRUE(Selection({"S\xe9R1", ""}).Matches(latin1));
    EXPECT_TRUE(Selection({"S\xc3\xa9R2", ""}).Matches(utf8));
    // C3 83 C2 A9 is what comes of converting C3 A9 a second time, so a serial number that is
    // valid UTF-8 must not be converted again.
    EXPECT_FALSE(Selection({"S\xc3\x83\xc2\xa9R2", ""}).Matches(utf8));
    // Control characters in what a converter says reach a message escaped.
    const std::vector<d2xx::PortInfo> crafted{{"X\nR62 in Upload0", "1-1"},
                                              {"X\nR62 in Upload1", "1-2"}};
    // Counting the newline as one, the number given has 15 characters and starts both 16-character
    // ones, so there is a message to check. It must hold the two characters \n and no real line
    // break.
    const std::string why = Selection({"X\nR62 in Upload", ""}).Ambiguity(crafted);
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_NE(why.find("\"X\\nR62 in Upload0\" on port 1-1"), std::string::npos) << why;
}

// The rule for whole serial numbers, followed through the driver: the number given is the whole
// one of converter 1 and the start of those of 0 and 2.
TEST_F(SelectionTest, TheWholeSerialNumberPicksItsBoardNotTheOneItStarts) {
    Conv(0).SetSerial("LINE7BOARD000012");
    Conv(1).SetSerial("LINE7BOARD00001");
    Conv(2).SetSerial("LINE7BOARD000013");
    auto chooser = std::make_shared<SelectingBackend>(sim, Selection{"LINE7BOARD00001", ""});
    d2xx::SetBackend(chooser);
    ASSERT_EQ(drv.Find_Device(-1, -1), 0);
    ASSERT_EQ(drv.Open_Device(0), 88);
    EXPECT_TRUE(Conv(1).open);
    EXPECT_EQ(drv.Close_Device(), 1);
    EXPECT_EQ(chooser->Ambiguity(), "");
    for (size_t i : {0u, 2u, 3u}) EXPECT_TRUE(Conv(i).calls.empty()) << i;

    // Without the exact one, it starts two: no board is touched, and the app learns why.
    Conv(1).SetSerial("B0000002");
    for (auto& conv : sim->Converters()) conv->calls.clear();
    EXPECT_EQ(drv.Find_Device(-1, -1), -1);
    for (auto& conv : sim->Converters()) EXPECT_TRUE(conv->calls.empty());
    // The ports are those of converters 0 and 2, the two that the number still starts.
    EXPECT_NE(chooser->Ambiguity().find("\"LINE7BOARD000012\" on port 1-1, \"LINE7BOARD000013\" "
                                        "on port 2-1.4"),
              std::string::npos)
        << chooser->Ambiguity();
}

// What a serial number and a port come to: one place decides chosen, ambiguous and
// duplicated, and the message names the converters.
namespace {

using d2xx::Selection;
using Kind = Selection::Lookup::Kind;

// Find gives both the verdict and the converters concerned. Choose and Ambiguity have to agree
// with it: a refusal still lists its indices, but Choose returns none of them and Ambiguity gives
// a text.
TEST(SelectionLookup, ConvertersThatShareASerialNumberAreRefusedUnlessThePortTellsThem) {
    const std::vector<d2xx::PortInfo> all{{"R62DUP01", "1-1"},
                                          {"R62OWN02", "1-2"},
                                          {"R62DUP01", "2-1.4"},
                                          {"LINE7BOARD000012", "1-3"},
                                          {"LINE7BOARD000013", "1-4"}};
    struct Case {
        Selection selection;
        Kind kind;
        std::vector<size_t> indices;
    };
    // In the third case the serial number and the port belong to different converters. That is
    // kChosen with no indices, not a refusal, so there is no message either.
    const Case cases[] = {
        {{"R62DUP01", ""}, Kind::kDuplicated, {0, 2}},
        {{"R62DUP01", "2-1.4"}, Kind::kChosen, {2}},
        {{"R62DUP01", "1-2"}, Kind::kChosen, {}},
        {{"R62OWN02", ""}, Kind::kChosen, {1}},
        {{"LINE7BOARD00001", ""}, Kind::kAmbiguous, {3, 4}},
        {{"", "1-1"}, Kind::kChosen, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection.Describe());
        const Selection::Lookup found = c.selection.Find(all);
        EXPECT_EQ(found.kind, c.kind);
        EXPECT_EQ(found.indices, c.indices);
        EXPECT_EQ(c.selection.Choose(all),
                  c.kind == Kind::kChosen ? c.indices : std::vector<size_t>{});
        EXPECT_EQ(c.selection.Ambiguity(all).empty(), c.kind == Kind::kChosen);
    }
    // The indices are positions in the whole list, so the second converter of the pair is index 2,
    // not 1.
    EXPECT_EQ(Selection({"R62DUP01", ""}).Ambiguity(all),
              "2 converters have the serial number \"R62DUP01\": index 0 on port 1-1, index 2 on "
              "port 2-1.4; choose one by --port");
}

// With empty ports, advice to use --port would be of no help, so the message gives the indices
// alone and another way out.
TEST(SelectionLookup, WithoutPortsTheMessageSaysWhatCanBeDone) {
    // The vendor's library tells no ports.
    const std::vector<d2xx::PortInfo> all{{"R62DUP01", ""}, {"R62DUP01", ""}};
    EXPECT_EQ(Selection({"R62DUP01", ""}).Ambiguity(all),
              "2 converters have the serial number \"R62DUP01\": index 0, index 1; their ports "
              "are not known: give each converter a serial number of its own");
}

} // namespace
