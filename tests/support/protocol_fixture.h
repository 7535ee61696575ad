// A driver on an open simulated converter, with a board behind it.
#pragma once

#include "tests/support/fixture.h"

#include "driver/vazez8.h"
#include "sim/board.h"

#include <cstring>

class ProtocolFixture : public SimFixture {
  protected:
    ProtocolFixture() {
        converter = AddConverter();
        board = sim::MakeR62Board();
        converter->peer = board;
        EXPECT_EQ(Open_Link(0), 0);
        converter->calls.clear();
    }

    // Bytes the driver wrote since the last call.
    std::vector<uint8_t> Wire() {
        auto out = converter->written;
        converter->written.clear();
        return out;
    }
    std::vector<uint8_t> In(size_t n) const { return {InBuffer, InBuffer + n}; }
    uint64_t Now() { return clock.NowMs(); }

    std::shared_ptr<sim::Converter> converter;
    std::shared_ptr<sim::Board> board;
    TVAZEZ8 drv;
};
