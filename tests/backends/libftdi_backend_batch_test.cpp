// The libftdi backend's batch wait: its reader wakes it once the batch is queued, while
// each arrival still wakes the other waits (a reply's) at once.
#include "tests/support/ftdi_fixture.h"

#include "platform/wait.h"

#include <future>

using namespace d2xx;
using ftdi_test::BoardWire;
using ftdi_test::EchoPeer;
using ftdi_test::WaitQueue;

namespace {

class LibftdiBatchTest : public ftdi_test::FtdiFixture {
  protected:
    LibftdiBatchTest() {
        UseLibftdi();
        chip = usbstub::Plug(usbstub::FT230X(1, {1}));
        wire = std::make_unique<BoardWire>(chip, std::make_shared<EchoPeer>());
        EXPECT_EQ(backend->Open(0, &h), FT_OK) << backend->LastOpenError();
        DWORD q = 9;
        EXPECT_EQ(backend->GetQueueStatus(h, &q), FT_OK); // claims the chip
        EXPECT_EQ(q, 0u);
    }
    ~LibftdiBatchTest() override {
        if (h) backend->Close(h);
    }
    std::future<FT_STATUS> Batch(DWORD bytes, uint64_t seen) {
        return std::async(std::launch::async, [this, bytes, seen] {
            return backend->WaitForRxBatch(h, bytes, platform::kWaitForever, seen);
        });
    }

    int chip = 0;
    std::unique_ptr<BoardWire> wire;
    FT_HANDLE h = nullptr;
};

// The waits below have no time limit; the bound only ends a test whose wake-up is broken.
template <class T> bool Ends(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}
template <class T> bool StillWaiting(std::future<T>& f) {
    return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
}

TEST_F(LibftdiBatchTest, TheReaderWakesABatchWaitOnceItsBytesAreQueued) {
    const uint64_t seen = platform::RequestEpoch();
    auto batch = Batch(100, seen);
    // A reply's wait, under way beside it, ends with the first arrival.
    const uint64_t reply_seen = platform::WaitEpoch();
    auto reply = std::async(std::launch::async, [&] {
        return backend->WaitForRx(h, 0, platform::kWaitForever, reply_seen);
    });
    usbstub::Inject(chip, std::vector<uint8_t>(40, 0x21));
    ASSERT_TRUE(Ends(reply));
    EXPECT_EQ(reply.get(), FT_OK);
    ASSERT_EQ(WaitQueue(*backend, h, 40), 40u);
    EXPECT_TRUE(StillWaiting(batch));
    usbstub::Inject(chip, std::vector<uint8_t>(60, 0x22));
    ASSERT_TRUE(Ends(batch));
    EXPECT_EQ(batch.get(), FT_OK);
    EXPECT_EQ(WaitQueue(*backend, h, 100), 100u);
    // With the batch there it returns at once.
    EXPECT_EQ(backend->WaitForRxBatch(h, 100, platform::kWaitForever, seen), FT_OK);
}

TEST_F(LibftdiBatchTest, ARequestOrTheDeviceGoingAwayEndsIt) {
    auto halted = Batch(100, platform::RequestEpoch());
    platform::NotifyWaiters(); // as a halt or a termination does
    ASSERT_TRUE(Ends(halted));
    EXPECT_EQ(halted.get(), FT_OK);

    auto unplugged = Batch(100, platform::RequestEpoch());
    usbstub::Unplug(chip);
    ASSERT_TRUE(Ends(unplugged));
    unplugged.get();
    EXPECT_EQ(backend->WaitForRxBatch(h, 100, 10, platform::RequestEpoch()), FT_IO_ERROR);
    EXPECT_EQ(backend->WaitForRxBatch(nullptr, 100, 10, platform::RequestEpoch()),
              FT_INVALID_HANDLE);
}

} // namespace
