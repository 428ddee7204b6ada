// Probe drivers for rules the framework enforces beyond the classic mistakes:
// objects the framework owns are not the driver's to delete, a synchronous
// send the framework refuses says so whatever the reason, the driver's own
// WdfIoQueueStop stops a queue that is not power-managed.
#include "toy_fixture.h"

#include "framework/device.h"
#include "framework/queue.h"

#include <atomic>
#include <thread>

namespace {

using testing_support::ToyMachine;

TEST_F(ToyMachine, DeletingAnObjectTheFrameworkOwnsIsReportedAndNotCarriedOut)
{
    struct Case {
        const char* what;
        TOY_DELETE_WHICH which;
        const char* type;
    };
    const Case cases[] = {
        {"device", ToyDeleteDevice, "WDFDEVICE"},
        {"driver", ToyDeleteDriver, "WDFDRIVER"},
        {"file object", ToyDeleteFile, "WDFFILEOBJECT"},
        {"default queue", ToyDeleteDefaultQueue, "WDFQUEUE"},
    };
    Toy.ReadMode = ToyReadDeleteFrameworkObject;
    auto h = openToy();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Toy.DeleteWhich = c.which;
        auto refused = machine->checker().expect(checks::rule::FrameworkObjectDeleted);
        auto r = machine->read(h, 8);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        auto seen = refused.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].object.rfind(c.type, 0), 0u) << seen[0].describe();
        EXPECT_EQ(seen[0].call, "WdfObjectDelete");
    }
    // Everything is still there: the handle reads on, the device is in its place.
    Toy.ReadMode = ToyReadComplete;
    EXPECT_EQ(machine->read(h, 8).status, STATUS_SUCCESS);
    EXPECT_EQ(machine->interfacePaths(GUID_DEVINTERFACE_TOY).size(), 1u);
}

TEST_F(ToyMachine, AQueueTheDriverCreatedIsItsToDelete)
{
    Toy.ReadMode = ToyReadDeleteFrameworkObject;
    Toy.DeleteWhich = ToyDeleteOwnQueue;
    auto h = openToy();
    auto queuesBefore = machine->device(plugged.id)->queues().size();
    EXPECT_EQ(machine->read(h, 8).status, STATUS_SUCCESS);
    EXPECT_EQ(machine->device(plugged.id)->queues().size(), queuesBefore - 1);
    EXPECT_EQ(machine->checker().count(checks::rule::FrameworkObjectDeleted), 0u);
}

TEST_F(ToyMachine, ASynchronousSendTheFrameworkRefusesReturnsFalseAndTheStatusSaysWhy)
{
    enum class Refusal { NoResources, TargetClosed };
    struct Case {
        const char* what;
        Refusal refusal;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"no resources", Refusal::NoResources, STATUS_INSUFFICIENT_RESOURCES},
        {"target closed", Refusal::TargetClosed, STATUS_INVALID_DEVICE_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(testing_support::toyOptions());
        Toy.ReadMode = ToyReadSendSynchronously;
        auto h = openToy();
        if (c.refusal == Refusal::NoResources) {
            machine->kernel().faults().setPlan(
                checks::FaultPlan::nth(1, static_cast<unsigned>(checks::FaultCategory::Send)));
        } else {
            fw::Kernel::Scope scope(machine->kernel());
            target().close("test");
        }
        auto r = machine->read(h, 32);
        EXPECT_TRUE(Toy.SendRefused);
        EXPECT_EQ(Toy.RefusedStatus, c.status);
        EXPECT_EQ(r.status, c.status);
    }
    // A send the target took and completed is TRUE.
    start(testing_support::toyOptions());
    Toy.ReadMode = ToyReadSendSynchronously;
    auto h = openToy();
    EXPECT_EQ(machine->read(h, 32).status, STATUS_SUCCESS);
    EXPECT_FALSE(Toy.SendRefused);
}

extern "C" void HoldingRead(WDFQUEUE, WDFREQUEST request, size_t)
{
    Toy.Held = request;
}

// A parallel queue of the device that holds each read in Toy.Held; the toy forwards its reads
// there. The caller is inside a kernel scope.
WDFQUEUE CreateHoldingQueue(host::Machine& machine, const host::PlugResult& plugged, WDF_TRI_STATE powerManaged)
{
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
    config.PowerManaged = powerManaged;
    config.EvtIoRead = HoldingRead;
    WDFQUEUE queue = nullptr;
    EXPECT_EQ(WdfIoQueueCreate(machine.device(plugged.id)->deviceHandle(), &config, WDF_NO_OBJECT_ATTRIBUTES, &queue),
              STATUS_SUCCESS);
    Toy.SyncQueue = queue;
    return queue;
}

// WdfIoQueueCreate refuses what no device can have: a dispatch type out of range, a second
// default queue, a parent other than the device.
TEST_F(ToyMachine, AQueueTheDeviceCannotHaveIsRefusedAndReported)
{
    fw::Kernel::Scope scope(machine->kernel());
    WDFDEVICE device = machine->device(plugged.id)->deviceHandle();
    WDFOBJECT other = nullptr;
    ASSERT_EQ(WdfObjectCreate(WDF_NO_OBJECT_ATTRIBUTES, &other), STATUS_SUCCESS);
    struct Case {
        const char* what;
        WDF_IO_QUEUE_DISPATCH_TYPE type;
        BOOLEAN defaultQueue;
        WDFOBJECT parent;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"dispatch type out of range", WdfIoQueueDispatchMax, FALSE, nullptr, STATUS_INVALID_PARAMETER},
        {"a second default queue", WdfIoQueueDispatchParallel, TRUE, nullptr, STATUS_OBJECT_NAME_COLLISION},
        {"another parent", WdfIoQueueDispatchParallel, FALSE, other, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT(&config, c.type);
        config.DefaultQueue = c.defaultQueue;
        config.EvtIoRead = HoldingRead;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = c.parent;
        auto refused = machine->checker().expect(checks::rule::BadParameter);
        WDFQUEUE queue = nullptr;
        EXPECT_EQ(WdfIoQueueCreate(device, &config, &attributes, &queue), c.status);
        EXPECT_EQ(queue, nullptr);
        EXPECT_EQ(refused.seen().size(), 1u);
    }
    WdfObjectDelete(other);
}

TEST_F(ToyMachine, TheDriversOwnQueueStopHoldsRequestsPowerManagedOrNot)
{
    for (WDF_TRI_STATE powerManaged : {WdfTrue, WdfFalse}) {
        SCOPED_TRACE(powerManaged == WdfTrue ? "power-managed" : "not power-managed");
        start(testing_support::toyOptions());
        Toy.ReadMode = ToyReadForward;
        auto h = openToy();
        WDFQUEUE queue = nullptr;
        {
            fw::Kernel::Scope scope(machine->kernel());
            queue = CreateHoldingQueue(*machine, plugged, powerManaged);
            ASSERT_NE(queue, nullptr);
            WdfIoQueueStop(queue, nullptr, nullptr);
        }
        auto op = machine->startRead(h, 8);
        machine->runFor(10'000);
        EXPECT_EQ(Toy.Held, nullptr) << "presented by a stopped queue";
        {
            fw::Kernel::Scope scope(machine->kernel());
            WdfIoQueueStart(queue);
        }
        ASSERT_NE(Toy.Held, nullptr);
        {
            fw::Kernel::Scope scope(machine->kernel());
            WdfRequestCompleteWithInformation(Toy.Held, STATUS_SUCCESS, 8);
        }
        EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
    }
}

using IdleTimer = testing_support::IdleToyMachine;

TEST_F(IdleTimer, TheDeviceGoesToDxTheMomentItsTimeoutPassesEvenInsideAWait)
{
    Toy.ReadMode = ToyReadForward;
    auto h = openToy();
    {
        fw::Kernel::Scope scope(machine->kernel());
        ASSERT_NE(CreateHoldingQueue(*machine, plugged, WdfFalse), nullptr);
    }
    // Held from a queue that is not power-managed: it does not keep the device in D0.
    auto op = machine->startRead(h, 8);
    ASSERT_NE(Toy.Held, nullptr);
    const std::uint64_t lastIo = machine->now();
    lower->powerLog.clear();
    EXPECT_TRUE(machine->wait(op, 12'000'000).pending);
    ASSERT_EQ(lower->powerLog.size(), 1u);
    EXPECT_FALSE(lower->powerLog[0].first);
    EXPECT_EQ(lower->powerLog[0].second, lastIo + 10'000'000);
    auto device = machine->device(plugged.id);
    EXPECT_TRUE(device->idle);
    EXPECT_EQ(device->idleEntries, 1u);

    // A request for the power-managed default queue brings the hardware back first.
    Toy.ReadMode = ToyReadComplete;
    EXPECT_EQ(machine->read(h, 8).status, STATUS_SUCCESS);
    ASSERT_EQ(lower->powerLog.size(), 2u);
    EXPECT_TRUE(lower->powerLog[1].first);
    EXPECT_FALSE(device->idle);
    {
        fw::Kernel::Scope scope(machine->kernel());
        WdfRequestCompleteWithInformation(Toy.Held, STATUS_SUCCESS, 8);
    }
    EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
}

TEST_F(ToyMachine, ARequestThatArrivesWhileTheDeviceIsPoweredDownWaitsForD0)
{
    auto h = openToy();
    machine->suspend(plugged.id);
    auto op = machine->startRead(h, 8);
    machine->runFor(50'000);
    EXPECT_EQ(Toy.ReadCallbacks, 0u) << "presented while the device is in Dx";
    EXPECT_FALSE(machine->done(op));
    machine->resume(plugged.id);
    EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
    EXPECT_EQ(Toy.ReadCallbacks, 1u);
}

// A driver that completes one request from two threads at once: the
// framework's bookkeeping takes exactly one completion and reports the other.
class RacingCompletions : public ToyMachine {
protected:
    void SetUp() override { start(testing_support::toyOptions(fw::Mode::Threaded)); }
};

TEST_F(RacingCompletions, TwoThreadsCompletingOneRequestGiveOneCompletionAndOneReport)
{
    Toy.ReadMode = ToyReadHold;
    auto h = openToy();
    // Many rounds: the two calls overlap inside the framework's check in only a few of them.
    for (int round = 0; round < 500; ++round) {
        SCOPED_TRACE(round);
        __atomic_store_n(&Toy.Held, WDFREQUEST(nullptr), __ATOMIC_SEQ_CST);
        auto op = machine->startRead(h, 8);
        for (int i = 0; i < 100 && __atomic_load_n(&Toy.Held, __ATOMIC_SEQ_CST) == nullptr; ++i) {
            machine->runFor(100);
        }
        WDFREQUEST held = __atomic_load_n(&Toy.Held, __ATOMIC_SEQ_CST);
        ASSERT_NE(held, nullptr);
        {
            fw::Kernel::Scope scope(machine->kernel());
            WdfObjectReference(held);
        }
        auto expected = machine->checker().expect(checks::rule::DoubleCompletion);
        std::atomic<bool> go{false};
        auto complete = [&] {
            fw::Kernel::Scope scope(machine->kernel());
            while (!go.load()) {
            }
            WdfRequestCompleteWithInformation(held, STATUS_SUCCESS, 8);
        };
        std::thread first(complete);
        std::thread second(complete);
        go.store(true);
        first.join();
        second.join();
        EXPECT_EQ(expected.seen().size(), 1u);
        {
            fw::Kernel::Scope scope(machine->kernel());
            WdfObjectDereference(held);
        }
        auto r = machine->wait(op);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 8u);
    }
}

TEST_F(RacingCompletions, PoolAndMemoryObjectsFromSeveralThreadsAtOnceAreAllAccountedFor)
{
    auto h = openToy();
    // The toy's memory object has a tag other than the driver's: each call is one PoolTag report.
    auto tags = machine->checker().expect(checks::rule::PoolTag);
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    auto allocate = [&] {
        while (!go.load()) {
        }
        for (int i = 0; i < 50; ++i) {
            // Allocates and frees pool, creates a memory object the request takes with it.
            if (machine->deviceIoControl(h, TOY_IOCTL_POOL, {}, 0).status != STATUS_SUCCESS) {
                ++failures;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(allocate);
    }
    go.store(true);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(tags.seen().size(), 200u);
    machine->unplug(plugged.id);  // PoolLeak and ObjectLeak would be reported here
    machine->shutdown();
}

}  // namespace
