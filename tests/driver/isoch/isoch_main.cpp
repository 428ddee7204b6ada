// Runs the isochronous tests with every rule violation failing the test that caused it.

#include "checks/checker.h"

#include <gtest/gtest.h>

namespace {

void failRunningTest(const checks::Violation& violation)
{
    ADD_FAILURE() << "rule broken: " << violation.describe();
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    checks::setFailureHook(failRunningTest);
    return RUN_ALL_TESTS();
}
