// What the open converter reports about itself, read in one go.
#pragma once

#include <cstdint>
#include <string>

namespace app {

struct ConverterInfo {
    uint32_t info_status = 0; // of the device-information query; the rest is set when 0
    uint32_t type = 0;
    uint32_t id = 0;         // vendor id in the high 16 bits, product id in the low
    std::string description; // UTF-8, from the bytes up to the first zero, at most 64
    std::string serial;      // likewise, at most 16
};

// Fills the link layer's description and serial buffers with zeros and asks the open
// converter for its device information.
ConverterInfo ReadConverterInfo();

// The driver's version word; returns the query's status.
uint32_t ReadDriverVersion(uint32_t& version);

} // namespace app
