// Board and Wi-Fi scripts run through the driver on simulated boards and the virtual
// clock: what the fuzz targets run, and what the tests replay their seeds with.
#pragma once

#include "trace/trace.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// A script target's setup, once per process: the driver's named event gets a namespace
// of its own (`target` and the process id), so that it stays out of the way of other
// processes, and is held for the whole process, as a second program holding it would;
// each run's driver then only joins the event instead of making it anew.
void PrepareProcess(const char* target);

// What a run did.
struct Outcome {
    // The result of each driver operation, in order.
    std::vector<int32_t> results;
    // Every whole command frame the boards received, in order, board by board.
    std::vector<std::vector<uint8_t>> frames;
    // The driver's fields at the end: BoardType, MatrixDim1 and 2, and the OptionFlags
    // as bits.
    int32_t board_type = 0;
    int32_t matrix_dim1 = 0;
    int32_t matrix_dim2 = 0;
    uint8_t option_flags = 0;
    // Wi-Fi: the board had more to send than the connection took. How much a kernel
    // socket holds depends on how it was sent; the in-process one only comes close.
    bool connection_filled = false;
};

// A board script:
//
//   flags       1 byte: bits 0-1 converters - 1 (at most 3), bit 2 a trace sink listens
//   converters  sim::kConverterSetupBytes each (sim::ReadConverter)
//   operations  a count (modulo 17; 0 gives Init, Boot, Close), then 3 bytes each:
//               code (modulo 14), a, b, as BoardOp says
//   answers     the rest: one sim::AnswerStep per command any board receives
enum class BoardOp : uint8_t {
    Init,    // the window's Init: Find_Device(-1, -1), 200 ms, Open_Device, Read_Value(3)
             // and the converter's information
    Boot,    // Enter_Upload_Mode
    Close,   // Close_Device, when Opened or a is not 0
    Find,    // Find_Device(a - 1, b - 1)
    Open,    // Open_Device(a - 1)
    Acquire, // Measuring on, a % 16 + 1 passes of the acquisition loop, b ms apart
    Unplug,  // converter a pulled out
    Replug,  // converter a plugged in again
    Stop,    // Stop_Measure
    Value,   // Read_Value(a)
    Write,   // Write_Value(a, b * 257)
    Eeprom,  // Read_Eeprom(a, b)
    Flush,   // Flush_Input
    Pause,   // Sleep(a * 256 + b)
    Run,     // the acquisition thread runs for real, measuring when a is odd; with b odd
             // it is halted at once (after it has stored what was queued), else it runs
             // on beside the next operations until one halts it
    Line,    // Set_Line(a)
};
constexpr int kBoardOps = 16;
const char* BoardOpName(BoardOp op);

// Runs a board script. Stops the process with a message when the driver breaks one of
// its promises (a converter left open by the scan, a result no operation returns, a
// thread object left behind). Only Run makes a run depend on how threads are scheduled.
// `watch`, when given, sees every trace line as it is traced, and a line "== NAME a b"
// before each operation.
Outcome RunBoardScript(const uint8_t* data, size_t size, const TraceSink& watch = {});

// A Wi-Fi script: the driver's commands over one end of a connection, with a scripted
// board at the other. The connection stays in the process (fuzz/memory_socket.h) unless
// flags bit 3 asks for a kernel socket pair, or the caller chooses (WifiPair).
//
//   flags       1 byte: bit 2 a trace sink listens, bit 3 a kernel socket pair
//   board       sim::kConverterSetupBytes (sim::ReadConverter; the converter's own
//               bytes are not used)
//   operations  a count (modulo 17; 0 gives Config, Identify, Boot, Stop), then 3 bytes
//               each: code (modulo 13), a, b, as WifiOp says
//   answers     the rest: one sim::AnswerStep per command the board receives
enum class WifiOp : uint8_t {
    Config,   // Check_Config(a - 1, b - 1)
    Identify, // Identify_Board
    Boot,     // Enter_Upload_Mode
    Stop,     // Opened, BoardType a ^ 88, Stop_Measure
    Value,    // Read_Value(a)
    Write,    // Write_Value(a, b * 257)
    Eeprom,   // Read_Eeprom(a, b)
    Flush,    // Flush_Input
    Pause,    // Sleep(a * 256 + b); what the board sent meanwhile reaches the socket, where
              // it waits for the receive handler
    HangUp,   // the board's end closes (a bit 0; else it shuts its sending side only), at
              // once or (a bit 1) at the next pump, before it reads what came meanwhile
    Redial,   // a new connection replaces the old one
    Expect,   // ExpectedLength (a * 256 + b) * 2 - 65534, for the stops' waits
    Pump,     // the window's messages are handled once: the receive handler runs
};
constexpr int kWifiOps = 13;
const char* WifiOpName(WifiOp op);

// A socket error that left an operation, as the results show it.
constexpr int32_t kSocketErrorResult = -1000;

// Which connection a Wi-Fi script runs over.
enum class WifiPair {
    AsScripted, // flags bit 3
    Memory,     // in the process, whatever the script says
    Kernel,     // an AF_UNIX socket pair, whatever the script says
};

// Runs a Wi-Fi script, with the same promises checked as RunBoardScript, and InBuffer's
// bound.
Outcome RunWifiScript(const uint8_t* data, size_t size, const TraceSink& watch = {},
                      WifiPair pair = WifiPair::AsScripted);

// Frames in hex, separated by spaces: "0A0808FF 0D05FF".
std::string FramesHex(const std::vector<std::vector<uint8_t>>& frames);

// Where two outcomes differ, in a line; empty when they do not.
std::string OutcomeDifference(const Outcome& a, const Outcome& b);

} // namespace fuzz
