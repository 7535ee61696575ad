// Command exchange: sending a frame, waiting for its reply, flushing input, over the
// transport WifiMode selects.
#include "driver/frame.h"
#include "driver/transport.h"
#include "driver/vazez8.h"

#include "link/d2xx_unit.h"

#include <algorithm>
#include <cstring>

namespace {

// ExpectedLength as a count the waits can compare with.
uint32_t Expected(int32_t expected) {
    return static_cast<uint32_t>(std::clamp<int32_t>(expected, 0, int32_t(kLinkBufferSize)));
}

} // namespace

Transport& TVAZEZ8::Link() {
    if (WifiMode == 0) return usb_link_;
    return wifi_link_;
}

void TVAZEZ8::DropMissedReply(Transport& link) {
    if (!reply_missed_) return;
    reply_missed_ = false;
    link.AwaitQuiet();
    link.DropMissedReply();
}

int32_t TVAZEZ8::Send_Frame(int32_t n) {
    Transport& link = Link();
    DropMissedReply(link);
    return link.Send(n);
}

int32_t TVAZEZ8::WaitOn(Transport& link) {
    bool missed = false;
    const int32_t result =
        link.WaitReply(Expected(ExpectedLength), static_cast<uint32_t>(ReplyTimeout), missed);
    if (missed) reply_missed_ = true;
    return result;
}

int32_t TVAZEZ8::Wait_Reply() {
    return WaitOn(Link());
}

int32_t TVAZEZ8::Wait_Reply_Usb() {
    return WaitOn(usb_link_);
}

int32_t TVAZEZ8::Wait_Reply_Wifi() {
    return WaitOn(wifi_link_);
}

int32_t TVAZEZ8::Flush_Input() {
    Transport& link = Link();
    // A missed reply may still be on its way: let it come, so that the flush takes it.
    uint32_t received = 0;
    if (reply_missed_) {
        reply_missed_ = false;
        const uint32_t before = RxQueueCount;
        link.AwaitQuiet();
        const uint32_t after = RxQueueCount;
        if (after > before) received = after - before;
    }
    // The queue query and the reads of what it counted are one step (see UsbTransport::WaitReply).
    LinkGuard g(LinkMutex());
    const int32_t result = link.Flush(Opened, received);
    std::memset(InBuffer, 0, kLinkBufferSize);
    return result;
}
