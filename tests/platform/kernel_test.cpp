// The kernel's clock and scheduler, IRQL, faults, and the run-time helpers.
#include <gtest/gtest.h>

#include <ntddk.h>

#include "checks/faults.h"
#include "framework/kernel.h"
#include "host/machine.h"

namespace {

std::vector<int> orderOfSimultaneousEvents(std::uint64_t seed)
{
    fw::Scheduler s(fw::Mode::Deterministic, seed);
    std::vector<int> order;
    for (int i = 0; i < 8; ++i) {
        s.at(100, [&order, i] { order.push_back(i); });
    }
    s.runFor(200);
    return order;
}

TEST(Scheduler, EventsDueAtOnceRunInASeededOrder)
{
    EXPECT_EQ(orderOfSimultaneousEvents(7), orderOfSimultaneousEvents(7));
    bool someSeedDiffers = false;
    for (std::uint64_t seed = 1; seed < 6; ++seed) {
        someSeedDiffers = someSeedDiffers || orderOfSimultaneousEvents(seed) != orderOfSimultaneousEvents(seed + 100);
    }
    EXPECT_TRUE(someSeedDiffers);
    EXPECT_EQ(orderOfSimultaneousEvents(3).size(), 8u);
}

TEST(Scheduler, TimeAdvancesEventByEventAndStopsWhenNothingCanFinish)
{
    fw::Scheduler s(fw::Mode::Deterministic, 1);
    std::vector<std::uint64_t> seen;
    s.at(500, [&] { seen.push_back(s.now()); });
    s.at(200, [&] { seen.push_back(s.now()); s.after(100, [&] { seen.push_back(s.now()); }); });
    bool done = s.runUntil([&] { return seen.size() == 3; }, 10'000);
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{200, 300, 500}));
    // Nothing is due any more: the wait answers instead of blocking.
    EXPECT_FALSE(s.runUntil([] { return false; }, UINT64_MAX));
    // A limit before the next event leaves it queued.
    s.at(20'000, [&] { seen.push_back(s.now()); });
    EXPECT_FALSE(s.runUntil([&] { return seen.size() == 4; }, 15'000));
    EXPECT_EQ(s.pending(), 1u);
}

TEST(Kernel, PerformanceCounterFollowsTheVirtualClock)
{
    fw::Kernel kernel;
    fw::Kernel::Scope scope(kernel);
    kernel.scheduler().runFor(1'234'567);
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    EXPECT_EQ(counter.QuadPart, 12'345'670);
}

TEST(Kernel, IrqlIsPerThreadAndCallsCheckIt)
{
    fw::Kernel kernel;
    fw::Kernel::Scope scope(kernel);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    {
        fw::IrqlScope raised(DISPATCH_LEVEL);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        auto expected = kernel.checker().expect(checks::rule::Irql);
        EXPECT_FALSE(fw::requireIrqlAtMost(PASSIVE_LEVEL, "SomeSynchronousCall"));
        ASSERT_EQ(expected.seen().size(), 1u);
        EXPECT_EQ(expected.seen()[0].call, "SomeSynchronousCall");
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(fw::requireIrqlAtMost(PASSIVE_LEVEL, "SomeSynchronousCall"));
}

TEST(Faults, NthRandomAndSitePlans)
{
    static const int a = 0, b = 0;
    checks::FaultInjector f;
    f.setPlan(checks::FaultPlan::nth(3, static_cast<unsigned>(checks::FaultCategory::Allocation)));
    std::vector<bool> fails;
    for (int i = 0; i < 5; ++i) {
        fails.push_back(f.shouldFail(checks::FaultCategory::Allocation, "Alloc", &a));
        EXPECT_FALSE(f.shouldFail(checks::FaultCategory::Send, "Send", &b));  // not counted
    }
    EXPECT_EQ(fails, (std::vector<bool>{false, false, true, false, false}));

    auto sequence = [](std::uint64_t seed) {
        checks::FaultInjector g;
        g.setPlan(checks::FaultPlan::random(seed, 0.5));
        std::vector<bool> out;
        for (int i = 0; i < 32; ++i) {
            out.push_back(g.shouldFail(checks::FaultCategory::Send, "Send", &b));
        }
        return out;
    };
    EXPECT_EQ(sequence(11), sequence(11));
    EXPECT_NE(sequence(11), sequence(12));

    checks::FaultInjector h;
    std::string site = checks::FaultInjector::siteName(checks::FaultCategory::Send, "Send", &b);
    h.setPlan(checks::FaultPlan::atSite(site));
    EXPECT_FALSE(h.shouldFail(checks::FaultCategory::Send, "Send", &a));
    EXPECT_TRUE(h.shouldFail(checks::FaultCategory::Send, "Send", &b));
    EXPECT_FALSE(h.shouldFail(checks::FaultCategory::Send, "Send", &b));  // only its first call
    EXPECT_EQ(h.injected(), 1u);
    EXPECT_EQ(h.sites().size(), 2u);
}

TEST(RunTime, ListsAndStrings)
{
    LIST_ENTRY head;
    LIST_ENTRY items[3];
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    InsertTailList(&head, &items[1]);
    InsertHeadList(&head, &items[0]);
    InsertTailList(&head, &items[2]);
    EXPECT_EQ(RemoveHeadList(&head), &items[0]);
    RemoveEntryList(&items[2]);
    EXPECT_EQ(head.Flink, &items[1]);
    EXPECT_EQ(head.Blink, &items[1]);
    struct Holder {
        int value;
        LIST_ENTRY link;
    } holder{42, {}};
    EXPECT_EQ(CONTAINING_RECORD(&holder.link, Holder, link)->value, 42);

    UNICODE_STRING s;
    const WCHAR text[] = {'a', 'b', 'c', 0};
    RtlInitUnicodeString(&s, text);
    EXPECT_EQ(s.Length, 6);
    EXPECT_EQ(s.MaximumLength, 8);
}

TEST(Host, StatusesMapToTheWin32ErrorsOfTheIoManager)
{
    struct Case {
        NTSTATUS status;
        std::uint32_t error;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_PENDING, 997},
        {STATUS_CANCELLED, 995},
        {STATUS_INVALID_PARAMETER, 87},
        {STATUS_INVALID_DEVICE_REQUEST, 1},
        {STATUS_BUFFER_TOO_SMALL, 122},
        {STATUS_INSUFFICIENT_RESOURCES, 1450},
        {STATUS_INVALID_DEVICE_STATE, 22},
        {STATUS_DEVICE_NOT_CONNECTED, 1167},
        {STATUS_OBJECT_NAME_NOT_FOUND, 2},
        {STATUS_NO_SUCH_DEVICE, 2},
        {STATUS_UNSUCCESSFUL, 31},
        {STATUS_IO_TIMEOUT, 121},
        {STATUS_DEVICE_DATA_ERROR, 23},
        {STATUS_NOT_SUPPORTED, 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host::win32ErrorOf(c.status), c.error) << std::hex << c.status;
    }
}

}  // namespace

namespace {

TEST(Kernel, ASynchronousWaitThatNothingCanEndIsReportedNotHung)
{
    fw::Kernel kernel;
    fw::Kernel::Scope scope(kernel);
    auto hang = kernel.checker().expect(checks::rule::Hang);
    EXPECT_FALSE(kernel.waitFor([] { return false; }, "WdfUsbTargetDeviceSendControlTransferSynchronously", "a pipe"));
    ASSERT_EQ(hang.seen().size(), 1u);
    EXPECT_EQ(hang.seen()[0].call, "WdfUsbTargetDeviceSendControlTransferSynchronously");
    // Events that go on for ever do not make it wait for ever either.
    std::function<void()> tick = [&] { kernel.scheduler().after(1000, tick); };
    kernel.scheduler().after(1000, tick);
    EXPECT_FALSE(kernel.waitFor([] { return false; }, "AnotherCall", "a pipe"));
    EXPECT_EQ(hang.seen().size(), 2u);
    EXPECT_GE(kernel.scheduler().now(), 600'000'000u);
}

}  // namespace

namespace {

void pageableRoutine()
{
    PAGED_CODE();
}

TEST(Kernel, PagedCodeRequiresPassiveLevel)
{
    fw::Kernel kernel;
    fw::Kernel::Scope scope(kernel);
    pageableRoutine();  // at PASSIVE_LEVEL: fine
    fw::IrqlScope raised(DISPATCH_LEVEL);
    auto expected = kernel.checker().expect(checks::rule::Irql);
    pageableRoutine();
    ASSERT_EQ(expected.seen().size(), 1u);
    EXPECT_EQ(expected.seen()[0].call, "pageableRoutine");
}

}  // namespace
