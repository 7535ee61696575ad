// TClientSocket over its two kinds of stream: a kernel socket pair, and the Wi-Fi
// script's connection in the process, which must behave the same way for everything the
// script's board does.
#include "fuzz/memory_socket.h"
#include "platform/client_socket.h"
#include "platform/ui.h"
#include "platform/wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A script of steps and the log it must leave, the same for both kinds of stream.
struct Case {
    const char* name;
    // One step a word: "b:TEXT" the board sends, "c:TEXT" the client sends, "shut" the
    // board shuts its sending side, "close" the board closes, "recv" the board reads,
    // "pump" the message pump runs once.
    std::vector<std::string> steps;
    // The expected entries in order: "sent" and "raised" come from client sends, "board" from
    // board reads, and the others from the client's callbacks.
    std::vector<std::string> log;
};

// An orderly end shows as an empty "read " and then "disconnect", one pump after the data. A board
// that closes with input unread resets the connection instead, which gives "disconnect" and then
// an error. A send that finds the peer gone disconnects and raises once; the next send just
// returns 0.
const Case kCases[] = {
    {"reads then sees the end",
     {"b:xy", "close", "pump", "pump", "c:q"},
     {"read xy", "read ", "disconnect", "sent 0"}},
    {"close with unread input resets",
     {"c:abc", "close", "pump", "pump"},
     {"sent 3", "disconnect",
      "error Socket error on receive from 127.0.0.1:0: Connection reset by peer"}},
    {"bytes before a reset are read first",
     {"b:xy", "c:q", "close", "pump", "pump"},
     {"sent 1", "read xy", "disconnect",
      "error Socket error on receive from 127.0.0.1:0: Connection reset by peer"}},
    {"send after the close raises",
     {"close", "c:abc", "c:abc"},
     {"disconnect", "raised Socket error on send to 127.0.0.1:0: Broken pipe", "sent 0"}},
    {"send after a reset is a broken pipe",
     {"c:abc", "close", "c:q", "pump"},
     {"sent 3", "disconnect", "raised Socket error on send to 127.0.0.1:0: Broken pipe"}},
    {"a shut board still hears",
     {"b:xy", "shut", "c:abc", "recv", "pump", "pump", "c:q"},
     {"sent 3", "board abc", "read xy", "read ", "disconnect", "sent 0"}},
    {"nothing to read is no event", {"pump", "c:a", "pump", "recv"}, {"sent 1", "board a"}},
    {"separate sends read as one stream", {"b:ab", "b:c", "b:def", "pump"}, {"read abcdef"}},
};

// GoogleTest prints parameters through this operator, so a failure shows the case's name.
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

// Joins a client to a board over the chosen stream and logs what happens on both sides. The
// callbacks hold this object's address, so it must stay where it was built.
class Transport {
  public:
    explicit Transport(bool kernel) {
        if (kernel) {
            platform::StreamPair pair = platform::MakeSocketPair();
            board_ = fuzz::MakeStreamBoardSocket(std::move(pair.second));
            client.Adopt(std::move(pair.first));
        } else {
            fuzz::MemoryConnection connection = fuzz::ConnectInMemory();
            board_ = std::move(connection.board);
            client.Adopt(std::move(connection.driver));
        }
        client.OnRead = [this](TClientSocket& s) {
            // Sized by what is waiting, then cut to what was received. At the end of the stream
            // nothing waits, which logs a bare "read ".
            std::string got(size_t(s.Socket()->ReceiveLength()), '\0');
            got.resize(size_t(s.Socket()->ReceiveBuf(got.data(), int(got.size()))));
            log.push_back("read " + got);
        };
        client.OnDisconnect = [this](TClientSocket&) { log.push_back("disconnect"); };
        client.OnError = [this](TClientSocket&, const ESocketError& e) {
            log.push_back(std::string("error ") + e.what());
        };
    }

    void Run(const std::string& step) {
        if (step.rfind("b:", 0) == 0) {
            // The two-character prefix is skipped, so "b:xy" sends "xy", and the whole text must
            // be taken at once.
            EXPECT_EQ(board_->Send(step.data() + 2, step.size() - 2), long(step.size() - 2));
        } else if (step.rfind("c:", 0) == 0) {
            try {
                log.push_back("sent " + std::to_string(client.Socket()->SendBuf(
                                            step.data() + 2, int(step.size() - 2))));
            } catch (const ESocketError& e) {
                // A raise is part of the expected behaviour, so it is logged and the script goes
                // on. A "disconnect" called back during the send is already in the log by then.
                log.push_back(std::string("raised ") + e.what());
            }
        } else if (step == "shut") {
            board_->ShutdownWrite();
        } else if (step == "close") {
            // Destroying the board's end is what closes the connection.
            board_.reset();
        } else if (step == "recv") {
            char text[64];
            const long n = board_->Receive(text, sizeof text);
            // A failed receive gives a negative count, which is logged as empty text.
            log.push_back("board " + std::string(text, size_t(std::max(n, 0L))));
        } else if (step == "pump") {
            platform::ProcessMessages();
        } else {
            ADD_FAILURE() << "unknown step " << step;
        }
    }

    TClientSocket client;
    std::vector<std::string> log;

  private:
    // Null after a "close" step, so a script must not use "b:", "shut" or "recv" after it.
    std::unique_ptr<fuzz::BoardSocket> board_;
};

class StreamCase : public ::testing::TestWithParam<Case> {};

TEST_P(StreamCase, SameEventsOverBothStreams) {
#ifdef _WIN32
    GTEST_SKIP() << "the in-memory socket is a model of a Linux socket pair";
#endif
    for (bool kernel : {true, false}) {
        SCOPED_TRACE(kernel ? "kernel socket pair" : "in memory");
        // A new connection for each stream, so no state passes from one run to the other.
        Transport t(kernel);
        for (const std::string& step : GetParam().steps) t.Run(step);
        EXPECT_EQ(t.log, GetParam().log);
        // Still active after the peer left: only Close clears it.
        EXPECT_TRUE(t.client.Active());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamCase, ::testing::ValuesIn(kCases), [](const auto& info) {
    // GoogleTest does not accept spaces in test names, so "reads then sees the end" becomes
    // "reads_then_sees_the_end". The names must stay unique.
    std::string name = info.param.name;
    for (char& c : name)
        if (c == ' ') c = '_';
    return name;
});

// A send takes what fits and then would block; reading makes room again.
TEST(MemorySocket, SendStopsAtItsCapacity) {
    fuzz::MemoryConnection c = fuzz::ConnectInMemory();
    std::vector<char> big(fuzz::kMemorySocketCapacity + 100, 'z');
    // Of capacity + 100 bytes only the capacity is taken, and the next send gives -EAGAIN rather
    // than 0. Reading 100 bytes makes room for 100, so a send of 1000 then takes 100 and the
    // socket is full again.
    EXPECT_EQ(c.board->Send(big.data(), big.size()), long(fuzz::kMemorySocketCapacity));
    EXPECT_EQ(c.board->Send(big.data(), 1), -EAGAIN);
    EXPECT_EQ(c.driver->Waiting(), int(fuzz::kMemorySocketCapacity));
    EXPECT_EQ(c.driver->Receive(big.data(), 100, false).bytes, 100u);
    EXPECT_EQ(c.board->Send(big.data(), 1000), 100);
    EXPECT_EQ(c.driver->Waiting(), int(fuzz::kMemorySocketCapacity));
}

// The driver's end has no descriptor to poll: whatever comes for it to receive wakes the
// waits instead.
TEST(MemorySocket, WhatComesForTheDriverWakesTheWaits) {
    const std::vector<std::pair<const char*, std::function<void(fuzz::MemoryConnection&)>>> cases =
        {
            {"bytes", [](fuzz::MemoryConnection& c) { c.board->Send("x", 1); }},
            {"shutdown", [](fuzz::MemoryConnection& c) { c.board->ShutdownWrite(); }},
            {"close", [](fuzz::MemoryConnection& c) { c.board.reset(); }},
        };
    for (const auto& [name, action] : cases) {
        SCOPED_TRACE(name);
        fuzz::MemoryConnection c = fuzz::ConnectInMemory();
        EXPECT_FALSE(c.driver->Handle().Valid());
        EXPECT_FALSE(c.driver->Readable());
        // Read before the action, so that any wake the action causes shows as a changed value.
        const uint64_t seen = platform::WaitEpoch();
        action(c);
        EXPECT_NE(platform::WaitEpoch(), seen);
        EXPECT_TRUE(c.driver->Readable());
    }
}

// Adopting no stream leaves the socket closed.
TEST(ClientSocketStream, AdoptingNothingLeavesItClosed) {
    TClientSocket client;
    client.Adopt(std::unique_ptr<platform::SocketStream>());
    EXPECT_FALSE(client.Active());
    EXPECT_FALSE(client.Socket()->Connected());
    // A send on a closed socket returns 0 and does not raise.
    EXPECT_EQ(client.Socket()->SendBuf("a", 1), 0);
}

} // namespace
