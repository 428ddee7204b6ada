#include "checks/sweep.h"

#include <set>

namespace checks {

namespace {
bool inCategories(const std::string& site, unsigned categories)
{
    for (auto c : {FaultCategory::Allocation, FaultCategory::ObjectCreation, FaultCategory::Send, FaultCategory::UsbCall}) {
        if ((categories & static_cast<unsigned>(c)) && site.rfind(std::string(toString(c)) + ":", 0) == 0) {
            return true;
        }
    }
    return false;
}
}  // namespace

std::vector<SweepRun> sweepFaults(const std::function<std::vector<std::string>(const FaultPlan&)>& scenario,
                                  unsigned categories, std::size_t maxRuns)
{
    std::vector<std::string> work;
    std::set<std::string> known;
    auto learn = [&](const std::vector<std::string>& sites) {
        for (const auto& s : sites) {
            if (inCategories(s, categories) && known.insert(s).second) {
                work.push_back(s);
            }
        }
    };
    learn(scenario(FaultPlan::none()));
    std::vector<SweepRun> runs;
    for (std::size_t i = 0; i < work.size() && runs.size() < maxRuns; ++i) {
        FaultPlan plan = FaultPlan::atSite(work[i]);
        auto sites = scenario(plan);
        bool reached = false;
        for (const auto& s : sites) {
            reached = reached || s == work[i];
        }
        runs.push_back(SweepRun{work[i], reached});
        learn(sites);
    }
    return runs;
}

}  // namespace checks
