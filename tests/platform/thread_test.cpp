/*
 * Drives TThread objects through starting, parking, ending and being freed, while the test's own
 * thread watches from outside. The bodies loop over SafePoint and count their passes, so a halt
 * shows as a count that stands still. Suspend is a request, so the tests call WaitSuspended before
 * they rely on the thread being parked. Objects that free themselves cannot be asked afterwards; a
 * promise or a counter that outlives them reports their destruction.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Spins until cond holds; the bound only ends a hung test.
template <class F> bool Eventually(F cond) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition runs on the caller's thread while a body may be changing what it reads, so it
    // should read atomics.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

// Upper bound for a single wait; a wait that succeeds returns sooner.
constexpr uint32_t kSafetyMs = 10000;

// A body that does nothing but count. It halts or ends in SafePoint, which is called between
// passes, so in_pass is false whenever it is parked.
class PassThread : public TThread {
  public:
    explicit PassThread(bool suspended, std::promise<void>* destroyed = nullptr)
        : TThread(suspended), destroyed_(destroyed) {}
    ~PassThread() override {
        // Runs before the TThread destructor, so a ready future does not yet mean that the base
        // part is gone. A promise takes one value; setting it again would throw.
        if (destroyed_) destroyed_->set_value();
    }

    std::atomic<int> passes{0};
    std::atomic<bool> in_pass{false};
    std::atomic<bool> fail{false};

  protected:
    void Execute() override {
        while (SafePoint()) {
            in_pass = true;
            ++passes;
            // Leaves in_pass true, as the line that clears it is skipped.
            if (fail) throw std::runtime_error("body failed");
            in_pass = false;
            std::this_thread::yield();
        }
    }

  private:
    std::promise<void>* destroyed_;
};

} // namespace

TEST(Thread, CreatedSuspendedRunsNothingAndATerminateRequestOnlySetsTheFlag) {
    PassThread t(true);
    EXPECT_TRUE(t.Suspended());
    t.Suspend(); // nothing to halt
    t.Terminate();
    EXPECT_TRUE(t.Terminated());
    EXPECT_TRUE(t.Suspended());
    EXPECT_FALSE(t.Finished());
    // A timeout of 0 asks for the present state without waiting.
    EXPECT_TRUE(t.WaitSuspended(0));
    // Resumed, the body sees the request before its first pass.
    t.Resume();
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
    EXPECT_EQ(t.passes.load(), 0);
}

TEST(Thread, CreatedRunningStartsOnceBuilt) {
    // Create builds the whole object before the body starts; a thread begun in the base
    // constructor could reach Execute before the PassThread part exists.
    PassThread* t = TThread::Create<PassThread>(false);
    EXPECT_TRUE(Eventually([&] { return t->passes > 0; }));
    EXPECT_FALSE(t->Suspended());
    t->Terminate();
    t->WaitFor();
    EXPECT_TRUE(t->Finished());
    delete t;
}

TEST(Thread, SuspendParksBetweenPassesAndResumeGoesOn) {
    PassThread t(true);
    t.Resume();
    ASSERT_TRUE(Eventually([&] { return t.passes > 0; }));
    t.Suspend();
    // Until this returns the body may still be in a pass, and a count read earlier could go stale.
    ASSERT_TRUE(t.WaitSuspended(kSafetyMs));
    EXPECT_TRUE(t.Suspended());
    EXPECT_FALSE(t.in_pass.load()); // never halted inside a pass
    int parked_at = t.passes;
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_EQ(t.passes.load(), parked_at);

    // A terminate request on a parked thread leaves it parked.
    t.Terminate();
    EXPECT_TRUE(t.Suspended());
    EXPECT_FALSE(t.Finished());
    EXPECT_EQ(t.passes.load(), parked_at);

    t.Resume();
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
    EXPECT_FALSE(t.Suspended());
    // The terminate request was still pending, so the resumed body left its loop without another
    // pass.
    EXPECT_EQ(t.passes.load(), parked_at);
}

TEST(Thread, ResumeBeforeTheSafePointCancelsTheHalt) {
    PassThread t(true);
    t.Resume();
    ASSERT_TRUE(Eventually([&] { return t.passes > 0; }));
    t.Suspend();
    t.Resume();
    int before = t.passes;
    // Whether or not the body had reached its safe point between the two calls, it must go on
    // running.
    EXPECT_TRUE(Eventually([&] { return t.passes > before + 10; }));
    t.Terminate();
    t.WaitFor();
}

TEST(Thread, FreeOnTerminateDeletesItselfWhenItsBodyEnds) {
    std::promise<void> destroyed;
    auto gone = destroyed.get_future();
    auto* t = new PassThread(true, &destroyed);
    t->SetFreeOnTerminate(true);
    t->Resume();
    ASSERT_TRUE(Eventually([&] { return t->passes > 0; }));
    t->Terminate(); // t may be gone from here on
    EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(kSafetyMs)), std::future_status::ready);
}

TEST(Thread, FreeOnTerminateAlsoAfterABodyThatThrows) {
    std::promise<void> destroyed;
    auto gone = destroyed.get_future();
    auto* t = new PassThread(true, &destroyed);
    // Set before Resume, so the very first pass throws. The exception must be caught inside the
    // thread, as one that escapes a thread's function ends the program.
    t->fail = true;
    t->SetFreeOnTerminate(true);
    t->Resume();
    EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(kSafetyMs)), std::future_status::ready);
}

// The parameter is the FreeOnTerminate setting. When it is true, the ending body would delete the
// object that the test is already deleting, and just one of them may do so.
class ThreadDelete : public ::testing::TestWithParam<bool> {};

TEST_P(ThreadDelete, DeletingAParkedThreadEndsItsBodyAndFreesItOnce) {
    std::promise<void> destroyed;
    auto gone = destroyed.get_future();
    auto* t = new PassThread(true, &destroyed);
    t->SetFreeOnTerminate(GetParam());
    t->Resume();
    ASSERT_TRUE(Eventually([&] { return t->passes > 0; }));
    t->Suspend();
    ASSERT_TRUE(t->WaitSuspended(kSafetyMs));
    delete t; // joins; a hang or a second free here is the failure
    // No waiting: the destructor has run by the time delete returns.
    EXPECT_EQ(gone.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(FreeOnTerminate, ThreadDelete, ::testing::Bool());

namespace {

// Counts its destructions, so that a second free or a leak shows.
class CountedThread : public PassThread {
  public:
    explicit CountedThread(std::atomic<int>& destroyed) : PassThread(true), destroyed_(destroyed) {
        SetFreeOnTerminate(true);
    }
    ~CountedThread() override {
        // Called before the count goes up, so a test that sees the new count can also read what
        // the callback stored. The passes member is still alive here, since base parts are
        // destroyed later.
        if (on_destroy) on_destroy();
        ++destroyed_;
    }

    // Not atomic: set it while the thread is parked.
    std::function<void()> on_destroy;

  private:
    std::atomic<int>& destroyed_;
};

} // namespace

TEST(Thread, AResumedThreadIsNotSuspendedBeforeItWakes) {
    PassThread t(true);
    t.Resume();
    // Repeated because the gap between Resume and the actual waking is short and is not hit every
    // time.
    for (int round = 0; round < 200; ++round) {
        t.Suspend();
        ASSERT_TRUE(t.WaitSuspended(kSafetyMs));
        t.Resume();
        // Woken or not yet, it runs: a halt must be asked for again.
        ASSERT_FALSE(t.Suspended()) << "round " << round;
        t.Suspend();
        // If the earlier halt still counted as parked, this would return too soon and the pass
        // count below could move.
        ASSERT_TRUE(t.WaitSuspended(kSafetyMs));
        const int parked_at = t.passes;
        std::this_thread::yield();
        ASSERT_EQ(t.passes.load(), parked_at) << "round " << round;
        ASSERT_FALSE(t.in_pass.load());
        t.Resume();
    }
    t.Terminate();
    t.WaitFor();
}

TEST(Thread, ReleaseLetsTheBodyEndAndFreeTheObject) {
    std::atomic<int> destroyed{0};
    // Other objects may be alive, so the count is compared with its value at the start, not with
    // zero.
    const size_t before = TThread::Count();

    // Never started: nothing else would free it.
    (new CountedThread(destroyed))->Release();
    // Read without waiting: with no body to end, Release itself frees the object.
    EXPECT_EQ(destroyed.load(), 1);

    // Running: it ends at its next safe point.
    auto* running = new CountedThread(destroyed);
    running->Resume();
    ASSERT_TRUE(Eventually([&] { return running->passes > 0; }));
    running->Release();
    ASSERT_TRUE(Eventually([&] { return destroyed == 2; }));

    // Parked: it is woken to end, and runs no further pass.
    auto* parked = new CountedThread(destroyed);
    parked->Resume();
    // The halt may come before the first pass, so passes can be 0 here; what matters is that it
    // does not change.
    parked->Suspend();
    ASSERT_TRUE(parked->WaitSuspended(kSafetyMs));
    const int passes = parked->passes;
    std::atomic<int> after{-1};
    parked->on_destroy = [&] { after = parked->passes.load(); };
    parked->Release();
    ASSERT_TRUE(Eventually([&] { return destroyed == 3; }));
    EXPECT_EQ(after.load(), passes);
    // The destroyed counter rises before the base destructor runs, so the object count is awaited
    // separately.
    EXPECT_TRUE(Eventually([&] { return TThread::Count() == before; }));
}

TEST(Thread, WaitCountEndsOnceAnObjectLetGoOfHasFreedItself) {
    std::atomic<int> destroyed{0};
    const size_t before = TThread::Count();
    auto* t = new CountedThread(destroyed);
    t->Resume();
    t->Suspend();
    ASSERT_TRUE(t->WaitSuspended(kSafetyMs));
    // A parked object still counts, so with no time to wait the answer is false.
    EXPECT_FALSE(TThread::WaitCount(before, 0));
    t->Release();
    EXPECT_TRUE(TThread::WaitCount(before, kSafetyMs));
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(Thread, ReleaseIdleFreesEachObjectOnceWhileOthersEndThemselves) {
    constexpr int kThreads = 300;
    std::atomic<int> destroyed{0};
    const size_t before = TThread::Count();
    std::vector<CountedThread*> threads;
    for (int i = 0; i < kThreads; ++i) {
        auto* t = new CountedThread(destroyed);
        t->Resume();
        t->Suspend();
        threads.push_back(t);
    }
    for (CountedThread* t : threads) ASSERT_TRUE(t->WaitSuspended(kSafetyMs));
    // Every other one is resumed to its end, which frees it, while the release runs;
    // the rest stay parked and are the release's to free.
    for (int i = 0; i < kThreads; i += 2) {
        // Terminate leaves the thread parked and the pointer valid. After Resume the object may
        // free itself at any moment, so that call is the last use of it.
        threads[size_t(i)]->Terminate();
        threads[size_t(i)]->Resume();
    }
    TThread::ReleaseIdle();
    ASSERT_TRUE(Eventually([&] { return destroyed == kThreads; }));
    ASSERT_TRUE(Eventually([&] { return TThread::Count() == before; }));
    // Read again after the count has settled: a second free of some object would have taken it
    // past 300.
    EXPECT_EQ(destroyed.load(), kThreads);
}
