// Windows: a wait on handles that also ends when the calling thread has window input.
#pragma once

#include "platform/wait_handle.h"

namespace platform {

// WaitForHandles that ends as well when a message or other input comes for the calling
// thread's windows, even one that was seen already and not yet taken from the queue
// (QS_ALLINPUT, MWMO_INPUTAVAILABLE): Ready, with no handle marked.
HandleWaitResult WaitForHandlesOrInput(std::span<HandleWait> waits, uint32_t ms);

} // namespace platform
