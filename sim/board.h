// A simulated measuring board: answers the command frames the way a board of a
// chosen type would, on the platform clock.
#pragma once

#include "sim/converter.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace sim {

// Command codes on the wire. The simulator keeps its own copy of the driver's codes on
// purpose: it models the board, not the driver, and a wrong code in the driver must make
// the board refuse the frame rather than agree with it (sim/ does not use driver/).
constexpr uint8_t kCmdEepromRead = 0x0A;
constexpr uint8_t kCmdValueWrite = 0x0C;
constexpr uint8_t kCmdValueRead = 0x0D;
constexpr uint8_t kCmdStop = 0x0E;
constexpr uint8_t kCmdStop88 = 0x15;
constexpr uint8_t kCmdUpload = 0x18;

// Value numbers on the wire (the driver's index + 1).
constexpr uint8_t kValueFirmware = 4;
constexpr uint8_t kValueFpga = 5;

enum class FaultKind {
    None,
    NoReply,   // nothing comes back
    Short,     // only the first `count` bytes of the reply
    WrongEcho, // first byte is not the command code
    WrongEnd,  // last byte is 0x00 instead of 0xFF
    Extra,     // `count` bytes of 0xEE after the reply
    Garbage,   // `count` bytes of 0x47 before the reply
    Refuse,    // upload mode answered with a non-zero status
};

struct Timing {
    uint32_t first_byte_ms = 1; // from the end of the request to the first reply byte
    uint32_t gap_ms = 0;        // between two reply bytes
};

struct CommandFault {
    FaultKind kind = FaultKind::None;
    int count = 0;
    int times = -1; // commands it hits; -1 for all
};

class Board : public Peer {
  public:
    Board();

    int board_type = 88;
    std::array<uint8_t, 256> eeprom{};
    std::map<uint8_t, uint16_t> values; // by number on the wire
    Timing timing;
    std::map<uint8_t, Timing> command_timing;             // per command code, overrides `timing`
    std::map<uint8_t, CommandFault> faults;               // per command code
    std::map<uint8_t, std::vector<uint8_t>> stop_replies; // answer to 0x0E and 0x15
    uint8_t upload_status = 0;
    bool in_upload_mode = false;

    // Every whole command frame received, in order.
    std::vector<std::vector<uint8_t>> frames;

    // Configuration block at EEPROM 8..15; byte 2 is the board type.
    void SetConfig(const std::array<uint8_t, 8>& block);
    // Matrix record: at 0 for type 88, else at 28.
    void SetMatrix(uint8_t dim1, uint8_t dim2);
    static uint8_t MatrixAddress(int board_type) { return board_type == 88 ? 0 : 28; }
    void SetFirmware(uint16_t v) { values[kValueFirmware] = v; }
    void SetFpga(uint16_t v) { values[kValueFpga] = v; }

    void OnReceive(Converter& converter, const uint8_t* data, size_t size, uint64_t now) override;

    // Length of the request that starts with `code`, or 0 for an unknown code.
    static size_t RequestLength(uint8_t code);

  protected:
    // Hands each whole request in what arrived, after what `pending` kept from before, to
    // `each(bytes, length)`; a byte that starts no request is skipped, and a request not
    // yet whole waits in `pending`. The bytes are looked at where they are unless part of
    // a request came before them.
    template <class Each>
    static void CutFrames(std::vector<uint8_t>& pending, const uint8_t* data, size_t size,
                          Each&& each) {
        if (!pending.empty()) {
            pending.insert(pending.end(), data, data + size);
            data = pending.data();
            size = pending.size();
        }
        size_t at = 0;
        while (at < size) {
            const size_t len = RequestLength(data[at]);
            if (len == 0) {
                ++at;
                continue;
            }
            if (size - at < len) break;
            each(data + at, len);
            at += len;
        }
        if (pending.empty())
            pending.assign(data + at, data + size);
        else
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(at));
    }

  private:
    void Answer(Converter& converter, const std::vector<uint8_t>& frame, uint64_t now);
    std::vector<uint8_t> pending_;
};

// A board of type 88 with the given versions and a 48 x 48 matrix, recadrage on.
std::shared_ptr<Board> MakeR62Board(uint16_t firmware = 0x011F, uint16_t fpga = 0x0203);

} // namespace sim
