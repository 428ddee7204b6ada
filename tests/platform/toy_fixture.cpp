/*
 * Links the toy driver to the test machine. A C-linkage function gives the driver its loop target,
 * while the fixture builds a machine, plugs in a lower device and opens the driver's interface.
 * `start` has to run before `openToy` or `target`, which both use the machine it creates.
 */
#include "toy_fixture.h"

extern "C" WDFIOTARGET ToyCreateLoopTarget(WDFDEVICE device)
{
    return testing_support::createLoopTarget(device);
}

namespace testing_support {

host::MachineOptions toyOptions(fw::Mode mode)
{
    host::MachineOptions options;
    options.mode = mode;
    options.driverEntry = ToyDriverEntry;
    options.maximumTransferSize = 4096;
    return options;
}

void ToyMachine::start(host::MachineOptions options, ULONG idleTimeoutMs)
{
    ToyReset();
    // Set before the plug, because prepare hardware decides on the S0 idle settings from it.
    Toy.IdleTimeoutMs = idleTimeoutMs;
    machine = std::make_unique<host::Machine>(std::move(options));
    lower = std::make_shared<TestLowerDevice>();
    plugged = machine->plug(lower);
}

host::Handle ToyMachine::openToy(const std::string& name)
{
    auto paths = machine->interfacePaths(GUID_DEVINTERFACE_TOY);
    EXPECT_EQ(paths.size(), 1u);
    // EXPECT_EQ does not end the function, so an empty list has to return here before `paths[0]`
    // is read.
    if (paths.empty()) {
        return 0;
    }
    auto opened = machine->open(paths[0] + name);
    EXPECT_TRUE(opened.ok()) << std::hex << opened.status;
    return opened.handle;
}

LoopTarget& ToyMachine::target()
{
    fw::Kernel::Scope scope(machine->kernel());
    return *loopTargetOf(Toy.Target);
}

}  // namespace testing_support
