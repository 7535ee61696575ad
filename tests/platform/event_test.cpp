/*
 * Tests TEvent, which is private to the process when its name is empty and otherwise shared
 * through an object in /dev/shm. The tests go from reset rules and names to the object's lifetime,
 * then to sharing between threads and forked processes, and last to objects that cannot be had,
 * where the event must work in its own process and the trace must say why. Forked children inherit
 * the namespace set at startup, so both sides map a name to the same object. They step each other
 * through pipes and report failed checks in the exit code.
 */
#include "platform/event.h"
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <sched.h>
#include <string>
#include <thread>

namespace {

// Every test process gets its own event namespace, so that the tests running side by
// side (and a running tool) never share "frame_event" or any other event. The names
// this process used are removed when it ends; those of test processes that died
// before they could, when the next one starts.
struct TestEventNamespace {
    // Runs during static initialisation, before a test can create an event. The process id in the
    // prefix keeps test processes that run at the same time apart.
    TestEventNamespace() {
        RemoveLeftovers();
        TEvent::SetNamespace("r62test." + std::to_string(getpid()) + ".");
    }
    static void RemoveLeftovers() {
        DIR* dir = opendir("/dev/shm");
        if (!dir) return;
        while (dirent* entry = readdir(dir)) {
            int pid = 0;
            // The owner's id is read back from the object's name, so "r62test.123.ev_fork" belongs
            // to process 123. Signal 0 only asks whether that process exists. The object is
            // removed on ESRCH alone, since another error, such as EPERM, means that the process
            // is still there.
            if (std::sscanf(entry->d_name, "r62test.%d.", &pid) == 1 && pid > 0 &&
                kill(pid, 0) != 0 && errno == ESRCH)
                shm_unlink(("/" + std::string(entry->d_name)).c_str());
        }
        closedir(dir);
    }
    // A name used by a new test belongs in this list, or its object may stay until a later test
    // process clears it. Forked children leave through _exit and so skip this destructor, which
    // would otherwise remove objects the parent is still using.
    ~TestEventNamespace() {
        for (const char* name : {"frame_event", "ev_shared", "ev_fork", "ev_fork_first", "ev_stale",
                                 "ev_dead", "ev_removed", "ev_threads", "ev_taken"})
            shm_unlink(TEvent::ObjectName(name).c_str());
    }
} test_event_namespace;

// Looks at the file system and not through a TEvent, which would become a holder and create the
// object it asks about. The object name starts with a slash, so it can follow the directory
// directly.
bool ObjectExists(const std::string& name) {
    struct stat st {};
    return stat(("/dev/shm" + TEvent::ObjectName(name)).c_str(), &st) == 0;
}

// A byte through a pipe, to step two processes along without timing.
void Send(int fd, char c) {
    ASSERT_EQ(write(fd, &c, 1), 1);
}
// Returns '\0' on an error or a closed pipe, which matches none of the letters the tests send.
char Receive(int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : '\0';
}

// Gives -1 when the child was killed or could not be waited for, so that this cannot pass for an
// exit code. A result of 0 means that every check in the child held.
int ChildExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

constexpr uint32_t kSafetyMs = 10000; // only a hung test ever waits this long

} // namespace

struct ResetCase {
    bool manual;
    const char* name; // empty: a private event
};

class EventReset : public ::testing::TestWithParam<ResetCase> {};

// A wait of 0 ms asks for the state without blocking. On an auto-reset event the first wait takes
// the signal and the second times out; on a manual-reset one both succeed, and only ResetEvent
// clears it.
TEST_P(EventReset, WaitResetsOnlyAnAutoResetEvent) {
    const auto& p = GetParam();
    TEvent ev(p.manual, false, p.name);
    EXPECT_EQ(ev.Shared(), std::string(p.name).size() > 0);
    EXPECT_EQ(ev.ManualReset(), p.manual);
    EXPECT_FALSE(ev.IsSignaled());
    EXPECT_EQ(ev.WaitFor(0), TEvent::WaitResult::Timeout);
    ev.SetEvent();
    EXPECT_TRUE(ev.IsSignaled());
    EXPECT_EQ(ev.WaitFor(0), TEvent::WaitResult::Signaled);
    EXPECT_EQ(ev.IsSignaled(), p.manual);
    EXPECT_EQ(ev.WaitFor(0), p.manual ? TEvent::WaitResult::Signaled : TEvent::WaitResult::Timeout);
    ev.ResetEvent();
    EXPECT_FALSE(ev.IsSignaled());
}

// Both named rows use the same name with different settings. That works because the object is
// removed when its last holder closes.
INSTANTIATE_TEST_SUITE_P(Kinds, EventReset,
                         ::testing::Values(ResetCase{false, ""}, ResetCase{true, ""},
                                           ResetCase{false, "ev_removed"},
                                           ResetCase{true, "ev_removed"}),
                         [](const auto& info) {
                             return std::string(info.param.manual ? "manual" : "auto") +
                                    (*info.param.name ? "_named" : "_private");
                         });

// An event created signalled lets the first wait through at once, and that wait resets it as a
// later signal would be reset.
TEST(Event, InitialStateIsKept) {
    TEvent priv(false, true, "");
    EXPECT_TRUE(priv.IsSignaled());
    TEvent named(false, true, "ev_removed");
    EXPECT_TRUE(named.IsSignaled());
    EXPECT_EQ(named.WaitFor(0), TEvent::WaitResult::Signaled);
    EXPECT_FALSE(named.IsSignaled());
}

TEST(Event, NameMapsToASharedMemoryObject) {
    // Puts the test namespace back when the test ends; without it the later tests would use names
    // shared with other processes.
    struct Restore {
        std::string prefix = TEvent::Namespace();
        ~Restore() { TEvent::SetNamespace(prefix); }
    } restore;
    TEvent::SetNamespace("");
    EXPECT_EQ(TEvent::ObjectName("frame_event"), "/frame_event");
    // A shared memory name may hold a slash only at its start, so the one inside becomes an
    // underscore.
    EXPECT_EQ(TEvent::ObjectName("a/b"), "/a_b");
    TEvent::SetNamespace("ns.");
    EXPECT_EQ(TEvent::ObjectName("frame_event"), "/ns.frame_event");
}

TEST(Event, SameNameInOneProcessIsOneObjectWithTheFirstSettings) {
    TEvent first(false, false, "ev_shared");
    // Asks for manual reset and a signalled start, but the object already exists, so both
    // arguments are ignored. The two then act as one: a wait on second uses up the signal set
    // through first.
    TEvent second(true, true, "ev_shared");
    EXPECT_FALSE(second.ManualReset());
    EXPECT_FALSE(second.IsSignaled());
    first.SetEvent();
    EXPECT_TRUE(second.IsSignaled());
    EXPECT_EQ(second.WaitFor(0), TEvent::WaitResult::Signaled);
    EXPECT_FALSE(first.IsSignaled());
}

TEST(Event, LastCloseRemovesTheObjectAndTheNextCreatorStartsAfresh) {
    {
        TEvent a(false, false, "ev_removed");
        {
            TEvent b(false, false, "ev_removed");
            EXPECT_TRUE(ObjectExists("ev_removed"));
        }
        EXPECT_TRUE(ObjectExists("ev_removed")); // a still holds it
        // The object goes away signalled and auto-reset. The next one is manual-reset and not
        // signalled, which shows that neither the signal nor the setting outlives the last close.
        a.SetEvent();
    }
    EXPECT_FALSE(ObjectExists("ev_removed"));
    TEvent again(true, false, "ev_removed");
    EXPECT_TRUE(again.ManualReset());
    EXPECT_FALSE(again.IsSignaled());
}

TEST(Event, WakesAWaiterInAnotherThread) {
    TEvent ev(false, false, "ev_threads");
    // A second TEvent on the same name, so the wake has to pass through the shared object and not
    // through one instance.
    TEvent other(false, false, "ev_threads");
    TEvent::WaitResult result = TEvent::WaitResult::Error;
    std::thread waiter([&] { result = other.WaitFor(kSafetyMs); });
    // It does not matter which thread gets there first: the signal stays set until a wait takes
    // it. The join then makes result readable here.
    ev.SetEvent();
    waiter.join();
    EXPECT_EQ(result, TEvent::WaitResult::Signaled);
}

TEST(Event, LeftoverObjectWithoutHoldersIsReinitialised) {
    // What a crashed holder leaves behind: an object nobody has open, with junk in it.
    std::string object = TEvent::ObjectName("ev_stale");
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    // Filled with a nonzero pattern, so that an event which kept the old contents would be
    // noticed. The mapping and the descriptor are both released before the TEvent opens the
    // object, leaving it without holders.
    std::memset(p, 0xAB, 4096);
    munmap(p, 4096);
    close(fd);

    TEvent ev(false, false, "ev_stale");
    EXPECT_TRUE(ev.Shared());
    EXPECT_FALSE(ev.ManualReset());
    EXPECT_FALSE(ev.IsSignaled());
    ev.SetEvent();
    EXPECT_EQ(ev.WaitFor(0), TEvent::WaitResult::Signaled);
    EXPECT_EQ(ev.WaitFor(0), TEvent::WaitResult::Timeout);
}

TEST(EventFork, TwoProcessesShareOneObjectWithTheFirstCreatorsSettings) {
    // Created before the fork, so its settings are the ones in force when the child opens the name
    // itself.
    TEvent parent_ev(false, false, "ev_fork");
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Asks for a manual-reset, signalled event; gets the parent's.
        TEvent ev(true, true, "ev_fork");
        // Each failed check sets its own bit, so an exit code of 18 means that checks 2 and 16
        // failed.
        int code = 0;
        if (!ev.Shared()) code |= 1;
        if (ev.ManualReset()) code |= 2;
        if (ev.IsSignaled()) code |= 4;
        // Sent after the child has seen the event unsignalled. The parent signals only after this
        // byte; without it, check 4 could fail by timing.
        Send(to_parent[1], 'r');
        if (Receive(to_child[0]) != 's') code |= 8;
        // The parent has signalled: one wait succeeds and resets it.
        if (ev.WaitFor(kSafetyMs) != TEvent::WaitResult::Signaled) code |= 16;
        if (ev.IsSignaled()) code |= 32;
        ev.SetEvent();
        // Leaves without running destructors or the rest of the test program in the child. The
        // event's claim ends with the process.
        _exit(code);
    }
    ASSERT_EQ(Receive(to_parent[0]), 'r');
    parent_ev.SetEvent();
    Send(to_child[1], 's');
    // Waits for the child to end, so its own SetEvent has been made before the parent looks for
    // it.
    EXPECT_EQ(ChildExitCode(pid), 0);
    // The child's signal reached this process's view of the object.
    EXPECT_EQ(parent_ev.WaitFor(kSafetyMs), TEvent::WaitResult::Signaled);
    EXPECT_FALSE(parent_ev.IsSignaled());
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

TEST(EventFork, ChildCreatedFirstDecidesTheSettings) {
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TEvent ev(true, true, "ev_fork_first");
        Send(to_parent[1], 'r');
        Receive(to_child[0]); // hold it until the parent has looked
        _exit(ev.Shared() ? 0 : 1);
    }
    // Once this byte arrives the child has created the object, so the parent's arguments below
    // come second and are ignored.
    ASSERT_EQ(Receive(to_parent[0]), 'r');
    {
        TEvent ev(false, false, "ev_fork_first");
        EXPECT_TRUE(ev.ManualReset());
        EXPECT_TRUE(ev.IsSignaled());
        Send(to_child[1], 'q');
        EXPECT_EQ(ChildExitCode(pid), 0);
        // Manual reset: waits leave it signalled, also after the creator is gone.
        EXPECT_EQ(ev.WaitFor(0), TEvent::WaitResult::Signaled);
        EXPECT_TRUE(ev.IsSignaled());
    }
    // The child exited without closing its event, yet the parent's close still removes the object,
    // because a holder's claim ends with its process.
    EXPECT_FALSE(ObjectExists("ev_fork_first"));
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

TEST(EventFork, AHolderThatDiedLeavesNoClaimOnTheObject) {
    int to_parent[2];
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TEvent ev(true, true, "ev_dead");
        Send(to_parent[1], 'r');
        for (;;) pause();
    }
    ASSERT_EQ(Receive(to_parent[0]), 'r');
    // SIGKILL gives the child no chance to clean up. The waitpid that follows makes sure it is
    // gone, and its claim with it, before the next open.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(ObjectExists("ev_dead")); // never closed
    // Its only holder is gone, so the next creator's settings apply.
    TEvent ev(false, false, "ev_dead");
    EXPECT_FALSE(ev.ManualReset());
    EXPECT_FALSE(ev.IsSignaled());
    close(to_parent[0]);
    close(to_parent[1]);
}

namespace {

// The trace lines that say why an event is not shared.
std::vector<std::string> NotShared(const TraceRecorder& rec) {
    std::vector<std::string> lines;
    for (const std::string& line : rec.Lines())
        if (line.find("not shared") != std::string::npos) lines.push_back(line);
    return lines;
}

} // namespace

// What another process may do to the object: the event then works in this process alone,
// and the trace says why, without waiting long.
TEST(Event, AnObjectThatCannotBeHadGivesAnEventOfTheProcessOwn) {
    struct Case {
        const char* what;
        std::function<bool(int fd)> take; // false: cannot be set up here
        const char* why;
    };
    const Case cases[] = {
        {"locked",
         [](int fd) {
             // An open file description lock belongs to this descriptor and not to the process, so
             // it also blocks a TEvent opened in the same process, where an ordinary record lock
             // would not. The zeroed start and length cover the whole file.
             struct flock fl {};
             fl.l_type = F_WRLCK;
             return fcntl(fd, F_OFD_SETLK, &fl) == 0;
         },
         "(another process kept it locked for 1000 ms)"},
        {"another user's", [](int fd) { return geteuid() == 0 && fchown(fd, 4242, 4242) == 0; },
         "(it belongs to user 4242)"},
    };
    const std::string object = TEvent::ObjectName("ev_taken");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 4096), 0);
        // Changing the owner needs root. A case that cannot be set up is cleaned away and skipped,
        // and the others still run.
        if (!c.take(fd)) {
            close(fd);
            shm_unlink(object.c_str());
            std::cout << "[ SKIPPED  ] " << c.what << ": needs root\n";
            continue;
        }
        ScopedTraceRecorder rec;
        // Opened in another thread, so that an open that hangs is noticed after ten seconds by the
        // wait below.
        auto opened = std::async(std::launch::async, [] {
            TEvent ev(false, false, "ev_taken");
            ev.SetEvent();
            // The event must still work without the object: one signal satisfies one wait, and the
            // second wait times out as for any auto-reset event.
            return !ev.Shared() && ev.WaitFor(0) == TEvent::WaitResult::Signaled &&
                   ev.WaitFor(0) == TEvent::WaitResult::Timeout;
        });
        // Only a stalled open waits this long.
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the open waited for the other process";
        EXPECT_TRUE(opened.get());
        EXPECT_EQ(NotShared(rec), std::vector<std::string>{"event " + object + " not shared " +
                                                           c.why + ": this process uses its own"});
        // Closing the descriptor drops the lock, and removing the object lets the next case start
        // with a new one.
        close(fd);
        shm_unlink(object.c_str());
    }
}

// A full /dev/shm: the object and its size can be had, its pages cannot. Run in a child
// with a one-page /dev/shm of its own, filled, where mounting is allowed.
TEST(EventFork, AFullSharedMemoryFileSystemGivesAnEventOfTheProcessOwn) {
    int to_parent[2];
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child gets its own mount namespace and makes its mounts private, so the tiny
        // /dev/shm is not seen by other processes. Where that is not allowed, code 77 tells the
        // parent to skip.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("r62test", "/dev/shm", "tmpfs", 0, "size=4k") != 0)
            _exit(77);
        // The file system has room for one 4096-byte page, and this file takes it. An object can
        // still be created and given a size, but there is no memory behind it.
        const int fill = open("/dev/shm/fill", O_WRONLY | O_CREAT, 0600);
        const std::string page(4096, 'x');
        if (fill < 0 || write(fill, page.data(), page.size()) != ssize_t(page.size())) _exit(3);
        TraceRecorder rec;
        SetTraceSink(rec.Sink());
        int code = 0;
        {
            TEvent ev(false, false, "frame_event");
            if (ev.Shared()) code |= 1;
            ev.SetEvent();
            if (ev.WaitFor(0) != TEvent::WaitResult::Signaled) code |= 2;
        }
        // The recorder lives in the child's memory, so the line has to be sent to the parent
        // through the pipe.
        const std::vector<std::string> why = NotShared(rec);
        const std::string line = why.empty() ? "" : why[0];
        if (write(to_parent[1], line.data(), line.size()) < 0) code |= 4;
        _exit(code);
    }
    // The parent's copy of the write end must be closed, or the read loop below would never reach
    // the end of the pipe.
    close(to_parent[1]);
    std::string line;
    char buffer[512];
    for (ssize_t n; (n = read(to_parent[0], buffer, sizeof buffer)) > 0;)
        line.append(buffer, size_t(n));
    close(to_parent[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Touching a mapped page that cannot be given memory kills a process with SIGBUS, so an event
    // that did not reserve its space first would show up here.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(line, "event " + TEvent::ObjectName("frame_event") +
                        " not shared (cannot reserve its space: No space left on device): this "
                        "process uses its own");
}
