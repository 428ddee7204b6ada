// Power references (WdfDeviceStopIdle / WdfDeviceResumeIdle) on the toy with
// S0 idle settings (10 s): what they do to the idle timer, and the checker's
// verdicts on their misuse.
#include <wdf.h>

#include "toy_fixture.h"

#include "framework/device.h"

namespace {

using PowerReferences = testing_support::IdleToyMachine;

constexpr std::uint64_t kIdleTimeoutUs = 10'000'000;

// Runs `fn` as kernel code of the test's machine, on the test's thread (PASSIVE_LEVEL).
template <class F>
auto asKernel(host::Machine& machine, F fn)
{
    fw::Kernel::Scope scope(machine.kernel());
    return fn();
}

struct StopIdleCase {
    const char* name;
    bool idleFirst;  // the device has gone idle before the call
    BOOLEAN waitForD0;
    NTSTATUS status;
    bool inD0OnReturn;
};

TEST_F(PowerReferences, StopIdleBringsTheDeviceToD0AndKeepsItThereUntilResumeIdle)
{
    const StopIdleCase cases[] = {
        {"in D0, waiting", false, TRUE, STATUS_SUCCESS, true},
        {"in D0, not waiting", false, FALSE, STATUS_SUCCESS, true},
        {"idle, waiting", true, TRUE, STATUS_SUCCESS, true},
        {"idle, not waiting", true, FALSE, STATUS_PENDING, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine.reset();
        start(testing_support::toyOptions(), 10000);
        auto device = machine->device(plugged.id);
        if (c.idleFirst) {
            machine->runFor(kIdleTimeoutUs + 1000);
            ASSERT_TRUE(device->idle);
        }
        lower->powerLog.clear();
        EXPECT_EQ(asKernel(*machine, [&] { return WdfDeviceStopIdle(device->deviceHandle(), c.waitForD0); }), c.status);
        EXPECT_EQ(device->powered, c.inD0OnReturn);
        machine->settle();
        EXPECT_TRUE(device->powered);
        EXPECT_FALSE(device->idle);
        EXPECT_EQ(device->idleExits, c.idleFirst ? 1u : 0u);
        EXPECT_EQ(lower->powerLog.size(), c.idleFirst ? 1u : 0u);

        // The reference holds the device in D0 far past its idle timeout.
        machine->runFor(3 * kIdleTimeoutUs);
        EXPECT_FALSE(device->idle);

        // Dropping it starts the timeout again, from then.
        asKernel(*machine, [&] { WdfDeviceResumeIdle(device->deviceHandle()); });
        machine->runFor(kIdleTimeoutUs - 100'000);
        EXPECT_FALSE(device->idle);
        machine->runFor(200'000);
        EXPECT_TRUE(device->idle);
    }
}

TEST_F(PowerReferences, TheDeviceIdlesOnlyOnceEveryReferenceIsDropped)
{
    auto device = machine->device(plugged.id);
    WDFDEVICE h = device->deviceHandle();
    ASSERT_EQ(asKernel(*machine, [&] { return WdfDeviceStopIdle(h, TRUE); }), STATUS_SUCCESS);
    ASSERT_EQ(asKernel(*machine, [&] { return WdfDeviceStopIdle(h, FALSE); }), STATUS_SUCCESS);
    asKernel(*machine, [&] { WdfDeviceResumeIdle(h); });
    machine->runFor(2 * kIdleTimeoutUs);
    EXPECT_FALSE(device->idle) << "one reference is still held";
    asKernel(*machine, [&] { WdfDeviceResumeIdle(h); });
    machine->runFor(kIdleTimeoutUs + 1000);
    EXPECT_TRUE(device->idle);
}

TEST_F(PowerReferences, ResumeIdleWithoutAMatchingStopIdleIsReported)
{
    auto device = machine->device(plugged.id);
    fw::Kernel::Scope scope(machine->kernel());  // no host call below
    {
        auto expected = machine->checker().expect(checks::rule::ResumeIdleUnmatched);
        WdfDeviceResumeIdle(device->deviceHandle());
        EXPECT_EQ(expected.seen().size(), 1u);
    }
    ASSERT_EQ(WdfDeviceStopIdle(device->deviceHandle(), TRUE), STATUS_SUCCESS);
    WdfDeviceResumeIdle(device->deviceHandle());
    {
        auto expected = machine->checker().expect(checks::rule::ResumeIdleUnmatched);
        WdfDeviceResumeIdle(device->deviceHandle());
        EXPECT_EQ(expected.seen().size(), 1u);
    }
    EXPECT_EQ(device->powerReferences, 0u);
}

TEST_F(PowerReferences, WaitingForD0AbovePassiveLevelIsRefusedNotWaitingIsAllowedAtDispatch)
{
    auto device = machine->device(plugged.id);
    machine->runFor(kIdleTimeoutUs + 1000);
    ASSERT_TRUE(device->idle);
    fw::Kernel::Scope scope(machine->kernel());  // no host call below
    {
        fw::IrqlScope dispatch(DISPATCH_LEVEL);
        auto expected = machine->checker().expect(checks::rule::Irql);
        EXPECT_EQ(WdfDeviceStopIdle(device->deviceHandle(), TRUE), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(device->powerReferences, 0u);
        EXPECT_TRUE(device->idle);
    }
    {
        fw::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_EQ(WdfDeviceStopIdle(device->deviceHandle(), FALSE), STATUS_PENDING);
        WdfDeviceResumeIdle(device->deviceHandle());
    }
    EXPECT_EQ(device->powerReferences, 0u);
}

// On the framework's power path a wait for D0 deadlocks a real machine: in D0 entry the device
// is not in D0 yet, and a power-managed queue's callback runs while the framework may be
// powering the device down and waiting for that callback to return.
TEST_F(PowerReferences, WaitingForD0OnThePowerPathIsReported)
{
    struct Case {
        const char* name;
        const char* callback;
        bool fromD0Entry;  // else from a power-managed queue's device control callback
    };
    const Case cases[] = {
        {"a power-managed queue", "EvtIoDeviceControl", false},
        {"D0 entry on leaving idle", "EvtDeviceD0Entry", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine.reset();
        start(testing_support::toyOptions(), 10000);
        auto h = openToy();
        auto device = machine->device(plugged.id);
        auto expected = machine->checker().expect(checks::rule::StopIdleOnPowerPath);
        if (c.fromD0Entry) {
            machine->runFor(kIdleTimeoutUs + 1000);
            ASSERT_TRUE(device->idle);
            Toy.StopIdleInD0Entry = TRUE;
            EXPECT_EQ(machine->read(h, 4).status, STATUS_SUCCESS);
            EXPECT_EQ(Toy.D0EntryStopIdleStatus, STATUS_INVALID_DEVICE_STATE);
        } else {
            EXPECT_EQ(machine->deviceIoControl(h, TOY_IOCTL_STOP_IDLE_WAIT, {}, 0).status, STATUS_INVALID_DEVICE_STATE);
        }
        ASSERT_EQ(expected.seen().size(), 1u);
        EXPECT_NE(expected.seen()[0].detail.find(c.callback), std::string::npos) << expected.seen()[0].detail;
        EXPECT_EQ(device->powerReferences, 0u);
    }
}

// A wake that comes while the idle power-down still runs (a request from
// another thread, here from inside the D0 exit itself) waits for that D0 exit
// to return: D0 entry never runs beside it, and the device comes back after.
fw::Device* deviceWokenDuringD0Exit = nullptr;

void WakeDuringD0Exit()
{
    deviceWokenDuringD0Exit->leaveIdle();
}

TEST_F(PowerReferences, AWakeDuringTheIdlePowerDownWaitsForItsD0Exit)
{
    start(testing_support::toyOptions(), 10000);
    auto device = machine->device(plugged.id);
    const ULONG entriesBefore = Toy.D0Entries;
    deviceWokenDuringD0Exit = device.get();
    Toy.D0ExitHook = WakeDuringD0Exit;

    machine->runFor(kIdleTimeoutUs + 1000);
    Toy.D0ExitHook = nullptr;

    EXPECT_EQ(Toy.D0EntriesDuringD0Exit, 0u);
    EXPECT_EQ(Toy.D0Entries, entriesBefore + 1);
    EXPECT_EQ(device->idleEntries, 1u);
    EXPECT_EQ(device->idleExits, 1u);
    EXPECT_TRUE(device->powered);
    EXPECT_FALSE(device->idle);
}

}  // namespace
