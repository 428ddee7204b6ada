// Systematic fault injection: run a scenario once to learn its call sites,
// then once more for each site with exactly that site failing, so that every
// failure path the scenario can reach is run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "checks/faults.h"

namespace checks {

struct SweepRun {
    std::string site;     // the call site that was made to fail
    bool injected;        // whether the run reached it (and failed it)
};

// `scenario` builds its own machine with the plan it is given, runs, and
// returns the call sites its machine saw (FaultInjector::sites()). Sites are
// filtered by `categories`; new sites found on failure paths are swept too,
// up to `maxRuns` runs.
std::vector<SweepRun> sweepFaults(const std::function<std::vector<std::string>(const FaultPlan&)>& scenario,
                                  unsigned categories = AllFaultCategories, std::size_t maxRuns = 500);

}  // namespace checks
