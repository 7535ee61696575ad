// Scenario files: which converters the simulator presents, and the board behind each.
#pragma once

#include "sim/converter.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// A malformed, oversized or out-of-range scenario, or a file that cannot be read. The
// message names the file, the place in it and what is wrong, on one line.
class ScenarioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a scenario may hold. Reading stops at the first limit passed, so memory and time
// stay bounded whatever a file holds.
constexpr size_t kScenarioMaxBytes = size_t{16} << 20; // 16 MiB
constexpr size_t kScenarioMaxConverters = 127;         // devices on one USB bus
constexpr size_t kScenarioMaxArray = 65536;            // a stop reply filling the input buffer
constexpr size_t kScenarioMaxKeys = 256;               // every EEPROM address or value number
constexpr size_t kScenarioMaxDepth = 10;               // objects and arrays inside each other
constexpr size_t kScenarioMaxValues = 262144;          // values in the whole file

using Converters = std::vector<std::shared_ptr<Converter>>;

// One R62 board of type 88 on an FT-X converter (type 9, id 0x04036015): firmware 1.31,
// FPGA 2.3, a 48 x 48 matrix, configuration byte 7 set to 1.
Converters DefaultScenario();
// Parses scenario text; `name` is used in error messages. Throws ScenarioError only.
Converters ParseScenario(const std::string& text, const std::string& name);
// The same without throwing for text it refuses: false, with the message ParseScenario
// would throw in `error`. Only running out of memory may still throw.
bool ParseScenario(const std::string& text, const std::string& name, Converters& out,
                   std::string& error);
// Reads a regular file without blocking on it, then parses it. Throws ScenarioError only.
Converters LoadScenarioFile(const std::string& path);

} // namespace sim
