// Command exchange: sending a frame, waiting for its reply, flushing input.
#include "driver/frame.h"
#include "driver/vazez8.h"
#include "driver/wifi_link.h"

#include "link/d2xx_unit.h"
#include "platform/client_socket.h"
#include "platform/ui.h"
#include "platform/wait.h"
#include "platform/win_names.h"
#include "trace/trace.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {

// Tick `now` lies strictly past `deadline`, across a wrap of the 32-bit count.
bool Past(uint32_t now, uint32_t deadline) {
    return static_cast<int32_t>(now - deadline) > 0;
}

// ExpectedLength as a count the waits can compare with.
uint32_t Expected(int32_t expected) {
    return static_cast<uint32_t>(std::clamp<int32_t>(expected, 0, int32_t(kLinkBufferSize)));
}

// Milliseconds from `now` to the first tick strictly past `deadline`.
uint32_t UntilPast(uint32_t now, uint32_t deadline) {
    return Past(now, deadline) ? 0 : deadline - now + 1;
}

// After a missed reply the link counts as quiet once no byte has come for this long: the
// longest a command waits for its reply (the EEPROM read's 200 ms pause and 450 ms
// time-out). A board that keeps sending holds the next command no longer than the bound.
constexpr uint32_t kQuietSpanMs = 650;
constexpr uint32_t kSettleBoundMs = 2 * kQuietSpanMs;

int32_t AsResult(uint32_t count) {
    return static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX));
}

} // namespace

// Wi-Fi: receives what waits on the socket into InBuffer, in pieces, and drops it;
// returns the count that was waiting.
int32_t TVAZEZ8::DiscardWifiInput() {
    if (!WifiSocket) return 0;
    TCustomWinSocket* socket = WifiSocket->Socket();
    const int32_t waiting = socket->ReceiveLength();
    int remaining = waiting;
    while (remaining > 0) {
        int got = socket->ReceiveBuf(InBuffer, std::min<int>(remaining, int(kLinkBufferSize)));
        if (got <= 0) break;
        remaining -= got;
    }
    return waiting;
}

// What the receive side has taken in so far: a count that changes whenever a byte
// comes. USB: the converter's queue; Wi-Fi: what the receive handler stored or dropped,
// and what still waits on the socket. False when the link cannot be asked.
bool TVAZEZ8::LinkIntake(uint64_t& intake) {
    LinkGuard g(LinkMutex());
    if (WifiMode == 0) {
        if (Get_Link_Queue() != 0) return false;
        intake = RxQueueCount;
        return true;
    }
    intake = uint64_t(RxQueueCount) + WifiDroppedBytes.load();
    if (WifiSocket) intake += uint64_t(std::max(WifiSocket->Socket()->ReceiveLength(), 0));
    return true;
}

void TVAZEZ8::AwaitQuietLink() {
    const uint32_t start = GetTickCount();
    const uint32_t end = start + kSettleBoundMs;
    uint32_t quiet_end = start + kQuietSpanMs;
    uint64_t previous = 0;
    bool first = true;
    for (;;) {
        const uint64_t seen = platform::WaitEpoch();
        platform::ProcessMessages();
        uint64_t intake = 0;
        if (!LinkIntake(intake)) return;
        const uint32_t now = GetTickCount();
        if (!first && intake != previous) quiet_end = now + kQuietSpanMs;
        first = false;
        previous = intake;
        if (Past(now, quiet_end) || Past(now, end)) return;
        const uint32_t ms = std::min(UntilPast(now, quiet_end), UntilPast(now, end));
        if (WifiMode == 0)
            Wait_Link_Rx(static_cast<uint32_t>(intake), ms, seen);
        else
            platform::WaitForEvents(seen, ms);
    }
}

void TVAZEZ8::DropMissedReply() {
    if (!reply_missed_) return;
    reply_missed_ = false;
    AwaitQuietLink();
    if (WifiMode == 0) {
        Purge_Link_Rx();
    } else {
        // What the receive handler has not taken yet belongs to the missed reply too.
        // Received bytes are counted from the start of InBuffer again.
        LinkGuard g(LinkMutex());
        DiscardWifiInput();
        RxQueueCount = 0;
    }
}

int32_t TVAZEZ8::Send_Frame(int32_t n) {
    DropMissedReply();
    if (WifiMode == 0) return Write_Link(n);
    if (!WifiSocket || !WifiSocket->Active()) return -1;
    n = std::clamp<int32_t>(n, 0, int32_t(kLinkBufferSize));
    return WifiSocket->Socket()->SendBuf(OutBuffer, n);
}

int32_t TVAZEZ8::Wait_Reply() {
    return WifiMode == 0 ? Wait_Reply_Usb() : Wait_Reply_Wifi();
}

int32_t TVAZEZ8::Wait_Reply_Usb() {
    const uint32_t expected = Expected(ExpectedLength);
    RxQueueCount = 0;
    uint32_t previous = 0;
    bool timed_out = false;
    uint32_t deadline = GetTickCount() + static_cast<uint32_t>(ReplyTimeout);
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
                reply_missed_ = true;
                Trace("usb dev no present");
                return -1;
            }
            count = RxQueueCount;
            now = GetTickCount();
            if (count == previous) {
                if (Past(now, deadline)) timed_out = true;
            } else {
                // Each arrival starts the silence allowance again.
                deadline = now + static_cast<uint32_t>(ReplyTimeout);
            }
            previous = count;
            if (count >= expected) {
                const int32_t got = Read_Link(static_cast<int32_t>(expected));
                if (LastIoStatus.load() != d2xx::FT_OK || got < static_cast<int32_t>(expected)) {
                    // The reply was not received: whatever InBuffer holds is not it.
                    reply_missed_ = true;
                    return -1;
                }
                return AsResult(count);
            }
            if (timed_out) {
                reply_missed_ = true;
                return AsResult(count);
            }
        }
        // Nothing to do before more bytes come, the window has an event, or the deadline;
        // never with the link lock held.
        Wait_Link_Rx(count, UntilPast(now, deadline), seen);
    }
}

int32_t TVAZEZ8::Wait_Reply_Wifi() {
    const uint32_t expected = Expected(ExpectedLength);
    const uint32_t deadline = GetTickCount() + static_cast<uint32_t>(ReplyTimeout);
    bool passed = false;
    for (;;) {
        const uint64_t seen = platform::WaitEpoch();
        platform::ProcessMessages();
        const uint32_t now = GetTickCount();
        passed = Past(now, deadline);
        if (RxQueueCount >= expected || passed) break;
        // The socket's receive handler runs from the pump: wake when it has input.
        platform::WaitForEvents(seen, UntilPast(now, deadline));
    }
    if (passed) {
        reply_missed_ = true;
        return 0;
    }
    uint32_t count = RxQueueCount.exchange(0);
    return AsResult(count);
}

int32_t TVAZEZ8::Flush_Input() {
    // A missed reply may still be on its way: let it come, so that the flush takes it.
    // Wi-Fi: what the receive handler took in meanwhile was pending too.
    uint32_t taken = 0;
    if (reply_missed_) {
        reply_missed_ = false;
        const uint32_t before = RxQueueCount;
        AwaitQuietLink();
        const uint32_t after = RxQueueCount;
        if (WifiMode != 0 && after > before) taken = after - before;
    }
    // The queue query and the reads of what it counted are one step (see Wait_Reply_Usb).
    LinkGuard g(LinkMutex());
    int32_t result = 0;
    if (WifiMode == 0) {
        if (Opened) {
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
        result = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    } else {
        result =
            static_cast<int32_t>(std::min<int64_t>(int64_t(DiscardWifiInput()) + taken, INT32_MAX));
        // Without a socket too: what was counted into InBuffer is gone with it.
        RxQueueCount = 0;
    }
    std::memset(InBuffer, 0, kLinkBufferSize);
    return result;
}
