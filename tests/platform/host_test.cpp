// The user-mode side: interface paths, open with the file name, pending
// operations, plug and play from the host's point of view.
#include "toy_fixture.h"

#include <atomic>
#include <functional>
#include <thread>

namespace {

using testing_support::ToyMachine;

TEST_F(ToyMachine, InterfacePathsNameTheDeviceAndItsInterfaceClass)
{
    ASSERT_TRUE(plugged.started());
    auto paths = machine->interfacePaths(GUID_DEVINTERFACE_TOY);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].rfind("\\\\?\\USB#VID_1209&PID_0001#", 0), 0u) << paths[0];
    EXPECT_NE(paths[0].find("{6B1C9A40-1D2E-4F3A-9B51-2C7E11A04299}"), std::string::npos) << paths[0];
    GUID other = GUID_DEVINTERFACE_TOY;
    other.Data1 ^= 1;
    EXPECT_TRUE(machine->interfacePaths(other).empty());
}

TEST_F(ToyMachine, TheFileNameIsWhatFollowsTheInterfacePath)
{
    struct Case {
        std::string suffix;
        std::u16string expected;
    };
    const Case cases[] = {{"\\129", u"\\129"}, {"\\pipe2x", u"\\pipe2x"}, {"", u""}};
    for (const auto& c : cases) {
        Toy.FileNameLength = 0xFFFF;
        auto h = openToy(c.suffix);
        EXPECT_NE(h, 0u);
        ASSERT_EQ(Toy.FileNameLength, c.expected.size() * 2) << c.suffix;
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(Toy.FileName), c.expected.size()), c.expected);
        machine->close(h);
    }
}

TEST_F(ToyMachine, OpeningAPathNoDeviceHasFails)
{
    for (std::string suffix : {"129", "x\\129"}) {
        auto r = machine->open(machine->interfacePaths(GUID_DEVINTERFACE_TOY).at(0) + suffix);
        EXPECT_FALSE(r.ok()) << suffix;
        EXPECT_EQ(r.status, STATUS_OBJECT_NAME_NOT_FOUND) << suffix;
    }

    auto r = machine->open("\\\\?\\USB#VID_0000&PID_0000#9#{00000000-0000-0000-0000-000000000000}\\1");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(r.win32Error, 2u);
}

TEST_F(ToyMachine, APendingOperationThatNothingCanFinishIsReportedPending)
{
    Toy.ReadMode = ToyReadHold;
    auto h = openToy();
    auto r = machine->read(h, 8);  // blocking, but nothing will complete it
    EXPECT_TRUE(r.pending);
    EXPECT_EQ(r.status, STATUS_PENDING);
    fw::Kernel::Scope scope(machine->kernel());
    WdfRequestCompleteWithInformation(Toy.Held, STATUS_SUCCESS, 8);
}

TEST_F(ToyMachine, DriverEntryRunsOncePerMachineAndEachDeviceIsItsOwn)
{
    auto second = machine->plug(std::make_shared<testing_support::TestLowerDevice>());
    EXPECT_TRUE(second.started());
    EXPECT_NE(second.id, plugged.id);
    EXPECT_EQ(Toy.AddCount, 2u);
    EXPECT_EQ(machine->interfacePaths(GUID_DEVINTERFACE_TOY).size(), 2u);
    machine->unplug(plugged.id);
    EXPECT_EQ(machine->interfacePaths(GUID_DEVINTERFACE_TOY).size(), 1u);
}

TEST_F(ToyMachine, TheRegistryValueIsReadFromTheParametersKey)
{
    EXPECT_EQ(Toy.RegistryStatus, STATUS_SUCCESS);
    EXPECT_EQ(Toy.MaximumTransferSize, 4096u);
}

TEST(HostPlug, AnAbsentRegistryValueFailsTheQuery)
{
    ToyReset();
    Toy.RequireRegistry = TRUE;
    auto options = testing_support::toyOptions();
    options.maximumTransferSize.reset();
    host::Machine machine(options);
    auto plugged = machine.plug(std::make_shared<testing_support::TestLowerDevice>());
    EXPECT_FALSE(plugged.started());
    EXPECT_EQ(plugged.status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(machine.interfacePaths(GUID_DEVINTERFACE_TOY).empty());
}

TEST(HostPlug, AFailedPrepareHardwareLeavesTheDeviceStopped)
{
    ToyReset();
    Toy.PrepareStatus = STATUS_DEVICE_DATA_ERROR;
    host::Machine machine(testing_support::toyOptions());
    auto plugged = machine.plug(std::make_shared<testing_support::TestLowerDevice>());
    EXPECT_FALSE(plugged.started());
    EXPECT_EQ(plugged.status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_TRUE(machine.interfacePaths(GUID_DEVINTERFACE_TOY).empty());
    EXPECT_TRUE(machine.devices().empty());
}

TEST_F(ToyMachine, TheDeviceRecordsWhatTheDriverConfigured)
{
    auto device = machine->device(plugged.id);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->init().ioType, WdfDeviceIoDirect);
    EXPECT_TRUE(device->init().hasFileObjectConfig);
    EXPECT_EQ(device->interfaces.size(), 1u);
    EXPECT_FALSE(device->idleSettings.has_value());
}

}  // namespace

namespace {

using testing_support::ToyMachine;

TEST_F(ToyMachine, CancellingOnePendingOperationLeavesTheOthersPending)
{
    Toy.ReadMode = ToyReadPendCancelable;
    auto h = openToy();
    std::vector<host::OperationId> ops;
    for (int i = 0; i < 3; ++i) {
        ops.push_back(machine->startRead(h, 8));
    }
    EXPECT_TRUE(machine->cancel(ops[1]));
    auto cancelled = machine->wait(ops[1], 1000);
    ASSERT_FALSE(cancelled.pending);
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    EXPECT_EQ(cancelled.win32Error, 995u);
    EXPECT_EQ(Toy.CancelCalls, 1u);
    for (int i : {0, 2}) {
        auto r = machine->wait(ops[i], 10'000);
        EXPECT_TRUE(r.pending) << i;
        EXPECT_EQ(r.win32Error, 997u);
    }
    EXPECT_FALSE(machine->cancel(ops[1]));  // already done: nothing to cancel
    // The device goes: the rest are cancelled by the purge.
    machine->unplug(plugged.id);
    for (int i : {0, 2}) {
        EXPECT_EQ(machine->wait(ops[i]).status, STATUS_CANCELLED) << i;
    }
    EXPECT_EQ(Toy.CancelCalls, 3u);
}

TEST_F(ToyMachine, AnOverlappedDeviceControlIsWaitedForLater)
{
    auto h = openToy();
    auto op = machine->startDeviceIoControl(h, TOY_IOCTL_ECHO, {0x0F, 0xF0}, 2);
    auto r = machine->wait(op);
    ASSERT_FALSE(r.pending);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 2u);
    EXPECT_EQ(r.data, (std::vector<std::uint8_t>{0xF0, 0x0F}));
    EXPECT_TRUE(machine->done(op));
}

// The host keeps an operation until it is collected or released: a pending one stays, a
// finished one goes with its buffer, and a wait for it afterwards names no operation.
TEST_F(ToyMachine, AFinishedOperationIsForgottenOnceCollectedOrReleased)
{
    Toy.ReadMode = ToyReadPendCancelable;
    auto h = openToy();
    auto held = machine->startRead(h, 8);
    EXPECT_FALSE(machine->release(held));
    auto stillPending = machine->collect(held, 1000);
    EXPECT_TRUE(stillPending.pending);
    EXPECT_TRUE(machine->cancel(held));
    EXPECT_EQ(machine->collect(held).status, STATUS_CANCELLED);

    auto echo = machine->startDeviceIoControl(h, TOY_IOCTL_ECHO, {0x0F, 0xF0}, 2);
    auto collected = machine->collect(echo);
    EXPECT_EQ(collected.status, STATUS_SUCCESS);
    EXPECT_EQ(collected.data, (std::vector<std::uint8_t>{0xF0, 0x0F}));
    auto again = machine->startDeviceIoControl(h, TOY_IOCTL_ECHO, {0x01, 0x02}, 2);
    EXPECT_EQ(machine->wait(again).data, (std::vector<std::uint8_t>{0xFE, 0xFD}));
    EXPECT_TRUE(machine->release(again));
    EXPECT_FALSE(machine->release(again));

    for (auto gone : {held, echo, again}) {
        EXPECT_FALSE(machine->done(gone));
        EXPECT_EQ(machine->wait(gone, 0).status, STATUS_INVALID_HANDLE);
        EXPECT_FALSE(machine->cancel(gone));
    }
}

TEST_F(ToyMachine, AClosedHandleTakesNoMoreOperations)
{
    auto h = openToy();
    machine->close(h);
    struct Case {
        const char* what;
        host::Result result;
    };
    const Case cases[] = {
        {"read", machine->read(h, 8)},
        {"write", machine->write(h, {1, 2})},
        {"device control", machine->deviceIoControl(h, TOY_IOCTL_ECHO, {1}, 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result.status, STATUS_INVALID_HANDLE) << c.what;
        EXPECT_EQ(c.result.win32Error, 6u) << c.what;
    }
    EXPECT_EQ(Toy.ReadCallbacks + Toy.WriteCallbacks, 0u);
}

// The host's thread rule. From a scheduler event a test may act as a user at
// that instant with the calls that return at once, inside another call's wait
// (deterministic) as well as on a worker (threaded).
TEST(HostThreadRule, AnEventMayStartCancelAndLookAsAUserAtThatInstant)
{
    for (fw::Mode mode : {fw::Mode::Deterministic, fw::Mode::Threaded}) {
        SCOPED_TRACE(mode == fw::Mode::Threaded ? "threaded" : "deterministic");
        ToyReset();
        Toy.ReadMode = ToyReadPendCancelable;
        host::Machine machine(testing_support::toyOptions(mode));
        auto plugged = machine.plug(std::make_shared<testing_support::TestLowerDevice>());
        ASSERT_TRUE(plugged.started());
        auto opened = machine.open(machine.interfacePaths(GUID_DEVINTERFACE_TOY).at(0) + "\\pipe");
        ASSERT_TRUE(opened.ok());
        std::atomic<host::OperationId> op{0};
        std::atomic<bool> cancelled{false};
        std::atomic<std::size_t> seen{0};
        machine.kernel().scheduler().after(10, [&] {
            op = machine.startRead(opened.handle, 8);
            seen = machine.devices().size() + machine.interfacePaths(GUID_DEVINTERFACE_TOY).size() +
                   (machine.device(plugged.id) ? 1 : 0) + (machine.now() >= 10 ? 1 : 0);
            cancelled = machine.cancel(op);
        });
        machine.runFor(100);
        ASSERT_NE(op.load(), 0u);
        EXPECT_TRUE(cancelled.load());
        EXPECT_EQ(seen.load(), 4u);
        auto r = machine.collect(op);
        EXPECT_FALSE(r.pending);
        EXPECT_EQ(r.status, STATUS_CANCELLED) << std::hex << r.status;
    }
}

// Each way of breaking it aborts, naming the call and why.
TEST(HostThreadRuleDeathTest, ABrokenRuleNamesTheCallAndWhy)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        fw::Mode mode;
        std::function<void(host::Machine&)> misuse;
        const char* message;
    };
    const Case cases[] = {
        {"from driver code the plug runs (the fault observer inside DriverEntry)", fw::Mode::Deterministic,
         [](host::Machine& m) {
             m.faults().setObserver([&m](checks::FaultCategory, const char*) { m.now(); });
             m.plug(std::make_shared<testing_support::TestLowerDevice>());
         },
         "host::Machine::now called from inside host::Machine::plug"},
        {"a wait from an event the waiting thread runs", fw::Mode::Deterministic,
         [](host::Machine& m) {
             m.kernel().scheduler().after(10, [&m] { m.settle(); });
             m.runFor(100);
         },
         "host::Machine::settle called from inside a scheduler event"},
        {"time let pass from an event on a worker", fw::Mode::Threaded,
         [](host::Machine& m) {
             m.kernel().scheduler().after(10, [&m] { m.runFor(1); });
             m.runFor(100);
         },
         "host::Machine::runFor called from inside a scheduler event"},
        {"a plug from an event", fw::Mode::Threaded,
         [](host::Machine& m) {
             m.kernel().scheduler().after(10, [&m] { m.plug(std::make_shared<testing_support::TestLowerDevice>()); });
             m.runFor(100);
         },
         "host::Machine::plug called from inside a scheduler event"},
        {"a query from driver code an event runs (a work item, a completion routine)", fw::Mode::Threaded,
         [](host::Machine& m) {
             m.kernel().scheduler().after(10, [&m] {
                 fw::callDriver(m.kernel(), PASSIVE_LEVEL, "EvtWorkItem", "a test's work item", [&m] { m.now(); });
             });
             m.runFor(100);
         },
         "host::Machine::now called from driver code"},
        {"a second thread on a deterministic machine", fw::Mode::Deterministic,
         [](host::Machine& m) { std::thread([&m] { m.devices(); }).join(); },
         "host::Machine::devices called from a thread other than the one that made this deterministic machine"},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                ToyReset();
                host::Machine machine(testing_support::toyOptions(c.mode));
                c.misuse(machine);
            },
            c.message)
            << c.what;
    }
}

}  // namespace
