// Common test set-up: virtual clock, recorded trace and boxes, a fresh link state
// and a sim backend.
#pragma once

#include "d2xx/sim_backend.h"
#include "link/d2xx_unit.h"
#include "platform/clock.h"
#include "platform/ui.h"
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class SimFixture : public ::testing::Test {
  protected:
    SimFixture()
        : hooks_(platform::UiHooks{
              [this] { ++pumps; },
              [this](const std::string& text) { messages.push_back(text); },
              [this](const std::string& text) { errors.push_back(text); },
              [this] { return separator; },
          }) {
        ResetLinkState();
        sim = d2xx::UseSimBackend();
    }
    ~SimFixture() override {
        d2xx::SetBackend(nullptr);
        ResetLinkState();
    }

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
    std::shared_ptr<d2xx::SimBackend> sim;

  private:
    platform::ScopedUiHooks hooks_;
};
