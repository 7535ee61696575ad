/*
 * Turns a string of script bytes into a simulated converter and a board that answers rightly,
 * wrongly, late or not at all. ReadConverter takes the converter's settings, one fault and the
 * board's identity from the setup script. From then on ScriptedBoard takes one step from its own
 * script for each whole frame, sets the matching fault and timing in Board, and lets Board answer.
 * Fields have no markers, so the order of the reads is the script's format: adding or moving one
 * changes the meaning of all bytes after it.
 */
#include "tests/support/scripted_board.h"

#include <algorithm>

namespace sim {

// A script that ends early gives a shorter or empty result. Moving on by what was taken, not by n,
// keeps pos_ within size_, without which the subtraction would wrap.
std::vector<uint8_t> ScriptReader::Bytes(size_t n) {
    const size_t take = std::min(n, size_ - pos_);
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + take);
    pos_ += take;
    return out;
}

AnswerStep ReadAnswer(ScriptReader& script) {
    AnswerStep step;
    const uint8_t head = script.Byte();
    // The modulo makes every head byte a valid kind.
    step.kind = static_cast<AnswerKind>((head & 0x0F) % kAnswerKinds);
    // The timing bytes are in the script only when this bit is set, and they come before those of
    // the kind.
    if (head & 0x10) {
        step.first_byte_ms = script.Word();
        step.gap_ms = script.Byte();
    }
    switch (step.kind) {
    case AnswerKind::Short:
    case AnswerKind::Garbage:
    case AnswerKind::Refuse:
        step.count = script.Byte();
        break;
    // Bits 5 and 6 of the head multiply the count by 1 to 4; with 0x40 set and 0x20 clear it is
    // tripled.
    case AnswerKind::Flood:
        // Past InBuffer's 64 KiB too.
        step.count = script.Word() * (1u + (head >> 5 & 3));
        step.value = script.Byte();
        break;
    case AnswerKind::Raw:
        // The inner read gives the length, so at most 255 bytes follow.
        step.raw = script.Bytes(script.Byte());
        break;
    default:
        break;
    }
    return step;
}

void ScriptedBoard::OnReceive(Converter& converter, const uint8_t* data, size_t size,
                              uint64_t now) {
    // Frames are cut as the board cuts them, so that each whole one takes one step.
    CutFrames(pending_, data, size,
              [&](const uint8_t* frame, size_t len) { Respond(converter, frame, len, now); });
}

void ScriptedBoard::Respond(Converter& converter, const uint8_t* frame, size_t size, uint64_t now) {
    const uint8_t code = frame[0];
    const AnswerStep step = ReadAnswer(steps_);
    CommandFault fault{FaultKind::None, 0, 1};
    switch (step.kind) {
    case AnswerKind::Short:
        fault.kind = FaultKind::Short;
        break;
    case AnswerKind::WrongEcho:
        fault.kind = FaultKind::WrongEcho;
        break;
    case AnswerKind::WrongEnd:
        fault.kind = FaultKind::WrongEnd;
        break;
    case AnswerKind::Garbage:
        fault.kind = FaultKind::Garbage;
        break;
    case AnswerKind::Refuse:
        fault.kind = FaultKind::Refuse;
        break;
    // Board's own answer is held back for these three, so with Raw the scripted bytes are all that
    // the host gets.
    case AnswerKind::Silence:
    case AnswerKind::Raw:
    case AnswerKind::Unplug:
        fault.kind = FaultKind::NoReply;
        break;
    case AnswerKind::Right:
    case AnswerKind::Flood:
        break;
    }
    fault.count = int(step.count);
    // Written for every frame, even with no fault, so that an earlier step for the same code does
    // not linger. It must come before Board::OnReceive, which answers by it.
    faults[code] = fault;
    upload_status = step.kind == AnswerKind::Refuse ? uint8_t(step.count) : 0;
    command_timing[code] = Timing{step.first_byte_ms, step.gap_ms};
    // The qualified name matters: a plain OnReceive would come back to this class and cut the
    // frame again.
    Board::OnReceive(converter, frame, size, now);

    const uint64_t at = now + step.first_byte_ms;
    if (step.kind == AnswerKind::Flood)
        converter.QueueRxFill(step.value, step.count, at);
    else if (step.kind == AnswerKind::Raw)
        converter.QueueRx(step.raw, at, step.gap_ms);
    else if (step.kind == AnswerKind::Unplug)
        converter.unplugged = true;
}

ConverterSetup ReadConverter(ScriptReader& setup, ScriptReader& steps) {
    ConverterSetup out;
    out.converter = std::make_shared<Converter>();
    Converter& c = *out.converter;
    // The XOR makes a script byte of 0 give a usual value, here 9, while every other value can
    // still be reached. The same is done below.
    c.type = setup.Byte() ^ 9u;

    const uint8_t call = setup.Byte() % 14;
    const uint8_t mode = setup.Byte();
    const uint8_t times = setup.Byte();
    Fault& f = out.fault;
    // The upper six bits, 0 to 63, are a status or a count, depending on the lower two. Mode 0x14
    // gives status 5.
    const uint8_t arg = mode >> 2;
    switch (mode & 3) {
    case 0:
        f.status = arg ? arg : 4; // FT_IO_ERROR
        break;
    case 1:
        f.raise = true;
        break;
    case 2:
        f.count = arg;
        break;
    case 3:
        f.status = 4;
        f.count = arg;
        break;
    }
    // The low half is the skip and the high half the times: 0x32 skips 2 and has 3 times. A high
    // half of 0 becomes -1.
    f.skip = times & 0x0F;
    f.times = (times >> 4) ? (times >> 4) : -1;
    // 0 sets no fault, 1 to 12 select calls 0 to 11, and 13 only marks the list fault, leaving its
    // settings in out.fault for the caller.
    if (call == 13)
        out.list_fault = true;
    else if (call > 0)
        c.SetFault(static_cast<Call>(call - 1), f);

    auto board = std::make_shared<ScriptedBoard>(steps);
    const uint8_t type = setup.Byte() ^ 88;
    // High byte first; each read in its own statement, so that they come in order.
    auto value = [&setup](uint16_t sound) {
        // For 0x011F, the bytes 00 00 give 0x011F and 01 00 give 0x001F.
        const uint8_t high = setup.Byte() ^ uint8_t(sound >> 8);
        const uint8_t low = setup.Byte() ^ uint8_t(sound & 0xFF);
        return uint16_t(high << 8 | low);
    };
    const uint16_t firmware = value(0x011F);
    const uint16_t fpga = value(0x0203);
    const uint8_t dim1 = setup.Byte() ^ 48;
    const uint8_t dim2 = setup.Byte() ^ 48;
    const uint8_t config0 = setup.Byte();
    const uint8_t config7 = setup.Byte() ^ 1;
    const uint16_t value0 = value(0x0100);
    const uint16_t value1 = value(0x0200);
    board->SetConfig({config0, 0, type, 0, 0, 0, 0, config7});
    board->SetMatrix(dim1, dim2);
    board->SetFirmware(firmware);
    board->SetFpga(fpga);
    board->values[1] = value0; // on the wire, value index + 1
    board->values[2] = value1;
    // The converter and the result share the board; this copy must come before the move below,
    // which empties the pointer.
    c.peer = board;
    out.board = std::move(board);
    return out;
}

} // namespace sim
