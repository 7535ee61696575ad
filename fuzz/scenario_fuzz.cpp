// Scenario text chosen by the fuzzer: either it loads or it is refused with a message.
#include "sim/scenario.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto converters = sim::ParseScenario(text, "fuzz.json");
        for (const auto& c : converters)
            if (c->description.size() != 64 || c->serial.size() != 16) __builtin_trap();
    } catch (const sim::ScenarioError& e) {
        if (std::string(e.what()).rfind("fuzz.json", 0) != 0) __builtin_trap();
    }
    return 0;
}
