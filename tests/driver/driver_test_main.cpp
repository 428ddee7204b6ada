// Test entry for the driver tests: a rule the driver breaks fails the test
// that is running, naming the rule, the object and the call.

#include <gtest/gtest.h>

#include "checks/checker.h"

namespace {

void failRunningTest(const checks::Violation& violation)
{
    ADD_FAILURE() << "rule broken: " << violation.describe();
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    checks::setFailureHook(failRunningTest);
    return RUN_ALL_TESTS();
}
