// Test main for everything that runs on the substitute: a broken rule fails
// the running test (instead of aborting the process) with the rule, object
// and call in the failure message.
#include <gtest/gtest.h>

#include "checks/checker.h"

namespace {
void failRunningTest(const checks::Violation& v)
{
    ADD_FAILURE() << "rule violation: " << v.describe();
}
}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    checks::setFailureHook(&failRunningTest);
    return RUN_ALL_TESTS();
}
