// The framework's orders, as the probe driver sees them: the power-down every
// Dx transition takes (suspend, PnP stop, going idle) and the power-up back,
// requests for a power-managed queue held while the device is out of D0, a
// queue that is not power-managed left alone, cancel routines under a queue's
// synchronization scope and the deferred cancel of a request marked
// cancelable inside it, EvtFileCleanup before the queues are flushed,
// requeueing for manual queues only and at the head, and a queue without a
// scope that is never entered from inside its own callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/device.h"
#include "framework/queue.h"
#include "host/machine.h"
#include "probe_driver.h"

namespace {

// The device below the probe: it writes the bus's power changes into the probe's log.
class ProbeLowerDevice : public fw::LowerDevice {
public:
    void surpriseRemoved() override {}
    void setPowered(bool d0) override { ProbeLog(d0 ? "BusD0" : "BusDx", 0); }
    std::string name() const override { return "probe device"; }
};

LONG loggedEvents()
{
    const LONG length = Probe.LogLength;
    return std::min<LONG>(length, PROBE_LOG_SIZE);
}

host::MachineOptions probeOptions(fw::Mode mode = fw::Mode::Deterministic)
{
    host::MachineOptions options;
    options.mode = mode;
    options.driverEntry = ProbeDriverEntry;
    options.maximumTransferSize = 4096;
    return options;
}

class Orders : public ::testing::Test {
protected:
    void SetUp() override { start(0); }
    void start(ULONG idleTimeoutMs)
    {
        ProbeReset();
        Probe.IdleTimeoutMs = idleTimeoutMs;
        machine = std::make_unique<host::Machine>(probeOptions());
        plugged = machine->plug(std::make_shared<ProbeLowerDevice>());
        ASSERT_TRUE(plugged.started()) << std::hex << plugged.status;
        auto paths = machine->interfacePaths(GUID_DEVINTERFACE_PROBE);
        ASSERT_EQ(paths.size(), 1u);
        auto opened = machine->open(paths[0]);
        ASSERT_TRUE(opened.ok());
        handle = opened.handle;
        events();
    }
    // The events logged since the last call, by name.
    std::vector<std::string> events()
    {
        std::vector<std::string> names;
        const LONG length = loggedEvents();
        for (LONG i = seen_; i < length; ++i) {
            names.push_back(Probe.Log[i].Name);
        }
        seen_ = length;
        return names;
    }
    // The detail of the last event logged under `name`.
    ULONG_PTR detail(const std::string& name) const
    {
        for (LONG i = loggedEvents() - 1; i >= 0; --i) {
            if (name == Probe.Log[i].Name) {
                return Probe.Log[i].Detail;
            }
        }
        ADD_FAILURE() << "no " << name << " in the log";
        return 0;
    }
    host::Result control(ULONG code) { return machine->deviceIoControl(handle, code, {}, 0); }
    std::shared_ptr<fw::Queue> queue(WDFQUEUE h)
    {
        fw::Kernel::Scope scope(machine->kernel());
        return fw::object<fw::Queue>(h, "test");
    }

    std::unique_ptr<host::Machine> machine;
    host::PlugResult plugged;
    host::Handle handle = 0;

private:
    LONG seen_ = 0;
};

using Events = std::vector<std::string>;

void neverCalled(WDFREQUEST)
{
    ADD_FAILURE() << "a cancel routine ran for a request nobody cancelled";
}

// ---- power ----

struct PowerDownCase {
    const char* name;
    void (*down)(host::Machine&, host::DeviceId);
    Events downOrder;
    void (*up)(host::Machine&, host::DeviceId);  // null: the power-down brings it back (restart)
    Events upOrder;
};

const PowerDownCase kPowerDowns[] = {
    {"Suspend",
     [](host::Machine& m, host::DeviceId id) { m.suspend(id); },
     {"IoStop", "D0Exit", "BusDx"},
     [](host::Machine& m, host::DeviceId id) { m.resume(id); },
     {"BusD0", "D0Entry", "IoResume"}},
    {"Restart",
     [](host::Machine& m, host::DeviceId id) { EXPECT_EQ(m.restart(id), STATUS_SUCCESS); },
     {"IoStop", "D0Exit", "BusDx", "ReleaseHardware", "BusD0", "PrepareHardware", "D0Entry", "IoResume"},
     nullptr,
     {}},
};

class PowerDown : public Orders, public ::testing::WithParamInterface<PowerDownCase> {};

// A request held from the power-managed queue: the queue stops and the driver
// acknowledges the stop before D0 exit, the bus hears of Dx only after D0 exit,
// and D0 entry comes before the queue resumes the request.
TEST_P(PowerDown, StopsTheQueuesBeforeD0ExitAndStartsThemAfterD0Entry)
{
    const PowerDownCase& c = GetParam();
    Probe.ReadRoute = ProbeRoutePower;
    auto op = machine->startRead(handle, 8);
    EXPECT_EQ(events(), (Events{"Read", "PowerRead"}));
    c.down(*machine, plugged.id);
    EXPECT_EQ(detail("IoStop"), ULONG_PTR(WdfRequestStopActionSuspend));
    EXPECT_EQ(detail("D0Exit"), ULONG_PTR(WdfPowerDeviceD3));
    if (c.up) {
        EXPECT_EQ(events(), c.downOrder);
        EXPECT_FALSE(queue(Probe.PowerQueue)->started());
        c.up(*machine, plugged.id);
        EXPECT_EQ(events(), c.upOrder);
    } else {
        EXPECT_EQ(events(), c.downOrder);
    }
    EXPECT_TRUE(queue(Probe.PowerQueue)->started());
    EXPECT_TRUE(machine->wait(op, 1000).pending);  // resumed, still the driver's
    EXPECT_EQ(control(PROBE_IOCTL_COMPLETE_HELD).status, STATUS_SUCCESS);
    EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
}

// A request the driver requeues as it acknowledges the stop goes back to its queue and is
// presented again after D0 entry; one still marked cancelable is not requeued.
TEST_F(Orders, ARequestRequeuedAtTheStopIsPresentedAgainAfterD0EntryButNotWhileCancelable)
{
    Probe.ReadRoute = ProbeRoutePower;
    Probe.StopAction = ProbeStopRequeue;
    auto op = machine->startRead(handle, 8);
    {
        fw::Kernel::Scope scope(machine->kernel());
        WdfRequestMarkCancelable(Probe.Held[0], neverCalled);
    }
    events();
    auto refused = machine->checker().expect(checks::rule::Cancel);
    machine->suspend(plugged.id);
    ASSERT_EQ(refused.seen().size(), 1u);
    EXPECT_EQ(refused.seen()[0].call, "WdfRequestStopAcknowledge");
    EXPECT_EQ(detail("IoStop"), ULONG_PTR(WdfRequestStopActionSuspend | WdfRequestStopRequestCancelable));
    EXPECT_EQ(queue(Probe.PowerQueue)->waiting(), 1u);
    machine->resume(plugged.id);
    EXPECT_EQ(events(), (Events{"IoStop", "D0Exit", "BusDx", "BusD0", "D0Entry", "PowerRead"}));
    EXPECT_EQ(control(PROBE_IOCTL_COMPLETE_HELD).status, STATUS_SUCCESS);
    EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Orders, PowerDown, ::testing::ValuesIn(kPowerDowns),
                         [](const auto& info) { return std::string(info.param.name); });

// A request for the power-managed queue that comes while the device is out of
// D0 waits there, even once the driver starts the queue itself, until D0 entry.
TEST_F(Orders, ARequestForAPowerManagedQueueWaitsForD0EvenWhenTheDriverStartsTheQueue)
{
    machine->suspend(plugged.id);
    events();
    Probe.ReadRoute = ProbeRoutePower;
    auto op = machine->startRead(handle, 8);
    EXPECT_EQ(control(PROBE_IOCTL_START_POWER_QUEUE).status, STATUS_SUCCESS);
    machine->runFor(50'000);
    EXPECT_EQ(events(), (Events{"Read"}));  // forwarded to the power-managed queue, not presented
    machine->resume(plugged.id);
    EXPECT_EQ(events(), (Events{"BusD0", "D0Entry", "PowerRead"}));
    EXPECT_EQ(control(PROBE_IOCTL_COMPLETE_HELD).status, STATUS_SUCCESS);
    EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
}

// The default queue is not power-managed: a power-down neither stops it nor
// tells the driver to stop what it holds from it, and does not wait for that;
// it goes on serving requests while the device is in Dx.
TEST_F(Orders, AQueueThatIsNotPowerManagedIsLeftAloneByAPowerDown)
{
    Probe.ReadRoute = ProbeRouteHold;
    auto op = machine->startRead(handle, 8);
    const std::uint64_t before = machine->now();
    machine->suspend(plugged.id);
    EXPECT_EQ(machine->now(), before);  // nothing to wait for
    EXPECT_EQ(events(), (Events{"Read", "D0Exit", "BusDx"}));
    EXPECT_TRUE(machine->device(plugged.id)->defaultQueue()->started());
    EXPECT_EQ(control(PROBE_IOCTL_COMPLETE_HELD).status, STATUS_SUCCESS);  // served in Dx
    EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
    machine->resume(plugged.id);
    EXPECT_EQ(events(), (Events{"BusD0", "D0Entry"}));
}

// Going idle takes the same power-down: the power-managed queue stops before
// D0 exit and the bus hears of Dx after it; the request that wakes the device
// is presented after D0 entry.
TEST_F(Orders, TheIdlePowerDownIsTheSameSequence)
{
    machine.reset();
    start(1000);
    auto device = machine->device(plugged.id);
    machine->runFor(1'500'000);
    EXPECT_EQ(device->idleEntries, 1u);
    EXPECT_EQ(events(), (Events{"D0Exit", "BusDx"}));
    EXPECT_EQ(detail("D0Exit"), ULONG_PTR(WdfPowerDeviceD3));
    EXPECT_FALSE(queue(Probe.PowerQueue)->started());
    EXPECT_TRUE(queue(Probe.SyncQueue)->started());  // not power-managed
    Probe.ReadRoute = ProbeRoutePower;
    auto op = machine->startRead(handle, 8);
    EXPECT_EQ(events(), (Events{"Read", "BusD0", "D0Entry", "PowerRead"}));
    EXPECT_EQ(device->idleExits, 1u);
    EXPECT_EQ(control(PROBE_IOCTL_COMPLETE_HELD).status, STATUS_SUCCESS);
    EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
}

// ---- cancellation under a synchronization scope ----

class SyncCancel : public Orders {
protected:
    void SetUp() override
    {
        Orders::SetUp();
        Probe.ReadRoute = ProbeRouteSync;
        Probe.SyncReadAllocates = TRUE;
    }
    // Starts a read whose SyncQueue callback lets `us` of virtual time pass at
    // its allocation, as when another processor works meanwhile.
    host::OperationId readLettingTimePass(std::uint64_t us)
    {
        machine->faults().setObserver([this, us](checks::FaultCategory, const char* call) {
            if (std::string(call) == "WdfMemoryCreate") {
                machine->kernel().scheduler().runFor(us);
            }
        });
        auto op = machine->startRead(handle, 8);
        machine->faults().setObserver(nullptr);
        return op;
    }
};

// The cancel of a held request comes while the queue's callback for another
// one runs: its cancel routine waits for that callback to return.
TEST_F(SyncCancel, ACancelRoutineRunsUnderTheQueuesScope)
{
    Probe.SyncReadAllocates = FALSE;
    auto held = machine->startRead(handle, 8);
    Probe.SyncReadAllocates = TRUE;
    host::Machine* m = machine.get();
    machine->kernel().scheduler().after(5, [m, held] { m->cancel(held); });
    auto other = readLettingTimePass(10);
    EXPECT_EQ(events(),
              (Events{"Read", "SyncRead", "SyncReadReturns", "Read", "SyncRead", "SyncReadReturns", "SyncCancel"}));
    EXPECT_EQ(detail("SyncCancel"), 0u);  // no callback of the queue ran meanwhile
    EXPECT_EQ(machine->wait(held).status, STATUS_CANCELLED);
    machine->cancel(other);
    EXPECT_EQ(machine->wait(other).status, STATUS_CANCELLED);
}

// Cancelled while its own callback runs, before it is marked cancelable: the
// framework holds the presentation lock, so the cancel routine runs once the
// callback has returned, not inside WdfRequestMarkCancelable.
TEST_F(SyncCancel, MarkingACancelledRequestCancelableDefersItsCancelRoutineToTheCallbacksReturn)
{
    host::Machine* m = machine.get();
    // Operations are numbered in order: the read is the machine's first.
    const host::OperationId next = 1;
    machine->kernel().scheduler().after(5, [m, next] { m->cancel(next); });
    auto op = readLettingTimePass(10);
    ASSERT_EQ(op, next);
    EXPECT_EQ(events(), (Events{"Read", "SyncRead", "SyncReadReturns", "SyncCancel"}));
    EXPECT_EQ(detail("SyncCancel"), 0u);
    EXPECT_EQ(machine->wait(op).status, STATUS_CANCELLED);
}

// WdfRequestMarkCancelableEx on a request that is already cancelled answers
// STATUS_CANCELLED and never calls the cancel routine: the driver completes it.
TEST_F(SyncCancel, MarkCancelableExOnACancelledRequestAnswersCancelledAndCallsNothing)
{
    Probe.SyncMarksEx = TRUE;
    host::Machine* m = machine.get();
    const host::OperationId next = 1;
    machine->kernel().scheduler().after(5, [m, next] { m->cancel(next); });
    auto op = readLettingTimePass(10);
    ASSERT_EQ(op, next);
    EXPECT_EQ(machine->wait(op).status, STATUS_CANCELLED);
    machine->settle();
    EXPECT_EQ(events(), (Events{"Read", "SyncRead", "MarkCancelableEx", "SyncReadReturns"}));
    EXPECT_EQ(NTSTATUS(detail("MarkCancelableEx")), STATUS_CANCELLED);
}

// ---- file cleanup, requeue ----

// EvtFileCleanup comes before the framework flushes the file's requests from
// its queues: the driver still finds them in its manual queue and finishes them.
TEST_F(Orders, FileCleanupComesBeforeTheQueuesAreFlushed)
{
    Probe.ReadRoute = ProbeRouteManual;
    auto first = machine->startRead(handle, 8);
    auto second = machine->startRead(handle, 8);
    events();
    machine->close(handle);
    EXPECT_EQ(events(), (Events{"FileCleanup", "FileClose"}));
    EXPECT_EQ(detail("FileCleanup"), 2u);
    for (auto op : {first, second}) {
        auto r = machine->wait(op);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 7u);
    }
}

// A request marked cancelable once more keeps its first cancel routine, and the second mark is
// refused.
TEST_F(Orders, MarkingARequestCancelableTwiceIsRefused)
{
    Probe.ReadRoute = ProbeRouteHold;
    auto read = machine->startRead(handle, 8);
    ASSERT_NE(Probe.Held[0], nullptr);
    {
        fw::Kernel::Scope scope(machine->kernel());
        WdfRequestMarkCancelable(Probe.Held[0], neverCalled);
        auto again = machine->checker().expect(checks::rule::Cancel);
        EXPECT_EQ(WdfRequestMarkCancelableEx(Probe.Held[0], neverCalled), STATUS_INVALID_DEVICE_REQUEST);
        ASSERT_EQ(again.seen().size(), 1u);
        EXPECT_NE(again.seen()[0].detail.find("already marked cancelable"), std::string::npos);
        EXPECT_EQ(WdfRequestUnmarkCancelable(Probe.Held[0]), STATUS_SUCCESS);
    }
    EXPECT_EQ(control(PROBE_IOCTL_COMPLETE_HELD).status, STATUS_SUCCESS);
    EXPECT_EQ(machine->wait(read).status, STATUS_SUCCESS);
}

// A request retrieved from a manual queue and requeued goes back to the head:
// the next retrieval hands out the same one, not the one behind it.
TEST_F(Orders, RequeuePutsTheRequestBackAtTheHeadOfItsManualQueue)
{
    Probe.ReadRoute = ProbeRouteManual;
    auto first = machine->startRead(handle, 8);
    auto second = machine->startRead(handle, 8);
    EXPECT_EQ(control(PROBE_IOCTL_RETRIEVE_REQUEUE).status, STATUS_SUCCESS);
    EXPECT_EQ(NTSTATUS(detail("Requeue")), STATUS_SUCCESS);
    EXPECT_EQ(detail("RetrievedAgain"), 1u);
    EXPECT_EQ(machine->wait(first).information, 1u);
    EXPECT_TRUE(machine->wait(second, 1000).pending);
    machine->close(handle);  // the cleanup finishes the one still waiting
    EXPECT_EQ(machine->wait(second).information, 7u);
}

TEST_F(Orders, RequeueIsRefusedForARequestFromAQueueThatIsNotManual)
{
    Probe.ReadRoute = ProbeRouteRequeue;
    auto expected = machine->checker().expect(checks::rule::BadParameter);
    auto r = machine->read(handle, 8);
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(NTSTATUS(detail("Requeue")), STATUS_INVALID_DEVICE_REQUEST);
    auto seen = expected.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].call, "WdfRequestRequeue");
}

// ---- manual queues: finding and taking a request, a cancel in the queue ----

// WdfIoQueueFindRequest looks at what waits in a manual queue without taking it: the first
// request of a file object, then the one behind the request found; each comes referenced.
// WdfIoQueueRetrieveFoundRequest takes it, unless it was cancelled (or taken) since.
TEST_F(Orders, AManualQueueFindsTheRequestsOfAFileInOrderAndHandsOutOneThatStillWaits)
{
    auto paths = machine->interfacePaths(GUID_DEVINTERFACE_PROBE);
    auto other = machine->open(paths[0]).handle;
    Probe.ReadRoute = ProbeRouteManual;
    auto a = machine->startRead(handle, 8);
    auto b = machine->startRead(other, 16);
    auto c = machine->startRead(handle, 24);
    events();
    auto ownControl = [&](host::Handle h, ULONG code) { return machine->deviceIoControl(h, code, {}, 0); };

    ASSERT_EQ(ownControl(other, PROBE_IOCTL_FIND_OWN).status, STATUS_SUCCESS);
    EXPECT_EQ(detail("Found"), 16u);
    EXPECT_EQ(ownControl(other, PROBE_IOCTL_FIND_OWN).status, STATUS_SUCCESS);  // behind b: none of its file
    EXPECT_EQ(NTSTATUS(detail("FindFailed")), STATUS_NO_MORE_ENTRIES);

    ASSERT_EQ(ownControl(handle, PROBE_IOCTL_FIND_OWN).status, STATUS_SUCCESS);
    EXPECT_EQ(detail("Found"), 8u);
    EXPECT_TRUE(machine->cancel(a));  // cancelled while found: it is no longer there to take
    EXPECT_EQ(machine->wait(a).status, STATUS_CANCELLED);
    ASSERT_EQ(ownControl(handle, PROBE_IOCTL_TAKE_FOUND).status, STATUS_SUCCESS);
    EXPECT_EQ(NTSTATUS(detail("TakeFound")), STATUS_NOT_FOUND);

    ASSERT_EQ(ownControl(handle, PROBE_IOCTL_FIND_OWN).status, STATUS_SUCCESS);
    EXPECT_EQ(detail("Found"), 24u);
    ASSERT_EQ(ownControl(handle, PROBE_IOCTL_TAKE_FOUND).status, STATUS_SUCCESS);
    EXPECT_EQ(NTSTATUS(detail("TakeFound")), STATUS_SUCCESS);
    EXPECT_EQ(machine->wait(c).information, 24u);
    EXPECT_TRUE(machine->wait(b, 1000).pending) << "taking c took another file's request";
    machine->close(other);  // its cleanup finishes b
    EXPECT_EQ(machine->wait(b).information, 7u);
}

// A request whose cancel came while the driver held it is cancelled as it is forwarded:
// a queue with EvtIoCanceledOnQueue hands it to the driver, which completes it.
TEST_F(Orders, ARequestCancelledWhileHeldGoesToTheCanceledOnQueueCallbackOfTheQueueItIsForwardedTo)
{
    Probe.ReadRoute = ProbeRouteHold;
    auto op = machine->startRead(handle, 16);
    EXPECT_TRUE(machine->cancel(op));
    EXPECT_TRUE(machine->wait(op, 1000).pending) << "the driver holds it, not cancelable";
    events();
    ASSERT_EQ(control(PROBE_IOCTL_FORWARD_HELD).status, STATUS_SUCCESS);
    EXPECT_EQ(events(), (Events{"CanceledOnQueue"}));
    auto r = machine->wait(op);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 9u);
}

// A search behind a request that has left the queue since finds nothing: STATUS_NOT_FOUND.
TEST_F(Orders, FindingBehindARequestThatLeftTheQueueAnswersNotFound)
{
    Probe.ReadRoute = ProbeRouteManual;
    auto a = machine->startRead(handle, 8);
    auto b = machine->startRead(handle, 16);
    events();
    ASSERT_EQ(control(PROBE_IOCTL_FIND_OWN).status, STATUS_SUCCESS);
    ASSERT_EQ(detail("Found"), 8u);
    EXPECT_TRUE(machine->cancel(a));
    EXPECT_EQ(machine->wait(a).status, STATUS_CANCELLED);
    ASSERT_EQ(control(PROBE_IOCTL_FIND_OWN).status, STATUS_SUCCESS);
    EXPECT_EQ(NTSTATUS(detail("FindFailed")), STATUS_NOT_FOUND);
    ASSERT_EQ(control(PROBE_IOCTL_FIND_OWN).status, STATUS_SUCCESS);  // from the head again
    EXPECT_EQ(detail("Found"), 16u);
    ASSERT_EQ(control(PROBE_IOCTL_TAKE_FOUND).status, STATUS_SUCCESS);
    EXPECT_EQ(machine->wait(b).information, 16u);
}

// A found request still waits in its queue: the driver may look at it, not complete it.
TEST_F(Orders, AFoundRequestIsNotTheDriversToCompleteUntilItIsRetrieved)
{
    Probe.ReadRoute = ProbeRouteManual;
    auto read = machine->startRead(handle, 8);
    events();
    ASSERT_EQ(control(PROBE_IOCTL_FIND_OWN).status, STATUS_SUCCESS);
    ASSERT_EQ(detail("Found"), 8u);
    {
        fw::Kernel::Scope scope(machine->kernel());
        auto expected = machine->checker().expect(checks::rule::BadParameter);
        WdfRequestComplete(Probe.Found, STATUS_SUCCESS);
        ASSERT_EQ(expected.seen().size(), 1u);
        EXPECT_NE(expected.seen()[0].detail.find("does not hold this request"), std::string::npos);
    }
    EXPECT_TRUE(machine->wait(read, 1000).pending);
    ASSERT_EQ(control(PROBE_IOCTL_TAKE_FOUND).status, STATUS_SUCCESS);
    EXPECT_EQ(NTSTATUS(detail("TakeFound")), STATUS_SUCCESS);
    EXPECT_EQ(machine->wait(read).information, 8u);
}

// Cancelled while it waits in a queue with EvtIoCanceledOnQueue: the driver gets it there, and
// completes it.
TEST_F(Orders, ARequestCancelledWhileItWaitsGoesToTheQueuesCanceledOnQueueCallback)
{
    Probe.ReadRoute = ProbeRouteNotice;
    auto op = machine->startRead(handle, 16);
    events();
    EXPECT_TRUE(machine->wait(op, 1000).pending);
    EXPECT_TRUE(machine->cancel(op));
    EXPECT_EQ(events(), (Events{"CanceledOnQueue"}));
    auto r = machine->wait(op);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 9u);
}

TEST_F(Orders, OnlyAManualQueueHandsOutAFoundRequest)
{
    fw::Kernel::Scope scope(machine->kernel());
    auto expected = machine->checker().expect(checks::rule::BadParameter);
    WDFREQUEST out = nullptr;
    EXPECT_EQ(WdfIoQueueRetrieveFoundRequest(Probe.SyncQueue, nullptr, &out), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(expected.seen().size(), 1u);
}

// ---- a queue without a scope ----

// Requests pile up in a stopped queue that presents one at a time; once it is
// started, each completes inside its callback, which frees the next: the
// framework presents that one after the callback returns, never from inside it.
TEST_F(Orders, AQueueWithoutAScopeIsNotEnteredFromInsideItsOwnCallback)
{
    Probe.ReadRoute = ProbeRouteLimited;
    EXPECT_EQ(control(PROBE_IOCTL_STOP_LIMITED).status, STATUS_SUCCESS);
    std::vector<host::OperationId> ops;
    for (int i = 0; i < 4; ++i) {
        ops.push_back(machine->startRead(handle, 8));
    }
    EXPECT_EQ(control(PROBE_IOCTL_START_LIMITED).status, STATUS_SUCCESS);
    for (auto op : ops) {
        EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(Probe.LimitedMostDepth, 1);
}

// ---- the registry from several threads ----

// Devices plugged from four threads at once: each device add writes its value
// to the Parameters key and reads it back while the others do (ThreadSanitizer
// sees any access without the registry's lock).
TEST(OrdersThreaded, DeviceAddsOnSeveralThreadsWriteAndReadTheRegistryTogether)
{
    ProbeReset();
    host::Machine machine(probeOptions(fw::Mode::Threaded));
    // The driver loads on the first plug; the others come at once.
    ASSERT_TRUE(machine.plug(std::make_shared<ProbeLowerDevice>()).started());
    std::vector<std::thread> plugs;
    std::vector<host::PlugResult> results(4);
    std::atomic<bool> go{false};
    for (int i = 0; i < 4; ++i) {
        plugs.emplace_back([&, i] {
            while (!go.load()) {
            }
            results[i] = machine.plug(std::make_shared<ProbeLowerDevice>());
        });
    }
    go.store(true);
    for (auto& t : plugs) {
        t.join();
    }
    for (const auto& r : results) {
        EXPECT_TRUE(r.started()) << std::hex << r.status;
    }
    EXPECT_EQ(Probe.Adds, 5u);
    EXPECT_EQ(Probe.RegistryMismatches, 0u);
}

}  // namespace
