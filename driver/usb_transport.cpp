// The USB transport: command frames over the converter, through the link layer.
#include "driver/frame.h"
#include "driver/transport.h"

#include "link/d2xx_unit.h"
#include "platform/ui.h"
#include "platform/wait.h"
#include "platform/win_names.h"
#include "trace/trace.h"

#include <algorithm>

int32_t UsbTransport::Send(int32_t n) {
    return Write_Link(n);
}

int32_t UsbTransport::WaitReply(uint32_t expected, uint32_t timeout_ms, bool& missed) {
    RxQueueCount = 0;
    uint32_t previous = 0;
    bool timed_out = false;
    uint32_t deadline = GetTickCount() + timeout_ms;
    for (;;) {
        const uint64_t seen = platform::WaitEpoch();
        platform::ProcessMessages();
        uint32_t count;
        uint32_t now;
        {
            // The queue query and the read it leads to are one step: nobody may drain
            // the queue in between, or the read would wait for bytes that are gone.
            LinkGuard g(LinkMutex());
            if (Get_Link_Queue() != 0) {
                missed = true;
                Trace("usb dev no present");
                return -1;
            }
            count = RxQueueCount;
            now = GetTickCount();
            if (count == previous) {
                if (Past(now, deadline)) timed_out = true;
            } else {
                // Each arrival starts the silence allowance again.
                deadline = now + timeout_ms;
            }
            previous = count;
            if (count >= expected) {
                const int32_t got = Read_Link(static_cast<int32_t>(expected));
                if (LastIoStatus.load() != d2xx::FT_OK || got < static_cast<int32_t>(expected)) {
                    // The reply was not received: whatever InBuffer holds is not it.
                    missed = true;
                    return -1;
                }
                return AsResult(count);
            }
            if (timed_out) {
                missed = true;
                return AsResult(count);
            }
        }
        // Nothing to do before more bytes come, the window has an event, or the deadline;
        // never with the link lock held.
        Wait_Link_Rx(count, UntilPast(now, deadline), seen);
    }
}

int32_t UsbTransport::Flush(bool opened, uint32_t) {
    // What came while the link went quiet stays queued: the reads below take it.
    if (opened) {
        Purge_Link_Rx();
        Purge_Link_Tx();
    }
    Get_Link_Queue();
    // InBuffer holds 64 KiB; a longer queue is read in pieces until it is empty.
    int64_t remaining = RxQueueCount;
    int64_t total = 0;
    while (remaining > 0) {
        int32_t got =
            Read_Link(static_cast<int32_t>(std::min<int64_t>(remaining, kLinkBufferSize)));
        if (got <= 0) break;
        total += got;
        remaining -= got;
        // A read that failed ends the flush: one error box, not one per piece.
        if (LastIoStatus.load() != d2xx::FT_OK) break;
    }
    return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

void UsbTransport::DropMissedReply() {
    Purge_Link_Rx();
}

bool UsbTransport::Intake(uint64_t& intake) {
    LinkGuard g(LinkMutex());
    if (Get_Link_Queue() != 0) return false;
    intake = RxQueueCount;
    return true;
}

void UsbTransport::AwaitIntake(uint64_t intake, uint32_t ms, uint64_t seen) {
    Wait_Link_Rx(static_cast<uint32_t>(intake), ms, seen);
}

void UsbTransport::PurgeTx() {
    Purge_Link_Tx();
}

void UsbTransport::FetchMore(size_t offset, int32_t count) {
    Read_Link_At(offset, count);
}
