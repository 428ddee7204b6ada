// The kernel's clock and scheduler, IRQL, faults, and the run-time helpers.
#include <gtest/gtest.h>

#include <ntddk.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "checks/faults.h"
#include "framework/kernel.h"
#include "framework/registry.h"
#include "host/machine.h"
#include "status/win32_errors.h"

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
    s.at(200, [&] {
        seen.push_back(s.now());
        s.after(100, [&] { seen.push_back(s.now()); });
    });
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

// Threaded: the events waiting are counted on one thread while workers take them and add
// more on others (ThreadSanitizer sees any access without the scheduler's lock).
TEST(Scheduler, PendingEventsAreCountedWhileWorkersAddAndTakeThem)
{
    fw::Scheduler s(fw::Mode::Threaded, 3, 100);
    constexpr int kLinks = 300;
    std::atomic<int> ran{0};
    std::function<void()> link = [&] {
        if (++ran < kLinks) {
            s.after(10, link);
            s.after(10, [] {});
        }
    };
    s.startWorkers(3, {});
    s.at(0, link);
    // Counted at every look while the chain runs; it ends with nothing left.
    EXPECT_TRUE(s.runUntil([&] { return s.pending() == 0 && ran.load() >= kLinks; }, 10'000'000));
    EXPECT_EQ(ran.load(), kLinks);
    s.stopWorkers();
}

// The Parameters key written and read on several threads at once, as device adds on
// several processors do, with nothing else between them (ThreadSanitizer sees any access
// without the registry's lock): each thread writes its own value and reads its own and
// its neighbour's, new names coming in as it goes.
TEST(Registry, ValuesWrittenAndReadOnSeveralThreadsAtOnce)
{
    fw::Registry registry(fw::Locking::Threads);
    constexpr int kThreads = 4;
    constexpr std::uint32_t kRounds = 500;
    auto nameOf = [](int thread, std::uint32_t round) {
        return u"Value" + std::u16string(1, char16_t(u'0' + thread)) + std::u16string(1, char16_t(u'a' + round / 50));
    };
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (std::uint32_t i = 0; i < kRounds; ++i) {
                registry.set(nameOf(t, i), i);
                const auto own = registry.get(nameOf(t, i));
                const auto neighbour = registry.get(nameOf((t + 1) % kThreads, i));
                if (own != i || (neighbour && *neighbour >= kRounds)) {
                    ++wrong;
                }
            }
        });
    }
    go.store(true);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(registry.get(nameOf(3, kRounds - 1)), kRounds - 1);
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

// Sites are remembered by address, but named, listed and matched by their text.
TEST(Faults, SitesAreOneEntryPerNameAndAddress)
{
    static const int a = 0, b = 0;
    static const char sendHere[] = "Send";
    static const char sendThere[] = "Send";  // same text, another pointer
    checks::FaultInjector f;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(f.shouldFail(checks::FaultCategory::Send, sendHere, &a));
        EXPECT_FALSE(f.shouldFail(checks::FaultCategory::Send, sendThere, &a));
        EXPECT_FALSE(f.shouldFail(checks::FaultCategory::Allocation, sendHere, &a));
        EXPECT_FALSE(f.shouldFail(checks::FaultCategory::Send, sendHere, &b));
    }
    const std::vector<std::string> expected{
        checks::FaultInjector::siteName(checks::FaultCategory::Send, "Send", &a),
        checks::FaultInjector::siteName(checks::FaultCategory::Allocation, "Send", &a),
        checks::FaultInjector::siteName(checks::FaultCategory::Send, "Send", &b)};
    EXPECT_EQ(f.sites(), expected);

    // A plan for a site already seen, reached under the other pointer to its name.
    f.setPlan(checks::FaultPlan::atSite(expected[0]));
    EXPECT_FALSE(f.shouldFail(checks::FaultCategory::Send, sendHere, &b));
    EXPECT_FALSE(f.shouldFail(checks::FaultCategory::Allocation, sendHere, &a));
    EXPECT_TRUE(f.shouldFail(checks::FaultCategory::Send, sendThere, &a));
    EXPECT_FALSE(f.shouldFail(checks::FaultCategory::Send, sendHere, &a));
    EXPECT_EQ(f.injected(), 1u);
    EXPECT_EQ(f.sites(), expected);

    // A new plan fires again; a plan naming no site fails nothing.
    f.setPlan(checks::FaultPlan::atSite(expected[2]));
    EXPECT_TRUE(f.shouldFail(checks::FaultCategory::Send, sendThere, &b));
    f.setPlan(checks::FaultPlan::atSite("send:Send@0x1"));
    EXPECT_FALSE(f.shouldFail(checks::FaultCategory::Send, sendHere, &a));
    EXPECT_FALSE(f.shouldFail(checks::FaultCategory::Send, sendHere, &b));
    EXPECT_EQ(f.injected(), 0u);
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
        {STATUS_DEVICE_BUSY, 170},
        {STATUS_BUFFER_OVERFLOW, 234},
        {STATUS_DEVICE_POWER_FAILURE, 21},
        {STATUS_INVALID_INFO_CLASS, 87},
        {STATUS_NO_MORE_FILES, 18},
        {STATUS_MORE_ENTRIES, 234},
        {STATUS_OBJECT_NAME_EXISTS, 183},
        {STATUS_DELETE_PENDING, 5},
        {static_cast<NTSTATUS>(0xC0000099L), 317},  // a status with no mapping
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host::win32ErrorOf(c.status), c.error) << std::hex << c.status;
        EXPECT_EQ(RtlNtStatusToDosError(c.status), c.error) << std::hex << c.status;
    }
}

// The host's error table (shared with corvane-ctl, which prints its names)
// holds each status under the value and the name the platform gives it.
TEST(Host, ErrorTableRowsCarryThePlatformsValuesAndNames)
{
#define ROW(status)     \
    {                   \
        status, #status \
    }
    const struct {
        NTSTATUS status;
        const char* name;
    } statuses[] = {
        ROW(STATUS_SUCCESS),
        ROW(STATUS_TIMEOUT),
        ROW(STATUS_PENDING),
        ROW(STATUS_MORE_ENTRIES),
        ROW(STATUS_OBJECT_NAME_EXISTS),
        ROW(STATUS_BUFFER_OVERFLOW),
        ROW(STATUS_NO_MORE_FILES),
        ROW(STATUS_DEVICE_BUSY),
        ROW(STATUS_NO_MORE_ENTRIES),
        ROW(STATUS_UNSUCCESSFUL),
        ROW(STATUS_NOT_IMPLEMENTED),
        ROW(STATUS_INVALID_INFO_CLASS),
        ROW(STATUS_INFO_LENGTH_MISMATCH),
        ROW(STATUS_ACCESS_VIOLATION),
        ROW(STATUS_INVALID_HANDLE),
        ROW(STATUS_INVALID_PARAMETER),
        ROW(STATUS_NO_SUCH_DEVICE),
        ROW(STATUS_NO_SUCH_FILE),
        ROW(STATUS_INVALID_DEVICE_REQUEST),
        ROW(STATUS_END_OF_FILE),
        ROW(STATUS_MORE_PROCESSING_REQUIRED),
        ROW(STATUS_NO_MEMORY),
        ROW(STATUS_ACCESS_DENIED),
        ROW(STATUS_BUFFER_TOO_SMALL),
        ROW(STATUS_OBJECT_TYPE_MISMATCH),
        ROW(STATUS_OBJECT_NAME_INVALID),
        ROW(STATUS_OBJECT_NAME_NOT_FOUND),
        ROW(STATUS_OBJECT_NAME_COLLISION),
        ROW(STATUS_OBJECT_PATH_NOT_FOUND),
        ROW(STATUS_DATA_OVERRUN),
        ROW(STATUS_DATA_ERROR),
        ROW(STATUS_DELETE_PENDING),
        ROW(STATUS_INTEGER_OVERFLOW),
        ROW(STATUS_INSUFFICIENT_RESOURCES),
        ROW(STATUS_DEVICE_DATA_ERROR),
        ROW(STATUS_DEVICE_NOT_CONNECTED),
        ROW(STATUS_DEVICE_POWER_FAILURE),
        ROW(STATUS_DEVICE_NOT_READY),
        ROW(STATUS_IO_TIMEOUT),
        ROW(STATUS_NOT_SUPPORTED),
        ROW(STATUS_DEVICE_DOES_NOT_EXIST),
        ROW(STATUS_REQUEST_NOT_ACCEPTED),
        ROW(STATUS_INVALID_USER_BUFFER),
        ROW(STATUS_CANCELLED),
        ROW(STATUS_INVALID_DEVICE_STATE),
        ROW(STATUS_IO_DEVICE_ERROR),
        ROW(STATUS_INVALID_BUFFER_SIZE),
        ROW(STATUS_NOT_FOUND),
        ROW(STATUS_REQUEST_ABORTED),
        ROW(STATUS_DEVICE_REMOVED),
        ROW(STATUS_POWER_STATE_INVALID),
    };
#undef ROW
    for (const auto& s : statuses) {
        const auto* row = win32_errors::rowOf(static_cast<std::uint32_t>(s.status));
        ASSERT_NE(row, nullptr) << s.name << " is not in the table";
        EXPECT_STREQ(row->name, s.name);
    }
}

TEST(Host, StatusCodesHaveTheirPublishedValues)
{
    // User-mode software and logs compare these numbers, not the names.
    struct Case {
        NTSTATUS status;
        std::uint32_t value;
        const char* name;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, 0x00000000, "SUCCESS"},
        {STATUS_ALERTED, 0x00000101, "ALERTED"},
        {STATUS_TIMEOUT, 0x00000102, "TIMEOUT"},
        {STATUS_PENDING, 0x00000103, "PENDING"},
        {STATUS_REPARSE, 0x00000104, "REPARSE"},
        {STATUS_MORE_ENTRIES, 0x00000105, "MORE_ENTRIES"},
        {STATUS_OBJECT_NAME_EXISTS, 0x40000000, "OBJECT_NAME_EXISTS"},
        {STATUS_BUFFER_OVERFLOW, 0x80000005, "BUFFER_OVERFLOW"},
        {STATUS_NO_MORE_FILES, 0x80000006, "NO_MORE_FILES"},
        {STATUS_DEVICE_BUSY, 0x80000011, "DEVICE_BUSY"},
        {STATUS_NO_MORE_ENTRIES, 0x8000001A, "NO_MORE_ENTRIES"},
        {STATUS_UNSUCCESSFUL, 0xC0000001, "UNSUCCESSFUL"},
        {STATUS_NOT_IMPLEMENTED, 0xC0000002, "NOT_IMPLEMENTED"},
        {STATUS_INVALID_INFO_CLASS, 0xC0000003, "INVALID_INFO_CLASS"},
        {STATUS_INFO_LENGTH_MISMATCH, 0xC0000004, "INFO_LENGTH_MISMATCH"},
        {STATUS_ACCESS_VIOLATION, 0xC0000005, "ACCESS_VIOLATION"},
        {STATUS_INVALID_HANDLE, 0xC0000008, "INVALID_HANDLE"},
        {STATUS_INVALID_PARAMETER, 0xC000000D, "INVALID_PARAMETER"},
        {STATUS_NO_SUCH_DEVICE, 0xC000000E, "NO_SUCH_DEVICE"},
        {STATUS_NO_SUCH_FILE, 0xC000000F, "NO_SUCH_FILE"},
        {STATUS_INVALID_DEVICE_REQUEST, 0xC0000010, "INVALID_DEVICE_REQUEST"},
        {STATUS_END_OF_FILE, 0xC0000011, "END_OF_FILE"},
        {STATUS_MORE_PROCESSING_REQUIRED, 0xC0000016, "MORE_PROCESSING_REQUIRED"},
        {STATUS_NO_MEMORY, 0xC0000017, "NO_MEMORY"},
        {STATUS_ACCESS_DENIED, 0xC0000022, "ACCESS_DENIED"},
        {STATUS_BUFFER_TOO_SMALL, 0xC0000023, "BUFFER_TOO_SMALL"},
        {STATUS_OBJECT_TYPE_MISMATCH, 0xC0000024, "OBJECT_TYPE_MISMATCH"},
        {STATUS_OBJECT_NAME_INVALID, 0xC0000033, "OBJECT_NAME_INVALID"},
        {STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034, "OBJECT_NAME_NOT_FOUND"},
        {STATUS_OBJECT_NAME_COLLISION, 0xC0000035, "OBJECT_NAME_COLLISION"},
        {STATUS_OBJECT_PATH_NOT_FOUND, 0xC000003A, "OBJECT_PATH_NOT_FOUND"},
        {STATUS_DATA_OVERRUN, 0xC000003C, "DATA_OVERRUN"},
        {STATUS_DATA_ERROR, 0xC000003E, "DATA_ERROR"},
        {STATUS_DELETE_PENDING, 0xC0000056, "DELETE_PENDING"},
        {STATUS_INTEGER_OVERFLOW, 0xC0000095, "INTEGER_OVERFLOW"},
        {STATUS_INSUFFICIENT_RESOURCES, 0xC000009A, "INSUFFICIENT_RESOURCES"},
        {STATUS_DEVICE_DATA_ERROR, 0xC000009C, "DEVICE_DATA_ERROR"},
        {STATUS_DEVICE_NOT_CONNECTED, 0xC000009D, "DEVICE_NOT_CONNECTED"},
        {STATUS_DEVICE_POWER_FAILURE, 0xC000009E, "DEVICE_POWER_FAILURE"},
        {STATUS_DEVICE_NOT_READY, 0xC00000A3, "DEVICE_NOT_READY"},
        {STATUS_IO_TIMEOUT, 0xC00000B5, "IO_TIMEOUT"},
        {STATUS_NOT_SUPPORTED, 0xC00000BB, "NOT_SUPPORTED"},
        {STATUS_DEVICE_DOES_NOT_EXIST, 0xC00000C0, "DEVICE_DOES_NOT_EXIST"},
        {STATUS_REQUEST_NOT_ACCEPTED, 0xC00000D0, "REQUEST_NOT_ACCEPTED"},
        {STATUS_INVALID_USER_BUFFER, 0xC00000E8, "INVALID_USER_BUFFER"},
        {STATUS_CANCELLED, 0xC0000120, "CANCELLED"},
        {STATUS_INVALID_DEVICE_STATE, 0xC0000184, "INVALID_DEVICE_STATE"},
        {STATUS_IO_DEVICE_ERROR, 0xC0000185, "IO_DEVICE_ERROR"},
        {STATUS_INVALID_BUFFER_SIZE, 0xC0000206, "INVALID_BUFFER_SIZE"},
        {STATUS_NOT_FOUND, 0xC0000225, "NOT_FOUND"},
        {STATUS_REQUEST_ABORTED, 0xC0000240, "REQUEST_ABORTED"},
        {STATUS_DEVICE_REMOVED, 0xC00002B6, "DEVICE_REMOVED"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::uint32_t>(c.status), c.value) << "STATUS_" << c.name;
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
