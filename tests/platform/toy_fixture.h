// A machine with the toy driver loaded and one test device plugged in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/machine.h"
#include "loop_target.h"
#include "toy_driver.h"

namespace testing_support {

host::MachineOptions toyOptions(fw::Mode mode = fw::Mode::Deterministic);

class ToyMachine : public ::testing::Test {
protected:
    void SetUp() override { start(toyOptions()); }
    void start(host::MachineOptions options);
    // Opens the toy device's interface with `name` after the interface path.
    host::Handle openToy(const std::string& name = "\\pipe");
    LoopTarget& target();

    std::unique_ptr<host::Machine> machine;
    std::shared_ptr<TestLowerDevice> lower;
    host::PlugResult plugged;
};

}  // namespace testing_support
