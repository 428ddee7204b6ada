// Test entry: a rule broken anywhere fails the test that is running.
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
