// Threaded mode: completions and cancellations from several threads at once.
// Run under ThreadSanitizer by the tsan preset.
#include "toy_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

using testing_support::ToyMachine;

class Threaded : public ToyMachine, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    void SetUp() override
    {
        auto options = testing_support::toyOptions(fw::Mode::Threaded);
        options.seed = GetParam();
        options.threads = 4;
        start(options);
    }
};

TEST_P(Threaded, SendsCompletionsAndCancelsRaceWithoutBreakingRules)
{
    Toy.ReadMode = ToyReadSend;
    target().delayUs = 300;
    auto h = openToy();
    std::vector<host::OperationId> ops;
    for (int i = 0; i < 40; ++i) {
        ops.push_back(machine->startRead(h, 16 + i));
    }
    for (std::size_t i = 0; i < ops.size(); i += 2) {
        machine->cancel(ops[i]);
    }
    int cancelled = 0;
    for (auto op : ops) {
        auto r = machine->wait(op);
        ASSERT_FALSE(r.pending);
        EXPECT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_CANCELLED) << std::hex << r.status;
        cancelled += r.status == STATUS_CANCELLED ? 1 : 0;
    }
    EXPECT_LE(cancelled, 20);
}

TEST_P(Threaded, CancelRoutinesRaceWithUnplug)
{
    Toy.ReadMode = ToyReadPendCancelable;
    auto h = openToy();
    std::vector<host::OperationId> ops;
    for (int i = 0; i < 10; ++i) {
        ops.push_back(machine->startRead(h, 8));
    }
    machine->cancel(ops[0]);
    machine->unplug(plugged.id);
    for (auto op : ops) {
        EXPECT_EQ(machine->wait(op).status, STATUS_CANCELLED);
    }
}

TEST_P(Threaded, UnmarkAndCancelRaceAndEachSideDoesItsPart)
{
    Toy.ReadMode = ToyReadCancelRace;
    target().delayUs = 50;
    target().information = 8;
    auto h = openToy();
    std::vector<host::OperationId> ops;
    for (int i = 0; i < 60; ++i) {
        ops.push_back(machine->startRead(h, 8));
        if (i % 3 == 0) {
            machine->cancel(ops.back());
        }
        if (i % 5 == 0) {
            machine->runFor(20);
        }
    }
    for (auto op : ops) {
        auto r = machine->wait(op);
        ASSERT_FALSE(r.pending);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
    }
    // Every claimed cancellation ran its routine, which dropped its reference.
    EXPECT_GT(Toy.CancelCalls, 0u);
    EXPECT_EQ(Toy.UnmarkCancelled, Toy.CancelCalls);
}

TEST_P(Threaded, CancelOnAnotherThreadMeetsTheUnmarkingCompletion)
{
    // The cancels above come from the test's thread while nothing else runs.
    // Here each cancel is due at the same moment as the sub-request's
    // completion, so the claim, the unmark and the cancel routine interleave
    // on worker threads in every order the seed and the workers give.
    Toy.ReadMode = ToyReadCancelRace;
    target().delayUs = 50;
    target().information = 8;
    auto h = openToy();
    std::vector<host::OperationId> ops;
    for (int i = 0; i < 60; ++i) {
        auto op = machine->startRead(h, 8);
        ops.push_back(op);
        host::Machine* m = machine.get();
        machine->kernel().scheduler().after(50, [m, op] { m->cancel(op); });
        if (i % 10 == 9) {
            machine->runFor(60);
        }
    }
    for (auto op : ops) {
        auto r = machine->wait(op);
        ASSERT_FALSE(r.pending);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 8u);
    }
    // A claimed cancel routine may still be running after the completion
    // it lost to has reached the caller; let it finish before counting.
    machine->settle();
    EXPECT_GT(Toy.CancelCalls, 0u);
    EXPECT_EQ(Toy.UnmarkCancelled, Toy.CancelCalls);
}

TEST_P(Threaded, ASynchronousSendIsFinishedByItsSenderAloneWhicheverThreadCompletesIt)
{
    // A worker may deliver the lower edge's completion while the sender is
    // already looking: the framework must neither run a completion routine
    // nor complete the request itself for a synchronous send.
    Toy.ReadMode = ToyReadSendSynchronously;
    target().delayUs = 30;
    target().information = 8;
    auto h = openToy();
    for (int i = 0; i < 40; ++i) {
        auto r = machine->read(h, 8);
        ASSERT_FALSE(r.pending);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 8u);
    }
}

TEST_P(Threaded, CompletionsRunOnSeveralThreadsAtOnce)
{
    // The first completion waits for a second one to run beside it; a mode
    // that delivered one completion at a time would never let it in.
    Toy.ReadMode = ToyReadSend;
    target().delayUs = 100;
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;
    int mostAtOnce = 0;
    std::set<std::thread::id> threads;
    target().beforeFinish = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        mostAtOnce = std::max(mostAtOnce, ++inside);
        arrived.notify_all();
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return mostAtOnce >= 2; });
        --inside;
    };
    auto h = openToy();
    std::vector<host::OperationId> ops;
    for (int i = 0; i < 8; ++i) {
        ops.push_back(machine->startRead(h, 16));
    }
    for (auto op : ops) {
        EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
    }
    target().beforeFinish = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_GE(mostAtOnce, 2);
    EXPECT_GE(threads.size(), 2u);
}

// An event due 1000 us after another runs while the first still runs: the
// clock moved on during a callback. A scheduler that held the clock until
// the first returned would leave it waiting for the second until it gave up.
TEST_P(Threaded, TheClockMovesOnWhileAnEventRuns)
{
    fw::Scheduler s(fw::Mode::Threaded, GetParam(), 2000);
    s.startWorkers(2, {});
    std::mutex mutex;
    std::condition_variable changed;
    bool secondStarted = false;
    bool firstSawSecond = false;
    std::uint64_t secondStartedAt = 0;
    std::atomic<int> finished{0};
    s.at(100, [&] {
        std::unique_lock<std::mutex> lock(mutex);
        firstSawSecond = changed.wait_for(lock, std::chrono::seconds(10), [&] { return secondStarted; });
        ++finished;
    });
    s.at(1100, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        secondStarted = true;
        secondStartedAt = s.now();
        changed.notify_all();
        ++finished;
    });
    EXPECT_TRUE(s.runUntil([&] { return finished == 2; }, 10'000));
    s.stopWorkers();
    EXPECT_TRUE(firstSawSecond);
    EXPECT_GE(secondStartedAt, 1100u);
}

// Several program threads open, read, cancel and close at once, while the
// driver's sub-requests complete and its cancel routines run on the workers.
TEST_P(Threaded, ProgramThreadsReadCancelAndCloseAtOnce)
{
    Toy.ReadMode = ToyReadCancelRace;
    target().delayUs = 40;
    target().information = 8;
    constexpr int kThreads = 4;
    constexpr int kReads = 12;
    std::atomic<int> succeeded{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto h = openToy();
            std::vector<host::OperationId> ops;
            for (int i = 0; i < kReads; ++i) {
                ops.push_back(machine->startRead(h, 8));
                if ((i + t) % 3 == 0) {
                    machine->cancel(ops.back());
                }
                if (i % 4 == 3) {
                    machine->runFor(30);
                }
            }
            // Closing with reads still out: they finish, then the file goes.
            machine->close(h);
            for (auto op : ops) {
                auto r = machine->wait(op);
                if (r.pending) {
                    ++other;
                } else if (r.status == STATUS_SUCCESS && r.information == 8) {
                    ++succeeded;
                } else if (r.status == STATUS_CANCELLED) {
                    ++cancelled;
                } else {
                    ++other;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    machine->settle();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(succeeded + cancelled, kThreads * kReads);
    EXPECT_EQ(Toy.UnmarkCancelled, Toy.CancelCalls);
}

// The synchronized queue's callbacks, presented from several program threads
// at once, never overlap: ToySyncRead counts how many run at a time, and
// under ThreadSanitizer its unlocked counter is a data race unless the
// queue's scope serialises it.
TEST_P(Threaded, ASynchronizedQueueRunsOneCallbackAtATimeAcrossThreads)
{
    Toy.ReadMode = ToyReadForward;
    constexpr int kThreads = 4;
    constexpr int kReads = 25;
    std::atomic<int> failed{0};
    std::atomic<NTSTATUS> firstFailure{STATUS_SUCCESS};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            auto h = openToy();
            for (int i = 0; i < kReads; ++i) {
                auto r = machine->read(h, 16);
                if (r.pending || r.status != STATUS_SUCCESS) {
                    NTSTATUS none = STATUS_SUCCESS;
                    firstFailure.compare_exchange_strong(none, r.status);
                    ++failed;
                }
            }
            machine->close(h);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failed.load(), 0) << "first failure: status " << std::hex << firstFailure.load();
    EXPECT_EQ(Toy.SyncPresented, unsigned(kThreads * kReads));
    EXPECT_EQ(Toy.SyncMostDepth, 1);
}

// One program thread plugs and unplugs a second device while another reads
// from the first and looks devices up: the host's list of devices changes
// under its lock and is read under it (otherwise a data race under
// ThreadSanitizer).
TEST_P(Threaded, DevicesComeAndGoWhileAnotherThreadReadsAndLooksThemUp)
{
    Toy.ReadMode = ToyReadComplete;
    auto h = openToy();
    constexpr int kReads = 40;
    std::atomic<bool> reading{true};
    std::atomic<int> failed{0};
    std::thread reader([&] {
        for (int i = 0; i < kReads; ++i) {
            auto r = machine->read(h, 16);
            if (r.pending || r.status != STATUS_SUCCESS || r.information != 16) {
                ++failed;
            }
            auto ids = machine->devices();
            if (std::find(ids.begin(), ids.end(), plugged.id) == ids.end()) {
                ++failed;
            }
            if (machine->interfacePaths(GUID_DEVINTERFACE_TOY).empty() || !machine->device(plugged.id)) {
                ++failed;
            }
        }
        reading = false;
    });
    int cycles = 0;
    for (; cycles < 200 && (reading || cycles == 0); ++cycles) {
        auto other = machine->plug(std::make_shared<testing_support::TestLowerDevice>());
        EXPECT_TRUE(other.started()) << std::hex << other.status;
        machine->unplug(other.id);
    }
    reader.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(machine->devices(), std::vector<host::DeviceId>{plugged.id});
    EXPECT_EQ(Toy.AddCount, unsigned(1 + cycles));
}

// Two waiting threads, one inside an event: the event that ends the inner wait ends
// while the outer waiter looks. Nothing is then running or due, but the inner waiter
// has yet to look at its condition and will go on and end the outer wait; concluding
// there that nothing can end it would report a hang that is not one.
TEST_P(Threaded, AWaitDoesNotGiveUpWhileAnotherWaiterHasYetToLook)
{
    fw::Scheduler s(fw::Mode::Threaded, GetParam(), 2000);
    s.startWorkers(2, {});
    std::atomic<bool> innerMayEnd{false};
    std::atomic<bool> innerEnded{false};
    std::atomic<bool> innerWaitEnded{false};
    s.at(0, [&] {
        // Looking takes a while: the outer waiter is the first to see the other event end.
        innerWaitEnded = s.runUntil(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return innerMayEnd.load();
            },
            10'000);
        innerEnded = true;
    });
    s.at(0, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        innerMayEnd = true;
    });
    EXPECT_TRUE(s.runUntil([&] { return innerEnded.load(); }, 10'000));
    EXPECT_TRUE(innerWaitEnded.load());
    s.stopWorkers();
}

namespace {
std::atomic<bool> slowItemStarted{false};
std::atomic<bool> slowItemReturned{false};

// A work item of `callback`, a child of `parent`.
WDFWORKITEM createWorkItem(PFN_WDF_WORKITEM callback, WDFOBJECT parent)
{
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, callback);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = parent;
    WDFWORKITEM item = nullptr;
    EXPECT_EQ(WdfWorkItemCreate(&config, &attributes, &item), STATUS_SUCCESS);
    return item;
}

// Yields until `done`, for at most 10 s of real time.
template <class Done>
void waitUntil(Done done)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::yield();
    }
}

void SlowWorkItem(WDFWORKITEM WorkItem)
{
    slowItemStarted = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Its usual end, met by its parent's deletion waiting for it.
    WdfObjectDelete(WorkItem);
    slowItemReturned = true;
}
}  // namespace

// Deleting a work item's parent deletes the work item, which waits for its callback
// running on another thread to return: what the callback uses is still there.
TEST_P(Threaded, DeletingAWorkItemsParentWaitsForItsRunningCallback)
{
    fw::Kernel::Scope scope(machine->kernel());
    WDFOBJECT parent = nullptr;
    ASSERT_EQ(WdfObjectCreate(WDF_NO_OBJECT_ATTRIBUTES, &parent), STATUS_SUCCESS);
    WDFWORKITEM item = createWorkItem(SlowWorkItem, parent);
    ASSERT_NE(item, nullptr);
    slowItemStarted = false;
    slowItemReturned = false;
    WdfWorkItemEnqueue(item);
    waitUntil([] { return slowItemStarted.load(); });
    ASSERT_TRUE(slowItemStarted) << "no worker ran the work item";

    WdfObjectDelete(parent);
    EXPECT_TRUE(slowItemReturned) << "the deletion did not wait for the running callback";
}

namespace {
std::atomic<bool> slowRoutineEntered{false};
std::atomic<bool> slowRoutineReturned{false};

void SlowCompletionRoutine(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS, WDFCONTEXT)
{
    slowRoutineEntered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    slowRoutineReturned = true;
}
}  // namespace

// A stop that cancels what was sent waits for a completion routine still running on another
// thread: the request has left the lower edge, but its routine has not returned.
TEST_P(Threaded, AStopWithCancelSentIoWaitsForACompletionRoutineRunningElsewhere)
{
    fw::Kernel::Scope scope(machine->kernel());
    WDFREQUEST request = nullptr;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, Toy.Target, &request), STATUS_SUCCESS);
    slowRoutineEntered = false;
    slowRoutineReturned = false;
    target().delayUs = 0;  // due at once: a worker completes it without waiting for the clock
    WdfRequestSetCompletionRoutine(request, SlowCompletionRoutine, nullptr);
    ASSERT_TRUE(WdfRequestSend(request, Toy.Target, WDF_NO_SEND_OPTIONS));
    waitUntil([] { return slowRoutineEntered.load(); });
    ASSERT_TRUE(slowRoutineEntered) << "no worker completed the request";

    WdfIoTargetStop(Toy.Target, WdfIoTargetCancelSentIo);
    EXPECT_TRUE(slowRoutineReturned) << "the stop did not wait for the running completion routine";
    EXPECT_EQ(WdfIoTargetStart(Toy.Target), STATUS_SUCCESS);
    WdfObjectDelete(request);
}

namespace {
std::atomic<int> againRuns{0};
std::atomic<int> againRunning{0};
std::atomic<int> againMostAtOnce{0};

// The first run queues the work item again and stays until the second has begun beside it.
void RunsAgainWorkItem(WDFWORKITEM WorkItem)
{
    const int now = ++againRunning;
    againMostAtOnce = std::max(againMostAtOnce.load(), now);
    if (++againRuns == 1) {
        WdfWorkItemEnqueue(WorkItem);
        waitUntil([] { return againRuns >= 2; });
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    --againRunning;
}
}  // namespace

// A work item queued again while its callback runs runs again, on another thread beside the
// first run; a flush returns only once every run has returned.
TEST_P(Threaded, AFlushWaitsForEveryRunOfAWorkItemQueuedAgainWhileItRuns)
{
    fw::Kernel::Scope scope(machine->kernel());
    WDFOBJECT parent = nullptr;
    ASSERT_EQ(WdfObjectCreate(WDF_NO_OBJECT_ATTRIBUTES, &parent), STATUS_SUCCESS);
    WDFWORKITEM item = createWorkItem(RunsAgainWorkItem, parent);
    ASSERT_NE(item, nullptr);
    againRuns = 0;
    againRunning = 0;
    againMostAtOnce = 0;
    WdfWorkItemEnqueue(item);
    waitUntil([] { return againRuns >= 1; });
    ASSERT_GE(againRuns.load(), 1) << "no worker ran the work item";

    WdfWorkItemFlush(item);
    EXPECT_EQ(againRuns.load(), 2);
    EXPECT_EQ(againRunning.load(), 0) << "the flush returned while a run was under way";
    EXPECT_EQ(againMostAtOnce.load(), 2);
    WdfObjectDelete(parent);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Threaded, ::testing::Values(1u, 2u, 3u));

}  // namespace
