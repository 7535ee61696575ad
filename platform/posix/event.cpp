#include "platform/event.h"

#include "platform/text.h"
#include "trace/trace.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The event's state. In a named event it lives in shared memory: the mutex is
// process-shared and robust (a holder that dies does not block the others), the
// condition variable process-shared on the monotonic clock.
//
// Who may initialise a named block is settled with open-file-description locks on the
// shared memory object: every holding process keeps a read lock for as long as it has
// the event open, and the kernel drops it when the holder closes it or dies. Whoever gets the
// write lock holds the object alone: at open it (re)initialises the block with its
// settings, at close it removes the name. A holder that finds the name removed under
// it starts again.
struct TEventBlock {
    uint32_t ready;
    uint32_t manual_reset;
    uint32_t signaled;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

namespace {

using platform::Printable;

constexpr uint32_t kReady = 0x45564e54; // "EVNT"
// How long an opener waits for others to let go of the object before it does without.
constexpr uint64_t kOpenBoundMs = 1000;

bool InitBlock(TEventBlock* b, bool shared, bool manual_reset, bool initial_state) {
    pthread_mutexattr_t ma;
    pthread_condattr_t ca;
    if (pthread_mutexattr_init(&ma) != 0) return false;
    if (pthread_condattr_init(&ca) != 0) {
        pthread_mutexattr_destroy(&ma);
        return false;
    }
    int pshared = shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE;
    bool ok = pthread_mutexattr_setpshared(&ma, pshared) == 0 &&
              pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_condattr_setpshared(&ca, pshared) == 0 &&
              pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) == 0 &&
              pthread_mutex_init(&b->mutex, &ma) == 0;
    if (ok && pthread_cond_init(&b->cond, &ca) != 0) {
        pthread_mutex_destroy(&b->mutex);
        ok = false;
    }
    pthread_condattr_destroy(&ca);
    pthread_mutexattr_destroy(&ma);
    if (!ok) return false;
    b->manual_reset = manual_reset ? 1 : 0;
    b->signaled = initial_state ? 1 : 0;
    b->ready = kReady;
    return true;
}

// Locks the block's mutex, taking over from a holder that died.
bool LockBlock(TEventBlock* b) {
    int rc = pthread_mutex_lock(&b->mutex);
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&b->mutex);
    return rc == 0;
}

void UnlockBlock(TEventBlock* b) {
    pthread_mutex_unlock(&b->mutex);
}

bool SetLock(int fd, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void PauseBriefly(int attempt) {
    // Spread competing openers apart.
    timespec ts{0, (1 + (getpid() + attempt) % 3) * 1000000L};
    nanosleep(&ts, nullptr);
}

uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

std::string Reason(int error) {
    return std::strerror(error);
}

// Maps the named block, initialising it when this opener holds it alone. On failure, says
// why in `why`.
TEventBlock* OpenShared(const std::string& object, bool manual_reset, bool initial_state,
                        int& fd_out, std::string& why) {
    const uint64_t deadline = NowMs() + kOpenBoundMs;
    for (int attempt = 0;; ++attempt) {
        int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            why = "cannot open it: " + Reason(errno);
            return nullptr;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0)
            why = "cannot read its state: " + Reason(errno);
        else if (!S_ISREG(st.st_mode))
            why = "not a shared memory object";
        else if (st.st_uid != geteuid()) // it could be changed under us at any time
            why = "it belongs to user " + std::to_string(st.st_uid);
        if (!why.empty()) {
            close(fd);
            return nullptr;
        }
        bool alone = SetLock(fd, F_WRLCK, false);
        // Unlocked (someone is initialising it), or removed under us: start again.
        bool retry = !(alone || SetLock(fd, F_RDLCK, false)) || fstat(fd, &st) != 0 ||
                     st.st_nlink == 0 || (!alone && st.st_size < off_t(sizeof(TEventBlock)));
        if (!retry) {
            // The space is taken now: a full file system fails here, not at the first
            // write to the mapping.
            if (alone) {
                if (const int error = posix_fallocate(fd, 0, sizeof(TEventBlock)); error != 0) {
                    why = "cannot reserve its space: " + Reason(error);
                    shm_unlink(object.c_str()); // held alone: nobody else has it
                    close(fd);
                    return nullptr;
                }
            }
            void* p = mmap(nullptr, sizeof(TEventBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) {
                why = "cannot map it: " + Reason(errno);
                close(fd);
                return nullptr;
            }
            auto* b = static_cast<TEventBlock*>(p);
            if (alone) {
                // First holder: whatever an earlier holder left behind is discarded.
                std::memset(p, 0, sizeof(TEventBlock));
                if (InitBlock(b, true, manual_reset, initial_state) &&
                    SetLock(fd, F_RDLCK, true)) { // downgrades atomically
                    fd_out = fd;
                    return b;
                }
                why = "cannot set it up";
                munmap(p, sizeof(TEventBlock));
                close(fd);
                return nullptr;
            }
            if (__atomic_load_n(&b->ready, __ATOMIC_ACQUIRE) == kReady) {
                fd_out = fd;
                return b;
            }
            // A creator that died half-way; the next opener alone re-initialises it.
            munmap(p, sizeof(TEventBlock));
        }
        close(fd);
        if (NowMs() >= deadline) {
            why = "another process kept it locked for " + std::to_string(kOpenBoundMs) + " ms";
            return nullptr;
        }
        PauseBriefly(attempt);
    }
}

// The named events this process holds: one mapping and one lock per name, however many
// objects hold it. An entry made before a fork belongs to the parent.
struct Held {
    TEventBlock* block;
    int fd;
    int holders;
    pid_t pid;
};
std::mutex held_mutex;
std::map<std::string, Held>& HeldEvents() {
    static auto* held = new std::map<std::string, Held>; // outlives static holders
    return *held;
}

} // namespace

struct TEvent::State {
    TEventBlock* block = nullptr;
    bool mapped = false;
    int fd = -1;
    std::string object_name;
};

std::string TEvent::ObjectName(const std::string& name) {
    std::string object = "/";
    object += Namespace();
    object += name;
    // Only the leading slash may stay.
    for (size_t i = 1; i < object.size(); ++i)
        if (object[i] == '/') object[i] = '_';
    if (object.size() > NAME_MAX) object.resize(NAME_MAX);
    return object;
}

TEvent::TEvent(bool manual_reset, bool initial_state, const std::string& name)
    : state_(std::make_unique<State>()) {
    TEventBlock*& block = state_->block;
    int& fd = state_->fd;
    std::string& object_name = state_->object_name;
    if (!name.empty()) {
        object_name = ObjectName(name);
        std::lock_guard<std::mutex> lock(held_mutex);
        auto& held = HeldEvents();
        auto it = held.find(object_name);
        if (it != held.end() && it->second.pid == getpid()) {
            ++it->second.holders;
            block = it->second.block;
            fd = it->second.fd;
        } else {
            std::string why;
            block = OpenShared(object_name, manual_reset, initial_state, fd, why);
            if (block)
                held[object_name] = Held{block, fd, 1, getpid()};
            else
                Trace("event " + Printable(object_name) + " not shared (" + why +
                      "): this process uses its own");
        }
        state_->mapped = block != nullptr;
    }
    if (!block) {
        // Private event, or the system would not share one.
        block = new TEventBlock{};
        InitBlock(block, false, manual_reset, initial_state);
    }
}

TEvent::~TEvent() {
    TEventBlock* block = state_->block;
    if (!state_->mapped) {
        pthread_cond_destroy(&block->cond);
        pthread_mutex_destroy(&block->mutex);
        delete block;
        return;
    }
    std::lock_guard<std::mutex> lock(held_mutex);
    auto& held = HeldEvents();
    auto it = held.find(state_->object_name);
    if (it != held.end() && it->second.block == block) {
        if (--it->second.holders > 0) return;
        held.erase(it);
    }
    munmap(block, sizeof(TEventBlock));
    // The last holder removes the name; a later creator starts afresh.
    if (SetLock(state_->fd, F_WRLCK, false)) shm_unlink(state_->object_name.c_str());
    close(state_->fd);
}

bool TEvent::Shared() const {
    return state_->mapped;
}

void TEvent::SetEvent() {
    TEventBlock* const block = state_->block;
    if (!LockBlock(block)) return;
    block->signaled = 1;
    pthread_cond_broadcast(&block->cond);
    UnlockBlock(block);
}

void TEvent::ResetEvent() {
    TEventBlock* const block = state_->block;
    if (!LockBlock(block)) return;
    block->signaled = 0;
    UnlockBlock(block);
}

TEvent::WaitResult TEvent::WaitFor(uint32_t timeout_ms) {
    TEventBlock* const block = state_->block;
    if (!LockBlock(block)) return WaitResult::Error;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += long(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (!block->signaled) {
        int rc = pthread_cond_timedwait(&block->cond, &block->mutex, &deadline);
        if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&block->mutex);
        if (rc == ETIMEDOUT) break;
        if (rc != 0) {
            UnlockBlock(block);
            return WaitResult::Error;
        }
    }
    if (!block->signaled) {
        UnlockBlock(block);
        return WaitResult::Timeout;
    }
    if (!block->manual_reset) block->signaled = 0;
    UnlockBlock(block);
    return WaitResult::Signaled;
}

bool TEvent::ManualReset() const {
    TEventBlock* const block = state_->block;
    return block->manual_reset != 0;
}

bool TEvent::IsSignaled() const {
    TEventBlock* const block = state_->block;
    if (!LockBlock(block)) return false;
    bool signaled = block->signaled != 0;
    UnlockBlock(block);
    return signaled;
}
