/*
 * Joins a driver's end and a board's end through two byte queues in one shared Link, with no
 * system socket between them. What one end sends is queued in the other's Inbox, and Receive hands
 * it out in order, followed by a pending error and then the end of the stream. Link speaks in byte
 * counts or -errno; Result and Count translate between that and SocketResult. A second kind of
 * board end wraps a real stream behind the same interface. Nothing here locks, so both ends must
 * stay on one thread.
 */
#include "fuzz/memory_socket.h"

#include "platform/wait.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace fuzz {

namespace {

// Limits how many emptied buffers are kept for reuse, so that a long queue read at once does not
// hold on to all its memory.
constexpr size_t kSparePieces = 16;

// What one end has to receive, and what the kernel keeps for it besides the bytes.
struct Inbox {
    std::deque<std::vector<uint8_t>> pieces; // as sent; unread from `pos` in the first
    size_t pos = 0;
    // Equals the sizes of all pieces less pos: pieces of 5 and 3 bytes with pos 2 leave 6 unread.
    // Send and Receive must keep the two in step, because Receive trusts this count when it walks
    // the pieces.
    size_t unread = 0;
    int error = 0;            // reported once, after the bytes
    bool end = false;         // the peer sends nothing more
    bool cannot_send = false; // this end shut its sending side, or the peer closed
    // Set by this end's own Close; the other end's Send looks at it.
    bool closed = false;
};

// Both ends; end i receives into inbox[i].
struct Link {
    Inbox inbox[2];
    std::vector<std::vector<uint8_t>> spare; // pieces read, kept for the next sends

    // Queues as much as fits and returns that count, which may be less than asked: with 2 bytes of
    // room, a send of 10 returns 2 and the caller must offer the rest again. A connection that can
    // no longer send gives -EPIPE even when the queue is full.
    long Send(int from, const void* data, size_t count) {
        Inbox& own = inbox[from];
        Inbox& peer = inbox[1 - from];
        if (own.cannot_send || peer.closed) return -EPIPE;
        // The inner min keeps the unsigned subtraction from wrapping round.
        const size_t room = kMemorySocketCapacity - std::min(kMemorySocketCapacity, peer.unread);
        if (room == 0) return -EAGAIN;
        const size_t n = std::min(count, room);
        const auto* p = static_cast<const uint8_t*>(data);
        if (spare.empty()) {
            peer.pieces.emplace_back(p, p + n);
        } else {
            peer.pieces.push_back(std::move(spare.back()));
            spare.pop_back();
            // Overwrites whatever the reused buffer held and sets its length to n, while its
            // capacity saves an allocation.
            peer.pieces.back().assign(p, p + n);
        }
        peer.unread += n;
        Arrived(1 - from);
        return long(n);
    }

    // Unread bytes come first, so data sent before a close or a reset is still delivered. With
    // peek the bytes stay queued and the next call sees them again.
    long Receive(int at, void* data, size_t count, bool peek) {
        Inbox& own = inbox[at];
        if (own.unread > 0) {
            const size_t n = std::min(count, own.unread);
            auto* out = static_cast<uint8_t*>(data);
            size_t done = 0;
            size_t pos = own.pos;
            // Copies across pieces; pos applies to the first one only and is 0 from then on. With
            // pieces of 5 and 3, pos 2 and n 4, it copies 3 bytes and then 1. It cannot run past
            // the last piece, because n is at most unread.
            for (auto it = own.pieces.begin(); done < n; ++it, pos = 0) {
                const size_t part = std::min(it->size() - pos, n - done);
                std::memcpy(out + done, it->data() + pos, part);
                done += part;
            }
            if (!peek) {
                own.unread -= n;
                // pos may now point beyond the first piece; the loop drops finished pieces until
                // it lies within one. In the example above it becomes 6, the piece of 5 goes, and
                // 1 remains as the position in the next.
                own.pos += n;
                while (!own.pieces.empty() && own.pos >= own.pieces.front().size()) {
                    own.pos -= own.pieces.front().size();
                    if (spare.size() < kSparePieces) spare.push_back(std::move(own.pieces.front()));
                    own.pieces.pop_front();
                }
            }
            return long(n);
        }
        if (own.error != 0) { // a peek takes the error too
            const int error = own.error;
            own.error = 0;
            return -error;
        }
        return own.end ? 0 : -EAGAIN;
    }

    // True in just the cases where Receive would not answer -EAGAIN. An error or the end counts
    // too, or a waiting reader would not learn that the peer has gone.
    bool Readable(int at) const {
        const Inbox& own = inbox[at];
        return own.unread > 0 || own.error != 0 || own.end;
    }

    // Closes one direction only: this end can still receive, and the peer can still send.
    void ShutdownWrite(int at) {
        inbox[at].cannot_send = true;
        inbox[1 - at].end = true;
        Arrived(1 - at);
    }

    // Input left unread resets the connection.
    void Close(int at) {
        Inbox& own = inbox[at];
        Inbox& peer = inbox[1 - at];
        // Must be checked before the inbox is cleared below, which sets unread to 0. The peer then
        // reads its remaining bytes, ECONNRESET once, and after that the end of the stream.
        if (own.unread > 0) peer.error = ECONNRESET;
        own = Inbox{};
        // Set after the reset of the inbox, which would otherwise clear it.
        own.closed = true;
        peer.end = true;
        peer.cannot_send = true;
        Arrived(1 - at);
    }

    // The driver's end is 0: its waits look again.
    static void Arrived(int at) {
        // The board's end is served from the message pump, so there is no wait to wake for it.
        if (at == 0) platform::NotifyWaiters();
    }
};

// A byte count or -errno as a socket operation's result.
platform::SocketResult Result(long n) {
    platform::SocketResult r;
    if (n >= 0) {
        // Zero comes here as well: for a receive it is the end of the stream, not a failure.
        r.bytes = size_t(n);
    } else if (n == -EAGAIN) {
        r.status = platform::SocketStatus::WouldBlock;
    } else if (n == -EINTR) {
        r.status = platform::SocketStatus::Interrupted;
    } else {
        r.status = platform::SocketStatus::Failed;
        r.error_code = int(-n);
        r.message = std::strerror(r.error_code);
    }
    return r;
}

// The same the other way round.
long Count(const platform::SocketResult& r) {
    switch (r.status) {
    case platform::SocketStatus::Ok:
        return long(r.bytes);
    case platform::SocketStatus::WouldBlock:
        return -EAGAIN;
    case platform::SocketStatus::Interrupted:
        return -EINTR;
    case platform::SocketStatus::Failed:
        break;
    }
    // Reached for Failed alone; the sign is turned back, so an errno that passes through Result
    // and Count comes out unchanged.
    return -long(r.error_code);
}

// End 0 of the link. Destroying it closes that end, which is why it cannot be copied: a copy's
// destructor would close the link under the one still in use.
class DriverEnd : public platform::SocketStream {
  public:
    explicit DriverEnd(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    ~DriverEnd() override { link_->Close(0); }
    DriverEnd(const DriverEnd&) = delete;
    DriverEnd& operator=(const DriverEnd&) = delete;

    platform::SocketResult Send(const void* data, size_t count) override {
        return Result(link_->Send(0, data, count));
    }
    int Waiting() override {
        return int(std::min<size_t>(link_->inbox[0].unread, size_t(INT32_MAX)));
    }
    platform::SocketResult Receive(void* data, size_t count, bool peek) override {
        return Result(link_->Receive(0, data, count, peek));
    }
    bool Readable() override { return link_->Readable(0); }

  private:
    std::shared_ptr<Link> link_;
};

// End 1, closed on destruction like the driver's. Each end shares ownership of the Link, so either
// may go first and the other can still read what is queued.
class MemoryBoardEnd : public BoardSocket {
  public:
    explicit MemoryBoardEnd(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    ~MemoryBoardEnd() override { link_->Close(1); }
    MemoryBoardEnd(const MemoryBoardEnd&) = delete;
    MemoryBoardEnd& operator=(const MemoryBoardEnd&) = delete;

    long Send(const void* data, size_t count) override { return link_->Send(1, data, count); }
    long Receive(void* data, size_t count) override {
        return link_->Receive(1, data, count, false);
    }
    void ShutdownWrite() override { link_->ShutdownWrite(1); }

  private:
    std::shared_ptr<Link> link_;
};

// The same calls as the driver's end of a kernel socket makes.
class StreamBoardEnd : public BoardSocket {
  public:
    // Takes over the stream, which lives as long as this end.
    explicit StreamBoardEnd(std::unique_ptr<platform::SocketStream> stream)
        : stream_(std::move(stream)) {}

    long Send(const void* data, size_t count) override { return Count(stream_->Send(data, count)); }
    long Receive(void* data, size_t count) override {
        return Count(stream_->Receive(data, count, false));
    }
    void ShutdownWrite() override { stream_->ShutdownSend(); }

  private:
    std::unique_ptr<platform::SocketStream> stream_;
};

} // namespace

std::unique_ptr<BoardSocket> MakeStreamBoardSocket(std::unique_ptr<platform::SocketStream> stream) {
    return std::make_unique<StreamBoardEnd>(std::move(stream));
}

MemoryConnection ConnectInMemory() {
    auto link = std::make_shared<Link>();
    return {std::make_unique<DriverEnd>(link), std::make_unique<MemoryBoardEnd>(link)};
}

} // namespace fuzz
