// What carries the driver's commands: the USB link or a Wi-Fi socket. A transport sends
// the frame laid in OutBuffer and leaves the reply in InBuffer.
#pragma once

#include <cstddef>
#include <cstdint>

class TClientSocket;

class Transport {
  public:
    virtual ~Transport() = default;

    // Sends the first n bytes of OutBuffer; the count sent, -1 when there is nothing to
    // send on.
    virtual int32_t Send(int32_t n) = 0;
    // Waits up to timeout_ms for `expected` reply bytes in InBuffer; the count received,
    // or -1 when the link failed. Sets `missed` when the wait ended without its reply.
    virtual int32_t WaitReply(uint32_t expected, uint32_t timeout_ms, bool& missed) = 0;
    // Drops all input; the count dropped. `opened`: a board is open. `received`: what
    // came into InBuffer while a missed reply was let come. The caller holds the link
    // lock and clears InBuffer afterwards.
    virtual int32_t Flush(bool opened, uint32_t received) = 0;
    // Drops what came of a missed reply, once the link has gone quiet.
    virtual void DropMissedReply() = 0;
    // After a missed reply: waits until no byte has come for the quiet span, or the
    // bound has passed.
    void AwaitQuiet();

    // Drops what waits to go out, where the transport queues it.
    virtual void PurgeTx() {}
    // Where a reply wait stores only what it waited for, fetches `count` more reply bytes
    // into InBuffer from `offset` on. The caller holds the link lock.
    virtual void FetchMore(size_t offset, int32_t count) {
        (void)offset;
        (void)count;
    }

  protected:
    // What the receive side has taken in so far: a count that changes whenever a byte
    // comes. False when the link cannot be asked.
    virtual bool Intake(uint64_t& intake) = 0;
    // Sleeps until the intake may differ from `intake`, `ms` pass or the wait epoch
    // differs from `seen`; may end early.
    virtual void AwaitIntake(uint64_t intake, uint32_t ms, uint64_t seen) = 0;

    // Tick `now` lies strictly past `deadline`, across a wrap of the 32-bit count.
    static bool Past(uint32_t now, uint32_t deadline) {
        return static_cast<int32_t>(now - deadline) > 0;
    }
    // Milliseconds from `now` to the first tick strictly past `deadline`.
    static uint32_t UntilPast(uint32_t now, uint32_t deadline) {
        return Past(now, deadline) ? 0 : deadline - now + 1;
    }
    // A received count as a result.
    static int32_t AsResult(uint32_t count) {
        return static_cast<int32_t>(count > uint32_t(INT32_MAX) ? INT32_MAX : count);
    }
};

// The converter's queue, through the link layer.
class UsbTransport final : public Transport {
  public:
    int32_t Send(int32_t n) override;
    int32_t WaitReply(uint32_t expected, uint32_t timeout_ms, bool& missed) override;
    int32_t Flush(bool opened, uint32_t received) override;
    void DropMissedReply() override;
    void PurgeTx() override;
    void FetchMore(size_t offset, int32_t count) override;

  protected:
    bool Intake(uint64_t& intake) override;
    void AwaitIntake(uint64_t intake, uint32_t ms, uint64_t seen) override;
};

// A client socket whose receive handler stores what arrives in InBuffer, counted by
// RxQueueCount (see wifi_link.h).
class WifiTransport final : public Transport {
  public:
    // `socket`: the driver's WifiSocket, looked at on every use; null: none attached.
    explicit WifiTransport(TClientSocket* const& socket) : socket_(socket) {}

    int32_t Send(int32_t n) override;
    int32_t WaitReply(uint32_t expected, uint32_t timeout_ms, bool& missed) override;
    int32_t Flush(bool opened, uint32_t received) override;
    void DropMissedReply() override;

  protected:
    bool Intake(uint64_t& intake) override;
    void AwaitIntake(uint64_t intake, uint32_t ms, uint64_t seen) override;

  private:
    // Receives what waits on the socket into InBuffer, in pieces, and drops it; returns
    // the count that was waiting.
    int32_t DiscardInput();

    TClientSocket* const& socket_;
};
