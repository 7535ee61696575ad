// Waiting without spinning. Whatever a wait may be waiting for (input on the link, a
// halt or terminate request) calls NotifyWaiters when it happens; a wait takes the
// epoch before it looks at its condition and sleeps until the epoch moves on or its
// time is up, so that nothing that happens in between is missed.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

namespace platform {

// A wait with no time limit.
constexpr uint32_t kWaitForever = std::numeric_limits<uint32_t>::max();

// Counts the notifications so far.
uint64_t WaitEpoch();
// Wakes every wait under way: moves the epoch on and runs the wake hooks (the window's
// wait has one, see platform/ui.h). Safe from any thread.
void NotifyWaiters();
// Input has come (a backend's reader): wakes the waits as NotifyWaiters does, except
// the batch waits (WaitForRequest), which input alone does not end.
void NotifyInput();
// Counts the NotifyWaiters calls so far (NotifyInput leaves it alone).
uint64_t RequestEpoch();

// Extra work for NotifyWaiters, for a backend that waits on a primitive of its own.
// The hook must not block. Returns an id for removal.
int AddWakeHook(std::function<void()> hook);
void RemoveWakeHook(int id);

// Blocks until WaitEpoch() differs from `seen` or `ms` pass on the platform clock. On
// the virtual clock time moves on instead (see VirtualClock).
void WaitFor(uint64_t seen, uint32_t ms);
// Blocks until RequestEpoch() differs from `seen` or `ms` pass: a halt, a termination or
// any other NotifyWaiters ends it, input announced with NotifyInput does not. For a
// worker that gathers input in batches.
void WaitForRequest(uint64_t seen, uint32_t ms);

// Counts the waits of WaitFor on the platform clock that ended because their time was
// up, not because something woke them: a test's way to see that an arrival woke its
// wait, without timing it.
uint64_t WaitsRunOut();

} // namespace platform
