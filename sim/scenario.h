// Scenario files: which converters the simulator presents, and the board behind each.
#pragma once

#include "sim/converter.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// A malformed or out-of-range scenario. The message names the file, the place in it
// and what is wrong.
class ScenarioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using Converters = std::vector<std::shared_ptr<Converter>>;

// One R62 board of type 88 on an FT-X converter (type 9, id 0x04036015): firmware 1.31,
// FPGA 2.3, a 48 x 48 matrix, configuration byte 7 set to 1.
Converters DefaultScenario();
// Parses scenario text; `name` is used in error messages.
Converters ParseScenario(const std::string& text, const std::string& name);
Converters LoadScenarioFile(const std::string& path);

} // namespace sim
