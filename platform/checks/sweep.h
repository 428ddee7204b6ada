// Systematic fault injection: run a scenario once to learn its call sites,
// then once more for each site with that site failing, so that every
// failure path the scenario can reach is run. A site first seen on a failure
// path is swept with the failures that led to it, so that the paths reached
// only after an earlier failure are run too.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "checks/faults.h"

namespace checks {

struct SweepRun {
    std::string site;                // the call site that was made to fail
    std::vector<std::string> after;  // the sites failed before it in the same run to reach it
    bool injected;                   // whether the run reached it (and failed it)
};

// `scenario` builds its own machine with the plan it is given, runs, and
// returns the call sites its machine saw while the plan was in force
// (FaultInjector::sites(), sitesSincePlan(), or pointsSincePlan() to fail later calls of a
// site too). Sites are filtered by
// `categories`; new sites found on failure paths are swept too, behind at most
// `maxDepth` - 1 earlier failures, up to `maxRuns` runs.
std::vector<SweepRun> sweepFaults(const std::function<std::vector<std::string>(const FaultPlan&)>& scenario,
                                  unsigned categories = AllFaultCategories, std::size_t maxRuns = 500,
                                  std::size_t maxDepth = 3);

}  // namespace checks
