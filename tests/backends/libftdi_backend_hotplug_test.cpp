// The libftdi backend's wait for converters plugged in and pulled out: it blocks in
// libusb's event handling until a hotplug event comes, once, instead of looking again
// at intervals.
#include "tests/support/ftdi_fixture.h"

#include "platform/wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using ftdi_test::FtdiFixture;

class HotplugTest : public FtdiFixture {
  protected:
    // Starts a station's wait in a thread; returns once it blocks in libusb.
    void StartWait() {
        const auto known = backend->Ports();
        waiter = std::thread([this, known] {
            for (;;) {
                const uint64_t seen = platform::WaitEpoch();
                if (backend->Ports() != known) return;
                backend->WaitForPorts(known, platform::kWaitForever, seen);
            }
        });
        BlockedInLibusb();
    }
    // Waits (10 s at most) until a thread blocks in libusb's event handling.
    static void BlockedInLibusb() {
        for (int i = 0; usbstub::BlockedInEvents() == 0; ++i) {
            ASSERT_LT(i, 100000) << "the wait never blocked in libusb";
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    std::thread waiter;
};

} // namespace

TEST_F(HotplugTest, OneWakeUpForEachArrivalAndRemoval) {
    UseLibftdi();
    StartWait();
    const int id = usbstub::Plug(usbstub::FT230X(1, {3}, "DK0HOT01"));
    waiter.join();
    ASSERT_EQ(backend->Ports().size(), 1u);
    EXPECT_EQ(backend->Ports()[0].port, "1-3");
    StartWait();
    usbstub::Unplug(id);
    waiter.join();
    EXPECT_TRUE(backend->Ports().empty());
    // Each wait blocked once and woke once, for its event.
    EXPECT_EQ(backend->Rescans(), 2u);
    EXPECT_EQ(usbstub::EventsHandled(), 2u);
    EXPECT_EQ(backend->PlugEvents(), 2u);
}

// A notification of the waits (a halt request) ends the wait as well.
TEST_F(HotplugTest, ANotificationEndsTheWait) {
    UseLibftdi();
    const uint64_t seen = platform::WaitEpoch();
    std::thread waiter([this, seen] { backend->WaitForPorts({}, platform::kWaitForever, seen); });
    BlockedInLibusb();
    platform::NotifyWaiters();
    waiter.join();
    EXPECT_EQ(backend->Rescans(), 1u);
}
