// Runs of several boards one after another: the station loop (--wait), and the one run
// of a board that it repeats (Init, "-> Boot", the hand-off command), which a single run
// with a hand-off command uses too.
#pragma once

#include "app/handoff.h"
#include "app/program.h"
#include "app/session.h"
#include "d2xx/backend.h"

#include <cstdint>
#include <string>
#include <vector>

namespace app {

// The rules of --wait, --count, --then-timeout and the command after "--", once the
// others are checked. Returns the usage error, or an empty text.
std::string CheckStationOptions(const Options& options);

// Whether the run is a station loop or has a hand-off command: RunStation runs it.
bool StationWanted(const Options& options);

// One board's run, and what came of it.
struct BoardRun {
    int code = kExitSetup;                 // as a single run's exit code, or kExitHandoff
    bool board = false;                    // a board answered the scan (a result to count)
    d2xx::PortInfo converter;              // the converter it was on, as the backend lists it
    std::vector<d2xx::PortInfo> looked_at; // the converters the scan opened or tried to
    HandoffBoard handed;                   // what the hand-off command was or would be told
    bool handoff_ran = false;
    platform::ProcessEnd handoff;
};

// Init, "-> Boot" with `boot`, the board closed, then the command when there is one and
// the board is in upload mode: the output of a single run, and the command's line.
BoardRun RunBoard(const Session& session, unsigned number);

// The run the options ask for: one board with its hand-off command, or the station loop.
// Returns the exit code.
int RunStation(const Session& session);

} // namespace app
