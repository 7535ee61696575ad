#include "fuzz/script_run.h"
#include "fuzz/script_support.h"

#include "driver/vazez8.h"
#include "driver/wifi_link.h"
#include "fuzz/memory_socket.h"
#include "link/d2xx_unit.h"
#include "platform/client_socket.h"
#include "platform/ui.h"
#include "tests/support/scripted_board.h"

#include <cerrno>
#include <memory>
#include <utility>

namespace fuzz {

namespace {

using Op = ScriptOp<WifiOp>;

// The board's end of the connection, served from the message pump on the virtual clock:
// what the driver sent goes to the board, and the board's bytes go back when they are due.
class BoardEnd {
  public:
    BoardEnd(sim::Converter& line, platform::VirtualClock& clock, bool kernel)
        : line_(line), clock_(clock), kernel_(kernel) {}

    // A new connection, whose other end the client takes.
    void Dial(TClientSocket& client) {
        Close();
        line_.ClearRx();
        line_.unplugged = false;
        hang_up_ = HangUpKind::None;
        out_size_ = 0;
        out_pos_ = 0;
        if (kernel_) {
            platform::StreamPair pair = platform::MakeSocketPair();
            socket_ = MakeStreamBoardSocket(std::move(pair.second));
            client.Adopt(std::move(pair.first));
        } else {
            MemoryConnection connection = ConnectInMemory();
            socket_ = std::move(connection.board);
            client.Adopt(std::move(connection.driver));
        }
        sending_ = true;
    }
    // The board's end closes, or shuts its sending side only; `deferred`: at the next
    // pump, before it reads what the driver sent meanwhile, which makes a close a reset.
    void HangUp(bool whole, bool deferred) {
        if (deferred) {
            hang_up_ = whole ? HangUpKind::Close : HangUpKind::Shut;
            return;
        }
        if (whole) {
            Close();
        } else if (socket_) {
            socket_->ShutdownWrite();
            sending_ = false;
        }
    }
    void Pump() {
        if (hang_up_ != HangUpKind::None) {
            HangUp(hang_up_ == HangUpKind::Close, false);
            hang_up_ = HangUpKind::None;
        }
        if (!socket_) return;
        const uint64_t now = clock_.NowMs();
        for (;;) {
            const long n = socket_->Receive(buffer_, sizeof buffer_);
            if (n <= 0) break;
            line_.peer->OnReceive(line_, buffer_, size_t(n), now);
        }
        if (line_.unplugged) { // the board is gone, and its connection with it
            Close();
            return;
        }
        // What is due goes out a piece at a time; a piece the socket does not take
        // whole waits in out_ for the next pump.
        while (sending_) {
            if (out_pos_ == out_size_) {
                out_size_ = line_.TakeRx(out_, sizeof out_, now);
                out_pos_ = 0;
                if (out_size_ == 0) break;
            }
            const long n = socket_->Send(out_ + out_pos_, out_size_ - out_pos_);
            if (n == -EAGAIN || (n > 0 && size_t(n) < out_size_ - out_pos_)) filled_ = true;
            if (n <= 0) break;
            out_pos_ += size_t(n);
        }
        // Announced once: an announcement wakes the waits, which pump again.
        const uint64_t due = line_.NextRxDue(now);
        if (due != sim::Peer::kNoneDue && due != announced_) {
            announced_ = due;
            clock_.WakeAt(due);
        }
    }

    bool Filled() const { return filled_; }

  private:
    void Close() {
        socket_.reset();
        sending_ = false;
    }

    enum class HangUpKind { None, Shut, Close };

    sim::Converter& line_;
    platform::VirtualClock& clock_;
    const bool kernel_;
    HangUpKind hang_up_ = HangUpKind::None;
    std::unique_ptr<BoardSocket> socket_;
    bool sending_ = false;
    uint8_t buffer_[16384];
    uint8_t out_[16384]; // a piece of due bytes, sent from out_pos_ on
    size_t out_size_ = 0;
    size_t out_pos_ = 0;
    uint64_t announced_ = sim::Peer::kNoneDue;
    bool filled_ = false;
};

int32_t RunOp(const Op& op, TVAZEZ8& drv, TClientSocket& client, BoardEnd& board) {
    switch (op.code) {
    case WifiOp::Config:
        return RequireOneOf(drv.Check_Config(op.a - 1, op.b - 1), {1, -24, -10, -9}, "config");
    case WifiOp::Identify: {
        const int32_t r = drv.Identify_Board();
        Require(r >= -3 && r <= 255, "Identify_Board result");
        return r;
    }
    case WifiOp::Boot:
        return RequireOneOf(drv.Enter_Upload_Mode(), {1, -1, -2, -3}, "upload");
    case WifiOp::Stop:
        drv.Opened = true;
        drv.BoardType = op.a ^ 88;
        return drv.Stop_Measure();
    case WifiOp::Value:
        return RequireValue(drv.Read_Value(op.a));
    case WifiOp::Write:
        return RequireOneOf(drv.Write_Value(op.a, uint16_t(op.b * 257)), {1, -1, -2}, "write");
    case WifiOp::Eeprom:
        return ReadEeprom(drv, op.a, op.b);
    case WifiOp::Flush:
        return drv.Flush_Input();
    case WifiOp::Pause:
        platform::Sleep(uint32_t(op.a) * 256 + op.b);
        board.Pump();
        return 0;
    case WifiOp::Pump:
        platform::ProcessMessages();
        return 0;
    case WifiOp::HangUp:
        board.HangUp(op.a & 1, op.a & 2);
        return 0;
    case WifiOp::Redial:
        board.Dial(client);
        return 0;
    case WifiOp::Expect:
        drv.ExpectedLength = (int32_t(op.a) * 256 + op.b) * 2 - 65534;
        return 0;
    }
    return 0;
}

} // namespace

const char* WifiOpName(WifiOp op) {
    static const char* const names[kWifiOps] = {
        "Config", "Identify", "Boot",   "Stop",   "Value",  "Write", "Eeprom",
        "Flush",  "Pause",    "HangUp", "Redial", "Expect", "Pump",
    };
    return names[static_cast<int>(op) % kWifiOps];
}

Outcome RunWifiScript(const uint8_t* data, size_t size, const TraceSink& watch, WifiPair pair) {
    Outcome out;
    sim::ScriptReader setup(data, size);
    const uint8_t flags = setup.Byte();

    RunScope scope(flags & 4, watch);
    ResetLinkState();
    sim::ScriptReader steps(nullptr, 0);
    sim::ConverterSetup line = sim::ReadConverter(setup, steps);
    const std::vector<Op> ops = ReadOps<WifiOp>(setup, kWifiOps,
                                                {{WifiOp::Config, 0, 0},
                                                 {WifiOp::Identify, 0, 0},
                                                 {WifiOp::Boot, 0, 0},
                                                 {WifiOp::Stop, 0, 0}});
    steps = setup.Rest();

    const bool kernel = pair == WifiPair::AsScripted ? (flags & 8) != 0 : pair == WifiPair::Kernel;
    BoardEnd board(*line.converter, scope.Clock(), kernel);
    // Ahead of the client's: what the board sends in a pump is received in the same one.
    const int source = platform::AddPumpSource([&board] { board.Pump(); });
    {
        TClientSocket client;
        client.Host = DefaultWifiAddress(); // named in the socket's error messages
        board.Dial(client);
        TVAZEZ8 drv;
        AttachWifiSocket(drv, client);
        for (const Op& op : ops) {
            if (watch) watch(OpLine(WifiOpName(op.code), op.a, op.b));
            int32_t r;
            try {
                r = RunOp(op, drv, client, board);
            } catch (const ESocketError&) {
                r = kSocketErrorResult; // passes through the driver to its caller
            }
            out.results.push_back(r);
            Require(RxQueueCount.load() <= kLinkBufferSize, "RxQueueCount past InBuffer");
        }
        NoteDriver(drv, out);
        DetachWifiSocket(drv);
    }
    platform::RemovePumpSource(source);
    out.frames = std::move(line.board->frames);
    out.connection_filled = board.Filled();
    return out;
}

} // namespace fuzz
