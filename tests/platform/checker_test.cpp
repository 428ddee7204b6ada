// The checker on a deliberately broken toy driver: each classic mistake is
// caught, with a message that names the rule, the object and the call.
#include "toy_fixture.h"

#include "checks/sweep.h"

namespace {

using testing_support::ToyMachine;

// When the checker can see the mistake.
enum class SeenAt { TheCall, Unplug, Unload };

// One row of the table below. The rule is compared for equality with the first violation seen,
// while the object and the call need only occur somewhere in its texts, so "WDFREQUEST" matches an
// object written as a type followed by an address.
struct Mistake {
    TOY_READ_MODE mode;
    const char* rule;
    const char* object;  // what the message must name
    const char* call;
    // Chooses what the test does once the read has been waited for: nothing more for TheCall, an
    // unplug for Unplug, a machine shutdown for Unload.
    SeenAt seenAt;
};

// The parameter comes in through WithParamInterface because ToyMachine is already a GoogleTest
// fixture; TestWithParam would bring in a second Test base.
class BrokenDriver : public ToyMachine, public ::testing::WithParamInterface<Mistake> {};

// One body serves every row: arm the mistake, run a read, tear down as far as the row asks, then
// inspect the first violation of the expected rule. Later violations of the same rule are
// tolerated.
TEST_P(BrokenDriver, IsCaughtNamingRuleObjectAndCall)
{
    const Mistake& m = GetParam();
    Toy.ReadMode = m.mode;
    auto h = openToy();
    // Registered before the read starts, because TheCall mistakes are reported while it runs and a
    // violation without a matching expectation goes to the failure hook.
    auto expected = machine->checker().expect(m.rule);
    auto op = machine->startRead(h, 32);
    // The status is dropped on purpose of the shared body: rows are judged by what the checker
    // reported, not by how the read ended.
    machine->wait(op);
    // A leak can be told from an object still in use only when its owner goes away, so the MdlLeak
    // row needs the unplug and the PoolLeak row needs the driver to unload.
    if (m.seenAt == SeenAt::Unplug) {
        machine->unplug(plugged.id);
    } else if (m.seenAt == SeenAt::Unload) {
        machine->shutdown();
    }
    auto seen = expected.seen();
    // Must be an ASSERT, since the lines after it index seen[0].
    ASSERT_FALSE(seen.empty()) << m.rule;
    EXPECT_EQ(seen[0].rule, m.rule);
    EXPECT_NE(seen[0].object.find(m.object), std::string::npos) << seen[0].describe();
    EXPECT_NE(seen[0].call.find(m.call), std::string::npos) << seen[0].describe();
    EXPECT_NE(seen[0].describe().find(m.rule), std::string::npos);
}

// The last argument turns the rule into the test's name, so a rule must be a valid GoogleTest name
// and may occur only once in this list. A second row for a rule needs its own instantiation with
// another prefix, as DoubleCompletion has below.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, BrokenDriver,
    ::testing::Values(
        Mistake{ToyReadDoubleComplete, checks::rule::DoubleCompletion, "WDFREQUEST", "WdfRequestComplete",
                SeenAt::TheCall},
        Mistake{ToyReadCompleteCancelable, checks::rule::CompleteCancelable, "WDFREQUEST", "WdfRequestComplete",
                SeenAt::TheCall},
        Mistake{ToyReadLeakMdl, checks::rule::MdlLeak, "MDL", "unplug", SeenAt::Unplug},
        Mistake{ToyReadHoldSpinLock, checks::rule::Spinlock, "WDFREQUEST", "EvtIoRead", SeenAt::TheCall},
        Mistake{ToyReadSyncAtDispatch, checks::rule::Irql, "thread", "WdfIoTargetStop", SeenAt::TheCall},
        Mistake{ToyReadDeleteRequest, checks::rule::FrameworkRequestDeleted, "WDFREQUEST", "WdfObjectDelete",
                SeenAt::TheCall},
        Mistake{ToyReadSendWhileSpinLock, checks::rule::SendWhileSpinlock, "WDFREQUEST", "WdfRequestSend",
                SeenAt::TheCall},
        Mistake{ToyReadMdlAfterCompletion, checks::rule::MdlAfterCompletion, "MDL", "MmMapLockedPagesSpecifyCache",
                SeenAt::TheCall},
        Mistake{ToyReadSendTwice, checks::rule::DoubleSend, "WDFREQUEST", "WdfRequestSend", SeenAt::TheCall},
        Mistake{ToyReadCompleteWhileSent, checks::rule::CompleteSent, "WDFREQUEST", "WdfRequestComplete",
                SeenAt::TheCall},
        Mistake{ToyReadCompleteDriverRequest, checks::rule::CompleteDriverRequest, "WDFREQUEST", "WdfRequestComplete",
                SeenAt::TheCall},
        Mistake{ToyReadSendCompleted, checks::rule::SendCompleted, "WDFREQUEST", "WdfRequestSend", SeenAt::TheCall},
        Mistake{ToyReadSendCancelable, checks::rule::SendCancelable, "WDFREQUEST", "WdfRequestSend", SeenAt::TheCall},
        Mistake{ToyReadUnmarkNeverMarked, checks::rule::Cancel, "WDFREQUEST", "WdfRequestUnmarkCancelable",
                SeenAt::TheCall},
        Mistake{ToyReadAcknowledgeNoStop, checks::rule::StopAcknowledge, "WDFREQUEST", "WdfRequestStopAcknowledge",
                SeenAt::TheCall},
        Mistake{ToyReadAssertFails, checks::rule::Assertion, "Length == 0", "toy_driver.cpp", SeenAt::TheCall},
        Mistake{ToyReadLeakDriverRequest, checks::rule::DriverRequestNotDeleted, "WDFREQUEST", "unplug",
                SeenAt::Unplug},
        Mistake{ToyReadUseAfterCompletion, checks::rule::UsedAfterCompletion, "WDFREQUEST",
                "WdfRequestRetrieveOutputBuffer", SeenAt::TheCall},
        Mistake{ToyReadTouchAfterCompletion, checks::rule::StaleHandle, "WDFREQUEST", "WdfRequestSetInformation",
                SeenAt::TheCall},
        Mistake{ToyReadWrongHandleType, checks::rule::WrongHandleType, "WDFREQUEST", "WdfIoQueueGetDevice",
                SeenAt::TheCall},
        Mistake{ToyReadLeakPool, checks::rule::PoolLeak, "pool block", "driver unload", SeenAt::Unload},
        Mistake{ToyReadLeakReference, checks::rule::ReferenceLeak, "WDFMEMORY", "unplug", SeenAt::Unplug},
        Mistake{ToyReadMapUnbuiltMdl, checks::rule::MdlMisuse, "MDL", "MmMapLockedPagesSpecifyCache", SeenAt::TheCall}),
    [](const ::testing::TestParamInfo<Mistake>& info) { return std::string(info.param.rule); });

// The same rule when the object outlives the first completion (the driver holds a reference).
INSTANTIATE_TEST_SUITE_P(WhileReferenced, BrokenDriver,
                         ::testing::Values(Mistake{ToyReadDoubleCompleteReferenced, checks::rule::DoubleCompletion,
                                                   "WDFREQUEST", "WdfRequestComplete", SeenAt::TheCall}),
                         [](const ::testing::TestParamInfo<Mistake>& info) { return std::string(info.param.rule); });

TEST_F(ToyMachine, RebuildingAMappedPartialMdlLeaksItsMapping)
{
    Toy.WriteMode = ToyWritePartialLeak;
    auto h = openToy();
    auto expected = machine->checker().expect(checks::rule::MappingLeak);
    auto r = machine->write(h, std::vector<std::uint8_t>(512, 3));
    // The write still succeeds, so the lost mapping shows only in the checker's report, which must
    // name the rebuilding call and not the later teardown.
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(expected.seen().size(), 1u);
    EXPECT_EQ(expected.seen()[0].call, "IoBuildPartialMdl");
    EXPECT_NE(expected.seen()[0].object.find("MDL"), std::string::npos);
}

TEST_F(ToyMachine, AMappingLeftInPlaceOnALeakedMdlIsReportedWithTheMdl)
{
    Toy.ReadMode = ToyReadLeakMappedMdl;
    auto h = openToy();
    // Each expectation collects its own rule. The one leaked MDL yields two violations at unplug,
    // one for the mapping and one for the MDL, and both must be expected beforehand.
    auto mapping = machine->checker().expect(checks::rule::MappingLeak);
    auto mdl = machine->checker().expect(checks::rule::MdlLeak);
    EXPECT_EQ(machine->read(h, 64).status, STATUS_SUCCESS);
    machine->unplug(plugged.id);
    ASSERT_EQ(mapping.seen().size(), 1u);
    EXPECT_EQ(mapping.seen()[0].call, "unplug");
    ASSERT_EQ(mdl.seen().size(), 1u);
    EXPECT_NE(mdl.seen()[0].object.find("IoAllocateMdl"), std::string::npos) << mdl.seen()[0].describe();
}

TEST_F(ToyMachine, APoolTagOtherThanTheDriversIsReported)
{
    auto h = openToy();
    // Set after the open, so the single violation counted below comes from the control request.
    // That request still succeeds: a foreign tag is reported without failing the call.
    auto expected = machine->checker().expect(checks::rule::PoolTag);
    EXPECT_EQ(machine->deviceIoControl(h, TOY_IOCTL_POOL, {}, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(expected.seen().size(), 1u);
    EXPECT_EQ(expected.seen()[0].call, "WdfMemoryCreate");
}

TEST_F(ToyMachine, ARequestNeverCompletedIsReportedWhenTheDeviceGoes)
{
    // The driver keeps the request and ignores the purge.
    Toy.ReadMode = ToyReadPendForUnmark;
    auto h = openToy();
    auto op = machine->startRead(h, 16);
    {
        // The cancel routine that purge calls does not complete it either.
        auto expected = machine->checker().expect(checks::rule::RequestCompleted);
        // The kept request also shows up as a leaked reference, so this second rule is expected
        // too. Both expectations must outlive the unplug and end with this block.
        auto references = machine->checker().expect(checks::rule::ReferenceLeak);
        machine->unplug(plugged.id);
        EXPECT_FALSE(expected.seen().empty());
        EXPECT_FALSE(references.seen().empty());
    }
    // The operation must still finish for its caller after the unplug, with a cancelled status.
    EXPECT_EQ(machine->wait(op).status, STATUS_CANCELLED);
}

TEST(Unload, ARegistryKeyNeverClosedIsReportedAtUnload)
{
    // Toy is shared by all tests, so it is reset first and then changed; the reverse order would
    // lose the setting. Both come before the machine is built and the device plugged.
    ToyReset();
    Toy.LeaveKeyOpen = TRUE;
    host::Machine machine(testing_support::toyOptions());
    EXPECT_TRUE(machine.plug(std::make_shared<testing_support::TestLowerDevice>()).started());
    auto expected = machine.checker().expect(checks::rule::ObjectLeak);
    machine.shutdown();
    ASSERT_EQ(expected.seen().size(), 1u);
    EXPECT_NE(expected.seen()[0].object.find("WDFKEY"), std::string::npos);
    EXPECT_EQ(expected.seen()[0].call, "driver unload");
}

// Filled by collect, a plain function with no state of its own, and cleared at the start of the
// test that uses it.
std::vector<checks::Violation> hooked;
void collect(const checks::Violation& v)
{
    hooked.push_back(v);
}

TEST(Checker, AViolationNobodyExpectedReachesTheFailureHook)
{
    hooked.clear();
    // The previous hook is put back before the first ASSERT, so a failed assertion cannot leave
    // collect installed for later tests.
    auto previous = checks::setFailureHook(collect);
    checks::Checker checker;
    checker.report("SomeRule", "WDFREQUEST 0x1", "WdfRequestComplete", "detail");
    {
        // Destroyed at the closing brace with nothing seen, which itself counts as a violation.
        // The inner block makes that happen while collect is still the hook, giving the second
        // entry in hooked.
        auto expectation = checker.expect("OtherRule");
    }
    checks::setFailureHook(previous);
    ASSERT_EQ(hooked.size(), 2u);
    EXPECT_EQ(hooked[0].describe(), "SomeRule: WDFREQUEST 0x1 in WdfRequestComplete: detail");
    EXPECT_EQ(hooked[1].rule, "ExpectedViolationMissing");
    EXPECT_EQ(checker.unexpected().size(), 2u);
}

// Every allocation, creation and send the toy driver makes on its way
// through add, start, open and a read fails once in turn, and every run
// still ends cleanly (the toy driver unwinds what it built).
TEST(FaultSweep, EveryCallSiteOfAScenarioFailsOnceInTurn)
{
    std::vector<NTSTATUS> plugStatuses;
    // Runs once per plan. Every run resets Toy and builds a fresh machine, so the calls come in
    // the same order and a fault lands on the site it was planned for.
    auto scenario = [&](const checks::FaultPlan& plan) {
        ToyReset();
        Toy.ReadMode = ToyReadSend;
        auto options = testing_support::toyOptions();
        options.faults = plan;
        host::Machine machine(options);
        auto lower = std::make_shared<testing_support::TestLowerDevice>();
        auto plugged = machine.plug(lower);
        plugStatuses.push_back(plugged.status);
        // An injected fault may stop the plug or the open. The remaining steps are then skipped,
        // which is a valid outcome and not a test failure.
        if (plugged.started()) {
            auto paths = machine.interfacePaths(GUID_DEVINTERFACE_TOY);
            auto opened = machine.open(paths.at(0) + "\\x");
            if (opened.ok()) {
                auto r = machine.read(opened.handle, 32);
                // The read may fail, but it must not be left pending.
                EXPECT_FALSE(r.pending);
            }
        }
        return machine.faults().sites();
    };
    auto runs = checks::sweepFaults(scenario);
    ASSERT_GE(runs.size(), 6u);
    for (const auto& run : runs) {
        // A run whose fault was never reached would prove nothing about its site.
        EXPECT_TRUE(run.injected) << run.site;
    }
    int failedPlugs = 0;
    for (NTSTATUS s : plugStatuses) {
        failedPlugs += NT_SUCCESS(s) ? 0 : 1;
    }
    EXPECT_GE(failedPlugs, 4);  // device, both queues, interface, driver, registry key...
}

// The same plans the injector offers, given to a machine: the Nth call of the
// toy driver's plug and read fails and nothing else does; a seeded random plan
// repeats itself.
struct FaultRun {
    NTSTATUS plugStatus;
    // Calls counted by the injector; a clean run's total gives the range for nth plans.
    std::uint64_t calls;
    std::uint64_t injected;
    bool operator==(const FaultRun& o) const
    {
        return plugStatus == o.plugStatus && calls == o.calls && injected == o.injected;
    }
};

FaultRun runToyWith(const checks::FaultPlan& plan)
{
    ToyReset();
    Toy.ReadMode = ToyReadSend;
    auto options = testing_support::toyOptions();
    options.faults = plan;
    host::Machine machine(options);
    auto plugged = machine.plug(std::make_shared<testing_support::TestLowerDevice>());
    if (plugged.started()) {
        auto opened = machine.open(machine.interfacePaths(GUID_DEVINTERFACE_TOY).at(0) + "\\x");
        if (opened.ok()) {
            EXPECT_FALSE(machine.read(opened.handle, 32).pending);
        }
    }
    // Shut down before the counters are read, so that calls made during teardown are included in
    // them.
    machine.shutdown();
    return {plugged.status, machine.faults().calls(), machine.faults().injected()};
}

TEST(FaultPlans, TheNthCallFailsOnceAndARunWithoutFaultsHasNone)
{
    FaultRun clean = runToyWith(checks::FaultPlan::none());
    ASSERT_EQ(clean.plugStatus, STATUS_SUCCESS);
    ASSERT_GE(clean.calls, 5u);
    EXPECT_EQ(clean.injected, 0u);
    int failedPlugs = 0;
    // Plans count from 1, so the loop includes clean.calls itself. Up to the nth call a run
    // matches the clean one, hence exactly one injection each time.
    for (std::uint64_t n = 1; n <= clean.calls; ++n) {
        FaultRun r = runToyWith(checks::FaultPlan::nth(n));
        EXPECT_EQ(r.injected, 1u) << n;
        failedPlugs += NT_SUCCESS(r.plugStatus) ? 0 : 1;
    }
    EXPECT_GE(failedPlugs, 1);
    EXPECT_EQ(runToyWith(checks::FaultPlan::nth(1)).plugStatus, STATUS_INSUFFICIENT_RESOURCES);
    // One past the last call is never reached: with 9 clean calls, nth(10) injects nothing.
    EXPECT_EQ(runToyWith(checks::FaultPlan::nth(clean.calls + 1)).injected, 0u);
}

TEST(FaultPlans, ASeededRandomPlanRepeatsItselfAndSeedsDiffer)
{
    std::vector<FaultRun> runs;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        FaultRun first = runToyWith(checks::FaultPlan::random(seed, 0.2));
        // Equality covers the plug status and both counters, so a repeat must match in all three.
        EXPECT_EQ(runToyWith(checks::FaultPlan::random(seed, 0.2)), first) << seed;
        runs.push_back(first);
    }
    bool someInjected = false;
    bool someDiffer = false;
    for (const auto& r : runs) {
        // Checked across all twelve seeds, because a single seed may inject nothing or happen to
        // give the same result as the first.
        someInjected = someInjected || r.injected > 0;
        someDiffer = someDiffer || !(r == runs[0]);
    }
    EXPECT_TRUE(someInjected);
    EXPECT_TRUE(someDiffer);
}

}  // namespace
