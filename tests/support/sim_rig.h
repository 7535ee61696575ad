// What a test on the simulated board needs: virtual clock, recorded trace and boxes,
// a fresh link state and a sim backend.
#pragma once

#include "link/d2xx_unit.h"
#include "platform/clock.h"
#include "platform/ui.h"
#include "sim/sim_backend.h"
#include "trace/trace.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct SimRig {
    // `pump_first` runs at each message pump before `on_pump`, for a toolkit's own events.
    explicit SimRig(std::function<void()> pump_first = {})
        : hooks_(platform::UiHooks{
              [this, pump_first = std::move(pump_first)] {
                  ++pumps;
                  if (pump_first) pump_first();
                  if (on_pump) on_pump();
              },
              [this](const std::string& text) { messages.push_back(text); },
              [this](const std::string& text) { errors.push_back(text); },
              [this] { return separator; },
              {},
              {},
          }) {
        ResetLinkState();
        sim = sim::UseSimBackend();
    }
    ~SimRig() {
        d2xx::SetBackend(nullptr);
        ResetLinkState();
    }
    SimRig(const SimRig&) = delete;
    SimRig& operator=(const SimRig&) = delete;

    // Adds a converter of the given type and returns it.
    std::shared_ptr<sim::Converter> AddConverter(uint32_t type = 9) {
        auto c = sim->Add();
        c->type = type;
        return c;
    }

    platform::ScopedVirtualClock clock;
    ScopedTraceRecorder trace;
    std::vector<std::string> messages;
    std::vector<std::string> errors;
    char separator = '.';
    int pumps = 0;
    // Runs at each message pump, as input arriving during a driver wait would.
    std::function<void()> on_pump;
    std::shared_ptr<sim::SimBackend> sim;

  private:
    platform::ScopedUiHooks hooks_;
};
