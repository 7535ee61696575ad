/*
 * Checks the link functions that wrap the D2XX calls, run against simulated converters. A test
 * adds a converter, opens it by index with Open_Link, then looks at the returned status, at the
 * globals the functions fill, such as LinkHandle, RxQueueCount and LastIoStatus, and at the texts
 * gathered in errors. Transfers pass through the global InBuffer and OutBuffer. SetFault makes a
 * chosen call fail, report another count or raise, so it comes after the open wherever that open
 * must succeed. The later tests cover the line presets and the defaults of TVAZEZ8.
 */
#include "tests/support/fixture.h"

#include "driver/vazez8.h"

#include <cstring>

using namespace d2xx;
using sim::Call;

using LinkTest = SimFixture;

// Close_Link leaves LinkHandle as it was, so a non-null handle does not prove that the link is
// open. The converter's own open flag shows the real state.
TEST_F(LinkTest, CountsOpensAndClosesKeepingTheHandle) {
    AddConverter();
    AddConverter(8);
    EXPECT_EQ(GetFTDeviceCount(), FT_OK);
    EXPECT_EQ(DeviceCount.load(), 2u);
    // With two converters present, index 1 shows that the index reaches the driver; index 0 would
    // also pass if it were ignored.
    ASSERT_EQ(Open_Link(1), FT_OK);
    FT_HANDLE h = LinkHandle.load();
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(sim->Converters()[1]->open);
    EXPECT_EQ(Close_Link(), FT_OK);
    EXPECT_EQ(LinkHandle.load(), h);
    EXPECT_FALSE(sim->Converters()[1]->open);
    // The closed handle is now invalid.
    ErrorReportOn = false;
    EXPECT_EQ(Purge_Link_Rx(), FT_INVALID_HANDLE);
    // With reporting off, the failing purge still returns its status but adds no text.
    EXPECT_TRUE(errors.empty());
}

// The first open adds no text and the second adds one, so a size of 1 ties the report to the
// second open.
TEST_F(LinkTest, SecondOpenOfTheSameDeviceFails) {
    AddConverter();
    ASSERT_EQ(Open_Link(0), FT_OK);
    EXPECT_NE(Open_Link(0), FT_OK);
    EXPECT_EQ(errors.size(), 1u);
}

// One row: the call made to fail, the status it returns, and the whole text that must be reported.
struct ErrorCase {
    Call call;
    FT_STATUS status;
    std::string expected;
};

class LinkErrorBox : public SimFixture, public ::testing::WithParamInterface<ErrorCase> {};

// Each case makes one D2XX call fail through the link function that issues it, and expects exactly
// one text, built from that function's label and the status.
TEST_P(LinkErrorBox, ShowsLabelAndStatusText) {
    auto c = AddConverter();
    ASSERT_EQ(Open_Link(0), FT_OK);
    const auto& p = GetParam();
    // Set after the open above, because a fault on Call::Open would otherwise stop the setup.
    c->SetFault(p.call, {.status = p.status});
    uint32_t type = 0, id = 0, version = 0;
    switch (p.call) {
    case Call::Open:
        // The link is already open, and a second open would fail for that reason alone. Closing
        // first leaves the injected status as the cause; the close has no fault here and adds no
        // text.
        Close_Link();
        Open_Link(0);
        break;
    case Call::Close:
        Close_Link();
        break;
    case Call::Read:
        Read_Link(4);
        break;
    case Call::Write:
        Write_Link(4);
        break;
    case Call::SetBaudRate:
        Set_Link_Baud();
        break;
    case Call::SetDataCharacteristics:
        Set_Link_Characteristics();
        break;
    case Call::SetFlowControl:
        Set_Link_Flow();
        break;
    case Call::Purge:
        Purge_Link_Rx();
        break;
    case Call::GetQueueStatus:
        Get_Link_Queue();
        break;
    case Call::GetDeviceInfo:
        Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription);
        break;
    case Call::GetDriverVersion:
        Get_Link_Driver_Version(version);
        break;
    // No row in Labels uses this value. One that did would make no call here and fail at the size
    // check below.
    case Call::ListDevices:
        break;
    }
    // An ASSERT, since the next line reads errors[0], which must exist.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], p.expected);
}

// Each text is a label followed directly by the status text: "FT_Write" and " Device not opened
// for write..." for status 9. The label "FT_GetDeviceInfo " ends in a space, which gives the
// double space, and "FT_Purge RX" names the queue. Status 18 lies past the known codes, so its
// text carries the number.
INSTANTIATE_TEST_SUITE_P(
    Labels, LinkErrorBox,
    ::testing::Values(ErrorCase{Call::Open, 2, "FT_Open - Device not found..."},
                      ErrorCase{Call::Write, 9, "FT_Write Device not opened for write..."},
                      ErrorCase{Call::GetDeviceInfo, 1, "FT_GetDeviceInfo  - Invalid handle..."},
                      ErrorCase{Call::Read, 4, "FT_Read - General IO error..."},
                      ErrorCase{Call::Close, 8, "FT_Close Device not opened for erase..."},
                      ErrorCase{Call::SetBaudRate, 7, "FT_SetBaudRate - Invalid baud rate..."},
                      ErrorCase{Call::SetDataCharacteristics, 6,
                                "FT_SetDataCharacteristics - Invalid parameter..."},
                      ErrorCase{Call::SetFlowControl, 17, "FT_SetFlowControl - Other error ..."},
                      ErrorCase{Call::Purge, 5, "FT_Purge RX - Insufficient resources..."},
                      ErrorCase{Call::GetQueueStatus, 16,
                                "FT_GetQueueStatus - Invalid arguments..."},
                      ErrorCase{Call::GetDriverVersion, 18,
                                "FT_GetDriverVersion - Unknown error (status 18)..."}));

// The position in the array is the status code, so the order matters. Code 0 gives an empty text,
// and codes 8 and 9 have no dash.
TEST(LinkStatusText, CoversEveryPublishedCode) {
    const char* texts[] = {"",
                           " - Invalid handle...",
                           " - Device not found...",
                           " - Device not opened...",
                           " - General IO error...",
                           " - Insufficient resources...",
                           " - Invalid parameter...",
                           " - Invalid baud rate...",
                           " Device not opened for erase...",
                           " Device not opened for write...",
                           " - Failed to write...",
                           " - EEPROM read failed...",
                           " - EEPROM write failed...",
                           " - EEPROM erase failed...",
                           " - EEPROM not present...",
                           " - EEPROM not programmed...",
                           " - Invalid arguments...",
                           " - Other error ..."};
    for (FT_STATUS s = 0; s < 18; ++s) EXPECT_EQ(StatusText(s), texts[s]) << s;
}

TEST_F(LinkTest, NoBoxWhenReportingIsOffOrStatusIsZero) {
    AddConverter();
    ErrorReportOn = false;
    // Only index 0 exists, so index 5 fails. With reporting off, the returned status is the only
    // sign of it.
    EXPECT_EQ(Open_Link(5), FT_DEVICE_NOT_FOUND);
    ErrorReportOn = true;
    EXPECT_EQ(Open_Link(0), FT_OK);
    EXPECT_TRUE(errors.empty());
    // Reporting is on again here, so it is the zero status alone that keeps the text away.
    ReportLinkError("FT_Read", 0);
    EXPECT_TRUE(errors.empty());
}

// Both purges make the same D2XX call, so they are told apart by the mask recorded with the call
// and by the label shown on a failure.
TEST_F(LinkTest, PurgesUseTheirOwnMasksAndLabels) {
    auto c = AddConverter();
    ASSERT_EQ(Open_Link(0), FT_OK);
    Purge_Link_Rx();
    Purge_Link_Tx();
    std::vector<uint64_t> masks;
    // The record can hold calls other than purges, so they are filtered out before the masks are
    // compared in order.
    for (const auto& r : c->calls)
        if (r.call == Call::Purge) masks.push_back(r.arg);
    EXPECT_EQ(masks, (std::vector<uint64_t>{FT_PURGE_RX, FT_PURGE_TX}));
    c->SetFault(Call::Purge, {.status = 4});
    Purge_Link_Tx();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "FT_Purge TX - General IO error...");
}

TEST_F(LinkTest, ReadAndWriteReportCountsAndStatus) {
    auto c = AddConverter();
    ASSERT_EQ(Open_Link(0), FT_OK);
    c->QueueRx({1, 2, 3, 4, 5}, 0);
    EXPECT_EQ(Get_Link_Queue(), FT_OK);
    // Get_Link_Queue returns a status; the number of waiting bytes goes to RxQueueCount.
    EXPECT_EQ(RxQueueCount.load(), 5u);
    // Five bytes are queued. This read takes 1, 2, 3 and leaves 4, 5, so the read of ten below
    // returns 2. That one puts 5 at InBuffer[1], which shows that each read fills the buffer from
    // its start.
    EXPECT_EQ(Read_Link(3), 3);
    EXPECT_EQ(InBuffer[0], 1);
    EXPECT_EQ(InBuffer[2], 3);
    // A read returns at most what is queued.
    EXPECT_EQ(Read_Link(10), 2);
    EXPECT_EQ(InBuffer[1], 5);

    // Write_Link takes just a length and sends from the start of OutBuffer, so the bytes must be
    // in place before the call.
    std::memcpy(OutBuffer, "\x0d\x04\xff", 3);
    EXPECT_EQ(Write_Link(3), 3);
    EXPECT_EQ(c->written, (std::vector<uint8_t>{0x0d, 0x04, 0xff}));
    EXPECT_EQ(LastIoStatus.load(), FT_OK);
}

// One failing transfer: the count the driver claims, the length asked for, and what the link
// function must return.
struct CountCase {
    Call call;
    int64_t reported; // what the failing call writes into its count; -1 writes nothing
    int32_t asked;
    int32_t expected;
};

class LinkFailedCount : public SimFixture, public ::testing::WithParamInterface<CountCase> {};

// A failing transfer may still have moved bytes. The link function returns a count, so the failure
// itself has to be read from LastIoStatus.
TEST_P(LinkFailedCount, NeverExceedsWhatWasAsked) {
    auto c = AddConverter();
    ASSERT_EQ(Open_Link(0), FT_OK);
    ErrorReportOn = false;
    const auto& p = GetParam();
    c->SetFault(p.call, {.status = FT_IO_ERROR, .count = p.reported});
    int32_t got = p.call == Call::Read ? Read_Link(p.asked) : Write_Link(p.asked);
    EXPECT_EQ(got, p.expected);
    EXPECT_EQ(LastIoStatus.load(), FT_IO_ERROR);
}

// The claimed count is cut to the length asked for: 999 for 4 gives 4, 70000 for 11 gives 11, and
// 2 for 4 stays 2. If the call writes no count, a read of one byte returns 1, but a read or write
// of four returns 0. A count of 0 that was really written stays 0, even for one byte.
INSTANTIATE_TEST_SUITE_P(
    Counts, LinkFailedCount,
    ::testing::Values(CountCase{Call::Read, -1, 1, 1}, // one-byte rule
                      CountCase{Call::Read, -1, 4, 0}, CountCase{Call::Read, 0, 1, 0},
                      CountCase{Call::Read, 999, 4, 4}, CountCase{Call::Write, -1, 4, 0},
                      CountCase{Call::Write, 2, 4, 2}, CountCase{Call::Write, 70000, 11, 11}));

// A short write is not an error: no text appears, and only the returned 1 tells that the second
// byte was not sent. A caller must compare the count with the length it asked for.
TEST_F(LinkTest, ShortWriteDeliversOnlyWhatItReports) {
    auto c = AddConverter();
    ASSERT_EQ(Open_Link(0), FT_OK);
    c->SetFault(Call::Write, {.count = 1, .times = 1});
    std::memcpy(OutBuffer, "\x18\xff", 2);
    EXPECT_EQ(Write_Link(2), 1);
    EXPECT_EQ(c->written, std::vector<uint8_t>{0x18});
    EXPECT_TRUE(errors.empty());
}

TEST_F(LinkTest, ReadNeverWritesPastInBuffer) {
    auto c = AddConverter();
    ASSERT_EQ(Open_Link(0), FT_OK);
    // The queue can hold more than InBuffer. A read for all kLinkBufferSize + 100 bytes is cut to
    // kLinkBufferSize, and the last 100 stay queued for the next read.
    std::vector<uint8_t> big(kLinkBufferSize + 100, 0x5a);
    c->QueueRx(big, 0);
    Get_Link_Queue();
    EXPECT_EQ(RxQueueCount.load(), big.size());
    EXPECT_EQ(Read_Link(int32_t(RxQueueCount.load())), int32_t(kLinkBufferSize));
    Get_Link_Queue();
    EXPECT_EQ(RxQueueCount.load(), 100u);
    // There are still 100 bytes waiting, so the 0 comes from the negative length and not from an
    // empty queue.
    EXPECT_EQ(Read_Link(-5), 0);
}

TEST_F(LinkTest, DeviceInfoFillsWholeFieldsAndDriverVersion) {
    auto c = AddConverter(8);
    c->id = 0x04036014;
    c->SetDescription(std::string(64, 'D'));
    c->SetSerial(std::string(16, 'S'));
    c->driver_version = 0x00030102;
    ASSERT_EQ(Open_Link(0), FT_OK);
    uint32_t type = 0, id = 0, version = 0;
    ASSERT_EQ(Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription), FT_OK);
    EXPECT_EQ(type, 8u);
    EXPECT_EQ(id, 0x04036014u);
    // The description fills all 64 characters and the serial number all 16, with no terminating
    // zero among them, so the strings are built with explicit lengths.
    EXPECT_EQ(std::string(DeviceDescription, 64), std::string(64, 'D'));
    EXPECT_EQ(std::string(DeviceSerial, 16), std::string(16, 'S'));
    ASSERT_EQ(Get_Link_Driver_Version(version), FT_OK);
    EXPECT_EQ(version, 0x00030102u);
}

// As with the vendor's library: every call on the handle fails with FT_IO_ERROR but the
// device information (FT_OTHER_ERROR) and the driver version (still given); closing
// closes it.
TEST_F(LinkTest, UnpluggedConverterFailsEveryCallButTheDriverVersionAndClose) {
    auto c = AddConverter();
    c->driver_version = 0x00030102;
    ASSERT_EQ(Open_Link(0), FT_OK);
    // Unplugged after the open, so the calls below meet a handle that was valid and a device that
    // is gone.
    c->unplugged = true;
    ErrorReportOn = false;
    // v is checked below. t and i belong to a call that must fail, and are not read afterwards.
    uint32_t t, i, v = 0;
    EXPECT_EQ(Get_Link_Queue(), FT_IO_ERROR);
    EXPECT_EQ(Purge_Link_Rx(), FT_IO_ERROR);
    EXPECT_EQ(Set_Link_Baud(), FT_IO_ERROR);
    EXPECT_EQ(Get_Link_Device_Info(t, i, DeviceSerial, DeviceDescription), FT_OTHER_ERROR);
    EXPECT_EQ(Get_Link_Driver_Version(v), FT_OK);
    EXPECT_EQ(v, 0x00030102u);
    EXPECT_EQ(Write_Link(2), 0);
    EXPECT_EQ(LastIoStatus.load(), FT_IO_ERROR);
    EXPECT_EQ(Read_Link(4), 0);
    EXPECT_EQ(LastIoStatus.load(), FT_IO_ERROR);
    // Closing works once even without the device. After that the handle is invalid, and a new open
    // no longer finds the converter.
    EXPECT_EQ(Close_Link(), FT_OK);
    EXPECT_FALSE(c->open);
    EXPECT_EQ(Close_Link(), FT_INVALID_HANDLE);
    EXPECT_EQ(Open_Link(0), FT_DEVICE_NOT_FOUND);
}

// A D2XX call that raises: the operation lets nothing through, returns kStatusRaised
// (Read and Write: no bytes, the status in LastIoStatus) and shows no error box.
class LinkRaise : public SimFixture, public ::testing::WithParamInterface<Call> {};

TEST_P(LinkRaise, BecomesAFailingStatusWithoutABox) {
    auto c = AddConverter();
    ASSERT_EQ(Open_Link(0), FT_OK);
    // Kept for the Open case, which checks that a raising open leaves the earlier handle value in
    // place.
    const FT_HANDLE handle = LinkHandle.load();
    const Call call = GetParam();
    c->SetFault(call, {.raise = true});
    uint32_t type = 0, id = 0, version = 0;
    // Starts as success, so a call without a case below would fail the check at the end.
    FT_STATUS st = FT_OK;
    switch (call) {
    case Call::ListDevices:
        // Listing devices is not done on one converter, so its fault is set on the simulator
        // itself.
        sim->list_fault.raise = true;
        // One converter is present, so 7 cannot be a real count; finding it unchanged proves that
        // the raising call wrote nothing.
        DeviceCount = 7;
        st = GetFTDeviceCount();
        EXPECT_EQ(DeviceCount.load(), 7u);
        break;
    case Call::Open:
        // The close makes this a fresh open. Its failure must leave LinkOpen false although
        // LinkHandle still holds the old value.
        ASSERT_EQ(Close_Link(), FT_OK);
        st = Open_Link(0);
        EXPECT_EQ(LinkHandle.load(), handle);
        EXPECT_FALSE(LinkOpen);
        break;
    case Call::Close:
        st = Close_Link();
        break;
    case Call::Read:
        // Reads and writes return a byte count, so the raised status is taken from LastIoStatus
        // for the common check below.
        EXPECT_EQ(Read_Link(4), 0);
        st = LastIoStatus;
        break;
    case Call::Write:
        EXPECT_EQ(Write_Link(4), 0);
        st = LastIoStatus;
        break;
    case Call::SetBaudRate:
        st = Set_Link_Baud();
        break;
    case Call::SetDataCharacteristics:
        st = Set_Link_Characteristics();
        break;
    case Call::SetFlowControl:
        st = Set_Link_Flow();
        break;
    case Call::Purge:
        st = Purge_Link_Tx();
        break;
    case Call::GetQueueStatus:
        st = Get_Link_Queue();
        break;
    case Call::GetDeviceInfo:
        st = Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription);
        break;
    case Call::GetDriverVersion:
        st = Get_Link_Driver_Version(version);
        break;
    }
    EXPECT_EQ(st, kStatusRaised);
    EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(EveryCall, LinkRaise,
                         ::testing::Values(Call::ListDevices, Call::Open, Call::Close, Call::Read,
                                           Call::Write, Call::SetBaudRate,
                                           Call::SetDataCharacteristics, Call::SetFlowControl,
                                           Call::Purge, Call::GetQueueStatus, Call::GetDeviceInfo,
                                           Call::GetDriverVersion),
                         [](const auto& info) {
                             std::string name = sim::CallName(info.param);
                             return name.substr(3); // without "FT_"
                         });

// The pair is the mode given to Set_Line and the baud rate it must set.
class SetLineTest : public SimFixture,
                    public ::testing::WithParamInterface<std::pair<int, uint32_t>> {};

TEST_P(SetLineTest, AppliesThePresetInOrder) {
    auto c = AddConverter();
    ASSERT_EQ(Open_Link(0), FT_OK);
    // Drops what the open recorded, so that the order compared below holds the calls of Set_Line
    // alone.
    c->calls.clear();
    TVAZEZ8 drv;
    // The result is 1 even when every call fails, as a later test shows, so the converter's line
    // settings are checked one by one.
    EXPECT_EQ(drv.Set_Line(GetParam().first), 1);
    EXPECT_EQ(c->line.baud, GetParam().second);
    EXPECT_EQ(c->line.parity, GetParam().first == 1 ? FT_PARITY_EVEN : FT_PARITY_NONE);
    EXPECT_EQ(c->line.data_bits, 8);
    // In D2XX the value 0 means one stop bit.
    EXPECT_EQ(c->line.stop_bits, 0);
    EXPECT_EQ(c->line.flow, 0);
    EXPECT_EQ(c->line.xon, 0x11);
    EXPECT_EQ(c->line.xoff, 0x13);
    std::vector<Call> order;
    for (const auto& r : c->calls) order.push_back(r.call);
    EXPECT_EQ(order, (std::vector<Call>{Call::SetBaudRate, Call::SetDataCharacteristics,
                                        Call::SetFlowControl, Call::Purge}));
    EXPECT_EQ(c->calls.back().arg, FT_PURGE_RX);
}

// Mode 1 gives 115200 baud with even parity. Modes 0, 2 and -1 all give 2000000 without parity, so
// unknown modes share the preset of mode 0.
INSTANTIATE_TEST_SUITE_P(Modes, SetLineTest,
                         ::testing::Values(std::pair{1, 115200u}, std::pair{0, 2000000u},
                                           std::pair{2, 2000000u}, std::pair{-1, 2000000u}));

// Set_Line returns 1 and stores LineBaud even with no device open, so neither shows that a
// converter took the settings.
TEST_F(LinkTest, SetLineReturnsOneWhenEveryCallFails) {
    TVAZEZ8 drv;
    ErrorReportOn = false;
    EXPECT_EQ(drv.Set_Line(1), 1); // no device open at all
    EXPECT_EQ(LineBaud, 115200u);
}

// The defaults must agree with each other: CellCount is MatrixDim1 times MatrixDim2, 48 * 48 =
// 2304. The stream and the event exist from construction and are checked for null before use.
TEST(DriverObject, StartsWithItsDefaults) {
    TVAZEZ8 drv;
    EXPECT_EQ(drv.ReplyTimeout, 150);
    EXPECT_EQ(drv.MatrixDim1, 48);
    EXPECT_EQ(drv.MatrixDim2, 48);
    EXPECT_EQ(drv.CellCount, 2304);
    EXPECT_EQ(drv.WifiMode, 0);
    EXPECT_EQ(drv.ExpectedLength, 0);
    EXPECT_EQ(drv.BoardType, 0);
    EXPECT_FALSE(drv.Opened);
    EXPECT_FALSE(drv.Measuring);
    EXPECT_EQ(drv.WifiSocket, nullptr);
    ASSERT_NE(drv.AcqStream, nullptr);
    EXPECT_EQ(drv.AcqStream->Size(), 0);
    ASSERT_NE(drv.FrameEvent, nullptr);
    EXPECT_FALSE(drv.FrameEvent->ManualReset());
    EXPECT_EQ(drv.LastRxTick.load(), 0u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(drv.StatusFlags[i]);
        EXPECT_FALSE(drv.OptionFlags[i]);
    }
    EXPECT_FALSE(DefaultWifiAddress().empty());
}
