// A board that answers as a script of bytes says, the way a fuzzer drives it: for each
// command it receives, the next step of the script gives the kind of answer, its size
// and its timing. The script runs out into right answers, so that a script cut short
// still holds a whole conversation.
#pragma once

#include "sim/board.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

// Reads bytes front to back; past the end every read gives 0.
class ScriptReader {
  public:
    ScriptReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Little-endian.
    uint32_t Word() {
        const uint32_t low = Byte();
        return low | uint32_t(Byte()) << 8;
    }
    // Up to n bytes; fewer at the end.
    std::vector<uint8_t> Bytes(size_t n);
    bool AtEnd() const { return pos_ >= size_; }
    // A reader of the bytes not read yet.
    ScriptReader Rest() const { return {data_ + pos_, size_ - pos_}; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// How the board answers one command.
enum class AnswerKind : uint8_t {
    Right,     // as a sound board would
    Short,     // only the first `count` bytes
    WrongEcho, // the first byte is not the command code
    WrongEnd,  // the last byte is 0x00
    Garbage,   // `count` bytes of 0x47 before the answer
    Flood,     // the answer, then `count` bytes of `value`
    Silence,   // nothing
    Refuse,    // the upload command answered with status `count` (0 gives 1)
    Raw,       // the bytes of `raw` instead of the answer
    Unplug,    // nothing, and the converter is pulled out
};
constexpr int kAnswerKinds = 10;

// One step of the script.
//
//   kind    1 byte: bits 0-3 the AnswerKind (modulo kAnswerKinds); bit 4 set: timing
//           follows; bits 5-6, for a flood, multiply its count by 1 to 4
//   timing  3 bytes, only with bit 4: first byte after (ms, 16 bits), gap between bytes (ms)
//   then, by kind: Short, Garbage: count (1 byte); Refuse: status (1 byte);
//   Flood: count (16 bits), value (1 byte); Raw: length (1 byte), bytes
struct AnswerStep {
    AnswerKind kind = AnswerKind::Right;
    uint32_t count = 0;
    uint8_t value = 0;
    uint32_t first_byte_ms = 1;
    uint32_t gap_ms = 0;
    std::vector<uint8_t> raw;
};

AnswerStep ReadAnswer(ScriptReader& script);

class ScriptedBoard : public Board {
  public:
    // Takes the steps from `steps`, which outlives the board and may be shared by
    // several boards: each command takes the next step, whichever board receives it.
    explicit ScriptedBoard(ScriptReader& steps) : steps_(steps) {}

    void OnReceive(Converter& converter, const uint8_t* data, size_t size, uint64_t now) override;

  private:
    void Respond(Converter& converter, const uint8_t* frame, size_t size, uint64_t now);

    ScriptReader& steps_;
    std::vector<uint8_t> pending_;
};

// A converter and the board behind it, from 17 bytes of a script. Every byte is stored
// as its difference (xor) from the sound default, so that zeros give an R62 board on an
// FT-X converter that answers everything right.
//
//   type     converter type (default 9, FT-X; 1 gives 8, FT232H)
//   call     the D2XX call that fails (modulo 14): 0 none, 1 to 12 sim::Call + 1,
//            13 FT_ListDevices (on the backend, `list_fault`)
//   mode     bits 0-1: 0 status (bits 2-7; 0 gives FT_IO_ERROR), 1 raise, 2 FT_Write
//            takes only a count of bytes (bits 2-7), 3 FT_IO_ERROR reporting a count
//            of bytes all the same (bits 2-7)
//   times    bits 0-3 calls that pass first, bits 4-7 calls it hits (0: every call)
//   board    type (88), firmware high and low (1.31), FPGA high and low (2.3), matrix
//            dimensions (48, 48), configuration bytes 0 (0) and 7 (1), values 0 and 1
//            (0x0100, 0x0200; high byte first)
struct ConverterSetup {
    std::shared_ptr<Converter> converter;
    std::shared_ptr<ScriptedBoard> board;
    // The fault meant for FT_ListDevices, if the call byte asked for it.
    bool list_fault = false;
    Fault fault;
};
constexpr size_t kConverterSetupBytes = 17;

ConverterSetup ReadConverter(ScriptReader& setup, ScriptReader& steps);

} // namespace sim
