// An operation script over the standard instrument: the input is a list of
// one-byte operations with their arguments (open, read, write, records, run,
// wait, and, where the target allows them, cancel, close, device and pipe
// resets, restart, suspend and unplug), run against one machine. Every
// operation is tracked, so that the rig's final checks see all of them end.
#pragma once

#include "rig.h"

namespace fuzzrig {

struct ScriptLimits {
    bool lifecycle = false;  // cancel, close, resets, restart, suspend, unplug
    int operations = 40;
};

// Runs the script the input holds and finishes the rig.
void runScript(Input& input, const ScriptLimits& limits);

}  // namespace fuzzrig
