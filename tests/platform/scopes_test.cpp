// Execution levels and synchronization scopes: at which IRQL the framework
// presents a request, and that a scope's callback is never entered twice.
#include "toy_fixture.h"

#include <optional>

#include "framework/queue.h"

namespace {

using testing_support::ToyMachine;

struct ChainCase {
    const char* name;
    TOY_READ_MODE mode;
    bool passiveLevel;
};

class ChainPresentation : public ToyMachine, public ::testing::WithParamInterface<ChainCase> {};

// Each request after the first is presented when the one before it completes
// in its completion routine, at DISPATCH_LEVEL. Without passive execution
// level the callback runs there and its PAGED_CODE() is caught; with it the
// framework presents from a worker at PASSIVE_LEVEL.
TEST_P(ChainPresentation, FollowsTheQueuesExecutionLevel)
{
    const ChainCase& c = GetParam();
    Toy.ReadMode = c.mode;
    target().delayUs = 100;
    auto h = openToy();
    std::optional<checks::Checker::Expectation> irql;
    if (!c.passiveLevel) {
        irql.emplace(machine->checker().expect(checks::rule::Irql));
    }
    std::vector<host::OperationId> ops;
    for (int i = 0; i < 3; ++i) {
        ops.push_back(machine->startRead(h, 16));
    }
    for (auto op : ops) {
        EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(Toy.ChainPresented, 3u);
    if (c.passiveLevel) {
        EXPECT_EQ(Toy.ChainAbovePassive, 0u);
        return;
    }
    EXPECT_EQ(Toy.ChainAbovePassive, 2u);
    auto seen = irql->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].call, "ToyChainRead") << seen[0].describe();
}

INSTANTIATE_TEST_SUITE_P(Levels, ChainPresentation,
                         ::testing::Values(ChainCase{"InheritedDispatch", ToyReadForwardChain, false},
                                           ChainCase{"Passive", ToyReadForwardPassiveChain, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToyMachine, PassiveExecutionLevelIsWhatTheQueueReports)
{
    fw::Kernel::Scope scope(machine->kernel());
    auto dispatchLevel = fw::object<fw::Queue>(Toy.ChainQueue, "test");
    auto passiveLevel = fw::object<fw::Queue>(Toy.PassiveChainQueue, "test");
    auto synchronized = fw::object<fw::Queue>(Toy.SyncQueue, "test");
    ASSERT_TRUE(dispatchLevel && passiveLevel && synchronized);
    EXPECT_FALSE(dispatchLevel->passiveCallbacks);
    EXPECT_TRUE(passiveLevel->passiveCallbacks);
    EXPECT_FALSE(synchronized->passiveCallbacks);
    EXPECT_TRUE(synchronized->synchronized);
}

// Request 1 is held; completing it presents 2, which completes itself inside
// EvtIoRead under the driver's spin lock, which makes 3 ready. The framework
// presents 3 after EvtIoRead of 2 has returned, not from inside it: the
// callback is never two deep and the driver's lock is never taken twice.
TEST_F(ToyMachine, ASynchronizedQueueNeverCallsItsCallbackFromInsideIt)
{
    Toy.ReadMode = ToyReadForwardNest;
    auto h = openToy();
    std::vector<host::OperationId> ops;
    for (int i = 0; i < 3; ++i) {
        ops.push_back(machine->startRead(h, 8));
    }
    EXPECT_EQ(Toy.NestPresented, 1u);  // sequential: the others wait
    EXPECT_TRUE(machine->wait(ops[1], 1000).pending);
    auto r = machine->deviceIoControl(h, TOY_IOCTL_COMPLETE_NEST_HELD, {}, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    for (auto op : ops) {
        EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(Toy.NestPresented, 3u);
    EXPECT_EQ(Toy.NestMostDepth, 1);
}

}  // namespace

namespace {

struct ClaimCase {
    const char* name;
    TOY_READ_MODE mode;
    bool broken;
};

class ClaimedCancel : public testing_support::ToyMachine, public ::testing::WithParamInterface<ClaimCase> {
protected:
    void SetUp() override {}
};

// Each cancel is due at the instant the request's sub-request completes, so
// the seed decides whether the completion runs before the claim, between the
// claim and the call of the cancel routine, or after both. A driver that
// completes as soon as unmarking says cancelled is caught in the middle case.
TEST_P(ClaimedCancel, TheRequestIsNotTheDriversUntilItsCancelRoutineRan)
{
    const ClaimCase& c = GetParam();
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto options = testing_support::toyOptions();
        options.seed = seed;
        start(options);
        Toy.ReadMode = c.mode;
        target().delayUs = 50;
        target().information = 8;
        auto h = openToy();
        std::optional<checks::Checker::Expectation> expected;
        if (c.broken) {
            expected.emplace(machine->checker().expect(checks::rule::CompleteCanceledReq));
        }
        std::vector<host::OperationId> ops;
        for (int i = 0; i < 20; ++i) {
            auto op = machine->startRead(h, 8);
            ops.push_back(op);
            host::Machine* m = machine.get();
            machine->kernel().scheduler().after(50, [m, op] { m->cancel(op); });
            machine->runFor(60);
        }
        for (auto op : ops) {
            auto r = machine->wait(op);
            ASSERT_FALSE(r.pending);
            EXPECT_EQ(r.status, STATUS_SUCCESS);
        }
        machine->settle();
        EXPECT_GT(Toy.UnmarkCancelled, 0u);  // the claim came first at least once
        EXPECT_EQ(Toy.UnmarkCancelled, Toy.CancelCalls);
        if (expected) {
            // The order is the seed's: each of these seeds puts some completion in the window.
            auto seen = expected->seen();
            ASSERT_FALSE(seen.empty());
            for (const auto& v : seen) {
                EXPECT_EQ(v.call, "WdfRequestCompleteWithInformation") << v.describe();
                EXPECT_NE(v.object.find("WDFREQUEST"), std::string::npos) << v.describe();
            }
        }
        machine->shutdown();
        expected.reset();
        machine.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Cancel, ClaimedCancel,
                         ::testing::Values(ClaimCase{"SecondFinisherCompletes", ToyReadCancelRace, false},
                                           ClaimCase{"CompletesAtOnce", ToyReadCompleteClaimed, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
