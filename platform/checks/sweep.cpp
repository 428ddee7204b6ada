/*
 * Explores failure paths breadth first over a work list that grows while it is walked. A run
 * without faults seeds the list; each later run fails one listed point behind its recorded prefix,
 * and the sites it returns may append further points. Shorter prefixes therefore run before longer
 * ones.
 */
#include "checks/sweep.h"

#include <algorithm>
#include <set>

namespace checks {

namespace {
bool inCategories(const std::string& site, unsigned categories)
{
    for (auto c :
         {FaultCategory::Allocation, FaultCategory::ObjectCreation, FaultCategory::Send, FaultCategory::UsbCall}) {
        if ((categories & static_cast<unsigned>(c)) && site.rfind(std::string(toString(c)) + ":", 0) == 0) {
            return true;
        }
    }
    return false;
}
}  // namespace

std::vector<SweepRun> sweepFaults(const std::function<std::vector<std::string>(const FaultPlan&)>& scenario,
                                  unsigned categories, std::size_t maxRuns, std::size_t maxDepth)
{
    struct Point {
        std::vector<std::string> after;
        std::string site;
    };
    std::vector<Point> work;
    std::set<std::string> known;
    auto learn = [&](const std::vector<std::string>& sites, const std::vector<std::string>& failed) {
        // With maxDepth 3, a run that failed three sites adds no points, so `after` holds two at
        // most.
        if (failed.size() >= maxDepth) {
            return;
        }
        for (const auto& s : sites) {
            // The category test comes first, so filtered sites never enter `known`.
            if (inCategories(s, categories) && known.insert(s).second) {
                work.push_back(Point{failed, s});
            }
        }
    };
    learn(scenario(FaultPlan::none()), {});
    std::vector<SweepRun> runs;
    for (std::size_t i = 0; i < work.size() && runs.size() < maxRuns; ++i) {
        // A copy, because learn() may grow `work` and move its elements.
        const Point point = work[i];
        std::vector<std::string> failed = point.after;
        failed.push_back(point.site);
        auto sites = scenario(FaultPlan::atSites(failed));
        const bool reached = std::find(sites.begin(), sites.end(), point.site) != sites.end();
        runs.push_back(SweepRun{point.site, point.after, reached});
        if (reached) {
            learn(sites, failed);
        }
    }
    return runs;
}

}  // namespace checks
