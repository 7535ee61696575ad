/*
 * Checks the lowest layer of the driver: waiting for a reply, emptying the input, sending a frame,
 * and choosing between USB and a socket. The converter has no board behind it, so a test queues
 * the received bytes itself, each with its arrival time, and then looks at the result, the
 * buffers, the remaining queue and the recorded library calls. Time is simulated, which allows
 * limits of a few milliseconds. InBuffer and OutBuffer are shared with the driver, so tests fill
 * them before a call.
 */
#include "tests/support/protocol_fixture.h"

#include "driver/wifi_link.h"
#include "platform/client_socket.h"

using sim::Call;

class ExchangeTest : public ProtocolFixture {
  protected:
    // With a board attached, its replies would mix with the queued bytes and upset the counts.
    ExchangeTest() { converter->peer = nullptr; } // bytes are queued by hand here
};

struct UsbWaitCase {
    const char* name;
    std::vector<std::pair<uint32_t, int>> arrivals; // (ms after start, bytes)
    // This is the number of bytes seen in the queue, which can exceed what is stored: with six
    // queued and four expected, the result is 6, four are stored and two stay queued.
    int32_t expected_result;
    bool stored;   // ExpectedLength bytes land in InBuffer
    uint32_t left; // bytes still queued afterwards
    uint64_t min_ms, max_ms;
};

class UsbWait : public ExchangeTest, public ::testing::WithParamInterface<UsbWaitCase> {};

TEST_P(UsbWait, ResultStorageAndTiming) {
    const auto& p = GetParam();
    drv.ExpectedLength = 4;
    // The marker 0xAA differs from every queued byte, so it shows which places the wait left
    // untouched.
    std::memset(InBuffer, 0xAA, 16);
    uint64_t start = Now();
    uint8_t next = 1;
    // Bytes are numbered from 1 across all arrivals, so the stored bytes also prove their order.
    for (auto [at, n] : p.arrivals)
        for (int i = 0; i < n; ++i, ++next) converter->QueueRx(&next, 1, start + at);
    EXPECT_EQ(drv.Wait_Reply(), p.expected_result);
    uint64_t took = Now() - start;
    EXPECT_GE(took, p.min_ms);
    EXPECT_LE(took, p.max_ms);
    // The fifth byte must still be the marker: the wait may not store more than ExpectedLength. An
    // incomplete reply is not stored at all and stays queued.
    if (p.stored)
        EXPECT_EQ(In(5), (std::vector<uint8_t>{1, 2, 3, 4, 0xAA}));
    else
        EXPECT_EQ(In(4), std::vector<uint8_t>(4, 0xAA));
    EXPECT_EQ(converter->RxPending(), p.left);
}

// The 150 ms limit starts again with each arrival. Four bytes 100 ms apart therefore succeed after
// 400 ms, while two bytes and then silence end at about 150 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbWait,
    ::testing::Values(
        UsbWaitCase{"whole", {{0, 4}}, 4, true, 0, 0, 3},
        UsbWaitCase{"more", {{0, 6}}, 6, true, 2, 0, 3},
        UsbWaitCase{"stops_short", {{0, 2}}, 2, false, 2, 150, 153},
        UsbWaitCase{"trickle", {{100, 1}, {200, 1}, {300, 1}, {400, 1}}, 4, true, 0, 400, 402},
        UsbWaitCase{"silent", {}, 0, false, 0, 150, 153},
        UsbWaitCase{"late_but_in_time", {{149, 4}}, 4, true, 0, 149, 151},
        UsbWaitCase{"too_late", {{160, 4}}, 0, false, 4, 150, 153}),
    [](const auto& info) { return std::string(info.param.name); });

// Between passes the wait sleeps until a byte is due or its deadline: the queue is
// asked only then, not at a polling period.
struct WakeCase {
    const char* name;
    std::vector<std::pair<uint32_t, int>> arrivals; // (ms after start, bytes)
    std::vector<uint64_t> queries;                  // ms after start
};

class UsbWaitWakes : public ExchangeTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(UsbWaitWakes, AsksTheQueueOnlyWhenSomethingIsDue) {
    const auto& p = GetParam();
    drv.ExpectedLength = 4;
    const uint64_t start = Now();
    uint8_t next = 1;
    for (auto [at, n] : p.arrivals)
        for (int i = 0; i < n; ++i, ++next) converter->QueueRx(&next, 1, start + at);
    drv.Wait_Reply();
    std::vector<uint64_t> queries;
    // The recorded times are absolute, so the start is subtracted to compare them with the table.
    for (const auto& c : converter->calls)
        if (c.call == Call::GetQueueStatus) queries.push_back(c.at - start);
    EXPECT_EQ(queries, p.queries);
}

// The limit has to be exceeded, so a silent wait asks last at 151 ms. Bytes at 20 ms restart it,
// which gives 20 + 151 = 171.
INSTANTIATE_TEST_SUITE_P(Cases, UsbWaitWakes,
                         ::testing::Values(WakeCase{"at_once", {{0, 4}}, {0}},
                                           WakeCase{"trickle",
                                                    {{100, 1}, {200, 1}, {300, 1}, {400, 1}},
                                                    {0, 100, 200, 300, 400}},
                                           WakeCase{"silent", {}, {0, 151}},
                                           WakeCase{"two_then_silence", {{20, 2}}, {0, 20, 171}},
                                           WakeCase{"too_late", {{160, 4}}, {0, 151}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, UsbWaitHandlesAWindowEventAsItComes) {
    // A window event at 40 ms wakes the wait: the pump handles it then, not later.
    drv.ExpectedLength = 4;
    const uint64_t start = Now();
    clock.WakeAt(start + 40);
    std::vector<uint64_t> pumped;
    on_pump = [&] { pumped.push_back(Now() - start); };
    EXPECT_EQ(drv.Wait_Reply(), 0);
    // The event does not extend the wait: the last pass is still at 151, not at 40 + 151.
    EXPECT_EQ(pumped, (std::vector<uint64_t>{0, 40, 151}));
}

TEST_F(ExchangeTest, UsbWaitEndsWhenTheQueueQueryFails) {
    drv.ExpectedLength = 4;
    ErrorReportOn = false;
    converter->SetFault(Call::GetQueueStatus, {.status = 4});
    EXPECT_EQ(drv.Wait_Reply(), -1);
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{"usb dev no present"});
    // A failed query ends the wait at once, and no read is tried on the lost device.
    EXPECT_EQ(converter->CountCalls(Call::Read), 0u);
}

TEST_F(ExchangeTest, UsbWaitSurvivesTheTickCountWrap) {
    // The wrap comes 51 ms into the wait, so at 150 ms the tick count is only 99. A deadline
    // compared as a plain number would end the wait too early or far too late.
    clock.Set(0xFFFFFFFFull - 50); // the 32-bit tick count wraps during the wait
    drv.ExpectedLength = 4;
    uint64_t start = Now();
    EXPECT_EQ(drv.Wait_Reply(), 0);
    EXPECT_GE(Now() - start, 150u);
    EXPECT_LE(Now() - start, 153u);
}

TEST_F(ExchangeTest, FlushOnAnOpenBoardPurgesFirst) {
    drv.Opened = true;
    std::vector<uint8_t> five(5, 7);
    converter->QueueRx(five, 0);
    std::memset(InBuffer, 0xAA, kLinkBufferSize);
    // The result is 0 although five bytes were queued: the purge removes them before anything can
    // be read. The two purge calls checked below are receive (1) and then transmit (2).
    EXPECT_EQ(drv.Flush_Input(), 0);
    EXPECT_EQ(converter->RxPending(), 0u);
    EXPECT_EQ(In(kLinkBufferSize), std::vector<uint8_t>(kLinkBufferSize, 0));
    std::vector<uint64_t> purges;
    for (const auto& c : converter->calls)
        if (c.call == Call::Purge) purges.push_back(c.arg);
    EXPECT_EQ(purges, (std::vector<uint64_t>{1, 2}));
}

TEST_F(ExchangeTest, FlushBeforeOpenReadsWhatIsQueued) {
    converter->QueueRx(std::vector<uint8_t>(5, 7), 0);
    // With Opened still false the bytes are read and counted instead of purged, and InBuffer is
    // zeroed afterwards, so none of the sevens remain.
    EXPECT_EQ(drv.Flush_Input(), 5);
    EXPECT_EQ(RxQueueCount.load(), 5u);
    EXPECT_EQ(converter->RxPending(), 0u);
    EXPECT_EQ(In(8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(converter->CountCalls(Call::Purge), 0u);
}

TEST_F(ExchangeTest, FlushEmptiesAQueueLargerThanInBuffer) {
    // One read of a full InBuffer cannot take this queue; the flush has to go round several times
    // and return the total.
    const size_t big = 3 * kLinkBufferSize + 17;
    converter->QueueRx(std::vector<uint8_t>(big, 0x33), 0);
    EXPECT_EQ(drv.Flush_Input(), int32_t(big));
    EXPECT_EQ(converter->RxPending(), 0u);
    EXPECT_EQ(InBuffer[kLinkBufferSize - 1], 0);
}

// A converter whose reads fail yet report a byte each: the flush stops at the first
// failure instead of showing an error box for every byte of a flood.
TEST_F(ExchangeTest, FlushStopsAtTheFirstFailedRead) {
    std::vector<std::string> boxes;
    // The boxes are collected in a local list, which is declared before the hooks because they
    // hold a reference to it.
    platform::ScopedUiHooks hooks(
        platform::UiHooks{[] {},
                          [](const std::string&) {},
                          [&boxes](const std::string& text) { boxes.push_back(text); },
                          [] { return '.'; },
                          {},
                          {}});
    converter->QueueRx(std::vector<uint8_t>(1000, 0x33), 0);
    converter->SetFault(Call::Read, {.status = d2xx::FT_IO_ERROR, .count = 1});
    // The byte reported by the failed read counts in the result but stays in the queue, which is
    // why the next flush still finds all 1000.
    EXPECT_EQ(drv.Flush_Input(), 1);
    EXPECT_EQ(converter->CountCalls(Call::Read), 1u);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("FT_Read"), std::string::npos) << boxes[0];
    // Once reads work again, the next flush takes the rest.
    converter->ClearFaults();
    EXPECT_EQ(drv.Flush_Input(), 1000);
    EXPECT_EQ(converter->RxPending(), 0u);
}

TEST_F(ExchangeTest, SendFrameOverUsbReportsTheWrittenCount) {
    std::memcpy(OutBuffer, "\x18\xff", 2);
    EXPECT_EQ(drv.Send_Frame(2), 2);
    // One write is cut to a single byte. Send_Frame returns that count and does not send the rest,
    // so the wire ends with a lone 0x18.
    converter->SetFault(Call::Write, {.count = 1, .times = 1});
    EXPECT_EQ(drv.Send_Frame(2), 1);
    EXPECT_EQ(Wire(), (std::vector<uint8_t>{0x18, 0xff, 0x18}));
}

// Attaching a socket takes the commands off the USB link; detaching brings them back.
TEST_F(ExchangeTest, AttachingASocketSwitchesTheTransport) {
    TClientSocket socket; // never opened: nothing goes out on it
    AttachWifiSocket(drv, socket);
    std::memcpy(OutBuffer, "\x18\xff", 2);
    EXPECT_EQ(drv.Send_Frame(2), -1);
    // With an unopened socket, a value read fails with -1 because its request cannot be sent. The
    // -2 after detaching means that the request went out and no reply came.
    EXPECT_EQ(drv.Read_Value(3), -1);
    EXPECT_TRUE(Wire().empty());
    EXPECT_EQ(converter->CountCalls(Call::Purge), 0u);

    DetachWifiSocket(drv);
    // The frame is filled in again so that the test does not depend on what the calls above left
    // in OutBuffer.
    std::memcpy(OutBuffer, "\x18\xff", 2);
    EXPECT_EQ(drv.Send_Frame(2), 2);
    EXPECT_EQ(drv.Read_Value(3), -2); // nobody answers here
    EXPECT_EQ(Wire(), (std::vector<uint8_t>{0x18, 0xff, 0x0D, 0x04, 0xFF}));
    EXPECT_EQ(converter->CountCalls(Call::Purge), 1u); // the value read's TX purge
}

TEST_F(ExchangeTest, WifiWithoutASocketSendsNothing) {
    // The mode alone takes the driver off USB: without a socket, sending fails and flushing finds
    // nothing, but neither falls back to the converter.
    drv.WifiMode = 1;
    EXPECT_EQ(drv.Send_Frame(2), -1);
    EXPECT_EQ(drv.Flush_Input(), 0);
    EXPECT_TRUE(Wire().empty());
}
