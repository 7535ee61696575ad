// Scenario text chosen by the fuzzer: either it loads within the limits, or it is
// refused with one printable line that names the file. The parser's form that does not
// throw: the tests hold the throwing one to the same messages.
#include "sim/scenario.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::Converters converters;
    std::string error;
    if (sim::ParseScenario(text, "fuzz.json", converters, error)) {
        if (converters.size() > sim::kScenarioMaxConverters) __builtin_trap();
        for (const auto& c : converters)
            if (c->description.size() != 64 || c->serial.size() != 16) __builtin_trap();
    } else {
        if (error.rfind("fuzz.json", 0) != 0) __builtin_trap();
        for (unsigned char c : error)
            if (c < 0x20 || c == 0x7F) __builtin_trap();
    }
    return 0;
}
