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
    // A non-zero idle timeout makes the toy assign S0 idle settings at prepare hardware.
    void start(host::MachineOptions options, ULONG idleTimeoutMs = 0);
    // Opens the toy device's interface with `name` after the interface path.
    host::Handle openToy(const std::string& name = "\\pipe");
    LoopTarget& target();

    std::unique_ptr<host::Machine> machine;
    std::shared_ptr<TestLowerDevice> lower;
    host::PlugResult plugged;
};

// The toy with S0 idle settings (10 s).
class IdleToyMachine : public ToyMachine {
protected:
    void SetUp() override { start(toyOptions(), 10000); }
};

}  // namespace testing_support
