// GoogleTest fixture on the simulated board.
#pragma once

#include "tests/support/sim_rig.h"

#include <gtest/gtest.h>

class SimFixture : public ::testing::Test, public SimRig {};
