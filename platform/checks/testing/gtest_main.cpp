// Test main for everything that runs on the substitute: a broken rule fails
// the running test (instead of aborting the process) with the rule, object
// and call in the failure message.
#include <gtest/gtest.h>

#include "checks/checker.h"

#include <cstdio>

namespace {
void failRunningTest(const checks::Violation& v)
{
    ADD_FAILURE() << "rule violation: " << v.describe();
}

// A failed test names the seeds of its machines: rerun it with the same seed
// (and, in threaded mode, the same workers and skew) to see it again.
class SeedsOnFailure : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { checks::clearNotedMachines(); }
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        if (!info.result()->Failed()) {
            return;
        }
        auto machines = checks::notedMachines();
        std::printf("%s.%s ran %zu machine(s):\n", info.test_suite_name(), info.name(), machines.size());
        std::size_t first = machines.size() > 8 ? machines.size() - 8 : 0;
        if (first > 0) {
            std::printf("  ... (%zu earlier)\n", first);
        }
        for (std::size_t i = first; i < machines.size(); ++i) {
            std::printf("  %s\n", machines[i].c_str());
        }
    }
};
}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    checks::setFailureHook(&failRunningTest);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SeedsOnFailure);
    return RUN_ALL_TESTS();
}
