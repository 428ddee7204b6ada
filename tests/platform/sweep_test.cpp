// The fault sweep on a scenario made of call sites alone: a site that is only
// called once an earlier site failed is swept behind that failure, and the
// injector fails the first call of every site a plan names.

#include <gtest/gtest.h>

#include <algorithm>

#include "checks/faults.h"
#include "checks/sweep.h"

namespace {

using checks::FaultCategory;
using checks::FaultInjector;

int sitesOf[4];  // distinct addresses that stand for four call sites

std::string name(int i)
{
    return FaultInjector::siteName(FaultCategory::Allocation, "Alloc", &sitesOf[i]);
}

// Site 0 always; site 1 only when 0 failed; site 2 only when 1 failed too; site 3 when
// 2 failed. Returns what the injector saw.
std::vector<std::string> nested(const checks::FaultPlan& plan, std::vector<std::vector<std::string>>* plans)
{
    FaultInjector faults;
    faults.setPlan(plan);
    if (plans) {
        plans->push_back(plan.sites);
    }
    int depth = 0;
    while (depth < 4 && faults.shouldFail(FaultCategory::Allocation, "Alloc", &sitesOf[depth])) {
        depth++;
    }
    return faults.sitesSincePlan();
}

TEST(FaultSweep, SitesBehindAFailureAreSweptWithTheFailuresThatLeadThere)
{
    std::vector<std::vector<std::string>> plans;
    auto runs = checks::sweepFaults([&](const checks::FaultPlan& plan) { return nested(plan, &plans); });
    ASSERT_EQ(runs.size(), 3u);  // site 3 is behind three failures, one more than the default depth
    for (std::size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].site, name(int(i)));
        EXPECT_TRUE(runs[i].injected);
        EXPECT_EQ(runs[i].after.size(), i);
    }
    EXPECT_EQ(plans.back(), (std::vector<std::string>{name(0), name(1), name(2)}));

    auto deeper = checks::sweepFaults([](const checks::FaultPlan& plan) { return nested(plan, nullptr); },
                                      checks::AllFaultCategories, 500, 4);
    ASSERT_EQ(deeper.size(), 4u);
    EXPECT_TRUE(deeper.back().injected);
}

TEST(FaultSweep, APlanOfSeveralSitesFailsTheFirstCallOfEach)
{
    FaultInjector faults;
    faults.setPlan(checks::FaultPlan::atSites({name(0), name(2)}));
    EXPECT_TRUE(faults.shouldFail(FaultCategory::Allocation, "Alloc", &sitesOf[0]));
    EXPECT_FALSE(faults.shouldFail(FaultCategory::Allocation, "Alloc", &sitesOf[0]));
    EXPECT_FALSE(faults.shouldFail(FaultCategory::Allocation, "Alloc", &sitesOf[1]));
    EXPECT_TRUE(faults.shouldFail(FaultCategory::Allocation, "Alloc", &sitesOf[2]));
    EXPECT_FALSE(faults.shouldFail(FaultCategory::Allocation, "Alloc", &sitesOf[2]));
    EXPECT_EQ(faults.injected(), 2u);
    EXPECT_EQ(faults.sitesSincePlan().size(), 3u);

    // A new plan starts its own list of sites and its own first calls.
    faults.setPlan(checks::FaultPlan::atSite(name(2)));
    EXPECT_TRUE(faults.sitesSincePlan().empty());
    EXPECT_TRUE(faults.shouldFail(FaultCategory::Allocation, "Alloc", &sitesOf[2]));
    EXPECT_EQ(faults.sitesSincePlan(), std::vector<std::string>{name(2)});
    EXPECT_EQ(faults.sites().size(), 3u);
}

TEST(FaultSweep, LaterCallsOfASiteArePointsOfTheirOwn)
{
    FaultInjector faults;
    faults.setPlan(checks::FaultPlan::atSite(name(1) + "#3"));
    std::vector<bool> failed;
    for (int i = 0; i < 6; i++) {
        failed.push_back(faults.shouldFail(FaultCategory::Allocation, "Alloc", &sitesOf[1]));
    }
    EXPECT_EQ(failed, (std::vector<bool>{false, false, true, false, false, false}));
    EXPECT_TRUE(faults.shouldFail(FaultCategory::Allocation, "Alloc", &sitesOf[1]) == false);
    faults.shouldFail(FaultCategory::Allocation, "Alloc", &sitesOf[0]);
    // The first calls of a site, up to kPointsPerSite, in the order they came.
    std::vector<std::string> points{name(1), name(1) + "#2", name(1) + "#3", name(1) + "#4", name(0)};
    EXPECT_EQ(faults.pointsSincePlan(), points);
    EXPECT_EQ(faults.sitesSincePlan(), (std::vector<std::string>{name(1), name(0)}));

    // A sweep over points reaches the third call of a site called three times.
    auto runs = checks::sweepFaults([](const checks::FaultPlan& plan) {
        FaultInjector f;
        f.setPlan(plan);
        for (int i = 0; i < 3; i++) {
            f.shouldFail(FaultCategory::Send, "Send", &sitesOf[2]);
        }
        return f.pointsSincePlan();
    });
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2].site, FaultInjector::siteName(FaultCategory::Send, "Send", &sitesOf[2]) + "#3");
    EXPECT_TRUE(runs[2].injected);
}

TEST(FaultSweep, AnInjectorSeesItsSitesAsIfNoOtherHadComeBefore)
{
    // Site texts are made once for the process; what one machine's injector saw must not
    // show in the next one's sites, their order or its plan.
    static int fresh[3];
    auto at = [](int i) { return FaultInjector::siteName(FaultCategory::Send, "Send", &fresh[i]); };
    auto run = [&](FaultInjector& f, std::initializer_list<int> order) {
        std::vector<bool> failed;
        for (int i : order) {
            failed.push_back(f.shouldFail(FaultCategory::Send, "Send", &fresh[i]));
        }
        return failed;
    };
    FaultInjector first;
    first.setPlan(checks::FaultPlan::atSite(at(0)));
    EXPECT_EQ(run(first, {2, 0, 1}), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(first.sites(), (std::vector<std::string>{at(2), at(0), at(1)}));

    // The next one is planned at a site the first saw and this one has not yet.
    FaultInjector second;
    second.setPlan(checks::FaultPlan::atSites({at(1), at(2) + "#2"}));
    EXPECT_EQ(run(second, {1, 0, 1, 2, 2, 2}), (std::vector<bool>{true, false, false, false, true, false}));
    EXPECT_EQ(second.sites(), (std::vector<std::string>{at(1), at(0), at(2)}));
    EXPECT_EQ(second.sitesSincePlan(), second.sites());
    EXPECT_EQ(second.injected(), 2u);

    // The same text through another copy of the call's name is the same site.
    const std::string sameName = "Send";
    FaultInjector third;
    third.setPlan(checks::FaultPlan::atSite(at(0)));
    EXPECT_TRUE(third.shouldFail(FaultCategory::Send, sameName.c_str(), &fresh[0]));
    EXPECT_FALSE(third.shouldFail(FaultCategory::Send, "Send", &fresh[0]));
    EXPECT_EQ(third.sites(), std::vector<std::string>{at(0)});
}

}  // namespace
