// Scenario text chosen by the fuzzer: either it loads within the limits, or it is
// refused with one printable line that names the file.
#include "sim/scenario.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto converters = sim::ParseScenario(text, "fuzz.json");
        if (converters.size() > sim::kScenarioMaxConverters) __builtin_trap();
        for (const auto& c : converters)
            if (c->description.size() != 64 || c->serial.size() != 16) __builtin_trap();
    } catch (const sim::ScenarioError& e) {
        const std::string message = e.what();
        if (message.rfind("fuzz.json", 0) != 0) __builtin_trap();
        for (unsigned char c : message)
            if (c < 0x20 || c == 0x7F) __builtin_trap();
    }
    return 0;
}
