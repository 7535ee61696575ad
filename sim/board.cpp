/*
 * Answers command frames as a simulated board would. Received bytes are cut into whole requests,
 * and each request is answered from the EEPROM array, the value table or the stored stop replies.
 * The reply then passes through the fault scripted for that command and is queued on the converter
 * with the command's delays. Bytes of an unfinished request wait in pending_ for the next call.
 * SetConfig has to run before SetMatrix, because the board type decides where the matrix record
 * goes.
 */
#include "sim/board.h"

#include <algorithm>
#include <utility>

namespace sim {

Board::Board() {
    stop_replies[kCmdStop] = {kCmdStop, 0x00, 0xFF};
    stop_replies[kCmdStop88] = {kCmdStop88, 0x00, 0xFF};
}

void Board::SetConfig(const std::array<uint8_t, 8>& block) {
    std::copy(block.begin(), block.end(), eeprom.begin() + 8);
    board_type = block[2];
}

void Board::SetMatrix(uint8_t dim1, uint8_t dim2) {
    uint8_t at = MatrixAddress(board_type);
    eeprom[at] = dim1;
    eeprom[at + 1] = dim2;
}

// The length counts the code byte too, so Answer can read up to frame[3] of a value write without
// a size check. Zero makes CutFrames skip one byte and try the next.
size_t Board::RequestLength(uint8_t code) {
    switch (code) {
    case kCmdEepromRead:
        return 4;
    case kCmdValueWrite:
        return 5;
    case kCmdValueRead:
        return 3;
    case kCmdStop:
        return 11;
    case kCmdStop88:
        return 2;
    case kCmdUpload:
        return 2;
    default:
        return 0;
    }
}

void Board::OnReceive(Converter& converter, const uint8_t* data, size_t size, uint64_t now) {
    CutFrames(pending_, data, size, [&](const uint8_t* bytes, size_t len) {
        std::vector<uint8_t> frame(bytes, bytes + len);
        Answer(converter, frame, now);
        frames.push_back(std::move(frame));
    });
}

void Board::Answer(Converter& converter, const std::vector<uint8_t>& frame, uint64_t now) {
    const uint8_t code = frame[0];
    CommandFault fault;
    if (auto it = faults.find(code); it != faults.end() && it->second.times != 0) {
        // Copied before the count goes down, so the last hit still acts; a negative times never
        // runs out.
        fault = it->second;
        if (it->second.times > 0) --it->second.times;
    }

    std::vector<uint8_t> reply;
    switch (code) {
    case kCmdEepromRead: {
        uint8_t address = frame[1];
        uint8_t count = frame[2];
        reply.reserve(size_t(count) + 2);
        reply.push_back(code);
        // The address wraps within 256 bytes: address 250 with count 10 reads 250 to 255, then 0
        // to 3.
        for (int i = 0; i < count; ++i) reply.push_back(eeprom[static_cast<uint8_t>(address + i)]);
        reply.push_back(0xFF);
        break;
    }
    case kCmdValueRead: {
        const auto it = values.find(frame[1]);
        const uint16_t v = it != values.end() ? it->second : 0;
        reply = {code, uint8_t(v >> 8), uint8_t(v & 0xFF), 0xFF};
        break;
    }
    case kCmdValueWrite:
        values[frame[1]] = uint16_t(frame[2] << 8 | frame[3]);
        reply = {code, frame[1], 0xFF};
        break;
    case kCmdStop:
    case kCmdStop88:
        if (auto it = stop_replies.find(code); it != stop_replies.end()) reply = it->second;
        break;
    case kCmdUpload: {
        // Refuse acts here and not in the switch below, because it must also keep the board out of
        // upload mode; a zero upload_status becomes 1.
        uint8_t status = fault.kind == FaultKind::Refuse
                             ? uint8_t(upload_status ? upload_status : 1)
                             : upload_status;
        in_upload_mode = status == 0;
        reply = {code, status, 0x00, 0xFF};
        break;
    }
    }

    switch (fault.kind) {
    case FaultKind::NoReply:
        reply.clear();
        break;
    case FaultKind::Short:
        reply.resize(std::min<size_t>(reply.size(), size_t(std::max(fault.count, 0))));
        break;
    case FaultKind::WrongEcho:
        if (!reply.empty()) reply[0] = uint8_t(code + 1);
        break;
    case FaultKind::WrongEnd:
        if (!reply.empty()) reply.back() = 0x00;
        break;
    case FaultKind::Extra:
        reply.insert(reply.end(), size_t(std::max(fault.count, 0)), 0xEE);
        break;
    case FaultKind::Garbage:
        reply.insert(reply.begin(), size_t(std::max(fault.count, 0)), 0x47);
        break;
    case FaultKind::None:
    case FaultKind::Refuse:
        break;
    }

    // A command's own timing replaces both delays. An emptied reply queues nothing.
    const auto it = command_timing.find(code);
    const Timing& t = it != command_timing.end() ? it->second : timing;
    converter.QueueRx(std::move(reply), now + t.first_byte_ms, t.gap_ms);
}

std::shared_ptr<Board> MakeR62Board(uint16_t firmware, uint16_t fpga) {
    auto b = std::make_shared<Board>();
    b->SetConfig({0, 0, 88, 0, 0, 0, 0, 1});
    b->SetMatrix(48, 48);
    b->SetFirmware(firmware);
    b->SetFpga(fpga);
    return b;
}

} // namespace sim
