// What wakes the waits: the virtual clock's moves, NotifyWaiters reaching the window's
// wait, and a wake signal on a handle wait.
#include "platform/clock.h"
#include "platform/ui.h"
#include "platform/wait.h"
#include "platform/wait_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

TEST(Wake, VirtualTimeThatMovesWakesTheWaits) {
    platform::ScopedVirtualClock clock;
    for (const auto& move : {+[](platform::VirtualClock& c) { c.Advance(5); },
                             +[](platform::VirtualClock& c) { c.Set(c.NowMs() + 5); },
                             +[](platform::VirtualClock& c) { c.WakeAt(c.NowMs() + 5); }}) {
        const uint64_t seen = platform::WaitEpoch();
        move(clock);
        EXPECT_NE(platform::WaitEpoch(), seen);
    }
}

TEST(Wake, NotifyWaitersEndsTheWindowsWait) {
    std::atomic<int> first{0}, second{0};
    platform::UiHooks hooks;
    hooks.wake = [&] { ++first; };
    {
        platform::ScopedUiHooks installed(hooks);
        platform::NotifyWaiters();
        EXPECT_EQ(first.load(), 1);
        hooks.wake = [&] { ++second; };
        platform::ScopedUiHooks replaced(hooks);
        platform::NotifyWaiters();
        EXPECT_EQ(first.load(), 1);
        EXPECT_EQ(second.load(), 1);
    }
}

TEST(Wake, SignalMakesTheHandleReadyUntilCleared) {
    platform::WakeSignal wake;
    std::string why;
    ASSERT_TRUE(wake.Open(why)) << why;
    platform::HandleWait waits[1] = {{wake.Handle()}};
    EXPECT_EQ(platform::WaitForHandles(waits, 0), platform::HandleWaitResult::Timeout);
    EXPECT_FALSE(waits[0].ready);
    wake.Signal();
    wake.Signal();
    EXPECT_EQ(platform::WaitForHandles(waits, platform::kWaitForever),
              platform::HandleWaitResult::Ready);
    EXPECT_TRUE(waits[0].ready);
    wake.Clear();
    EXPECT_EQ(platform::WaitForHandles(waits, 0), platform::HandleWaitResult::Timeout);
    EXPECT_FALSE(waits[0].ready);
}

} // namespace
