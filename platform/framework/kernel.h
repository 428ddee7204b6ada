// One simulated machine's kernel: its virtual clock and event scheduler, the
// checker, the fault injector, the object table, pool and MDL bookkeeping and
// the registry. Calls that take no handle find it through the thread's
// current kernel, which the host sets while it runs driver code and which
// worker threads set for themselves. Nothing else is global.
#pragma once

#include <ntddk.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checks/checker.h"
#include "checks/faults.h"

namespace fw {

class Object;
class ObjectTable;
class MdlTable;
class PoolTable;
class Registry;

enum class Mode {
    Deterministic,  // one thread; events due at once run in a seeded random order
    Threaded,       // worker threads run due events concurrently, for race tests
};

// Virtual time in microseconds. Events run when time reaches them; in
// deterministic mode the thread that waits runs them, in threaded mode the
// workers (and any waiting thread) do. In threaded mode the clock does not
// wait for running events: a waiting thread moves it on to the next event as
// long as that is at most `skewUs` past the oldest event still running, so
// events due at different instants (consecutive frames, a work item and a
// completion) run at the same time, as on a real machine.
class Scheduler {
public:
    Scheduler(Mode mode, std::uint64_t seed, std::uint64_t skewUs = 0);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    std::uint64_t now() const;
    void at(std::uint64_t timeUs, std::function<void()> fn);
    void after(std::uint64_t delayUs, std::function<void()> fn);

    // Runs events, advancing virtual time from event to event but never past
    // limitUs, until done() is true. Returns done(); false means nothing that
    // is due before the limit can make it true (the caller reports "pending").
    bool runUntil(const std::function<bool()>& done, std::uint64_t limitUs);
    // Runs everything due up to now + us, then sets the clock to now + us.
    void runFor(std::uint64_t us);
    // True when no event is queued or running.
    bool idle() const;
    std::size_t pending() const;

    void startWorkers(unsigned count, std::function<void()> threadSetup);
    void stopWorkers();

    // A program thread inside a host call (an open, a start, a cancel, a
    // close, a plug, an unplug, a power change) may still hand the framework
    // work that ends another thread's wait: while one is, a waiting thread
    // does not conclude that nothing can.
    class Activity {
    public:
        explicit Activity(Scheduler& scheduler);
        ~Activity();
        Activity(const Activity&) = delete;
        Activity& operator=(const Activity&) = delete;

    private:
        Scheduler& scheduler_;
    };

private:
    struct Key {
        std::uint64_t time;
        std::uint64_t order;  // seeded random tie-break among events due at once
        std::uint64_t seq;
        bool operator<(const Key& o) const
        {
            if (time != o.time) return time < o.time;
            if (order != o.order) return order < o.order;
            return seq < o.seq;
        }
    };
    bool takeDue(std::function<void()>& fn, std::uint64_t& due);
    void runTaken(std::unique_lock<std::mutex>& lock, std::function<void()>& fn, std::uint64_t due);
    bool mayAdvanceTo(std::uint64_t time, std::uint64_t limitUs) const;
    bool everyWaiterLooked() const;
    void workerLoop(std::function<void()> threadSetup);

    Mode mode_;
    std::uint64_t skewUs_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Key, std::function<void()>> events_;
    std::mt19937_64 random_;
    std::uint64_t now_ = 0;
    std::uint64_t seq_ = 0;
    unsigned running_ = 0;                     // threads executing an event (not counting those waiting inside one)
    std::multiset<std::uint64_t> runningDue_;  // when the events being run were due (the same count)
    unsigned active_ = 0;                      // program threads inside a host call, not counting those waiting
    std::multiset<std::uint64_t> waitLimits_;  // of the threads in runUntil: workers move the clock up to these
    // Bumped by whatever may make a waiting thread's condition true (an event added,
    // ended or the clock moved, a host call ended, a wait ended). A waiter concludes
    // that nothing can end its wait only once every waiter has looked at its own
    // condition since the last bump: another may be about to go on.
    std::uint64_t changes_ = 0;
    std::set<std::uint64_t*> lookedAt_;  // of each thread in runUntil: changes_ when it last looked
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

struct KernelOptions {
    Mode mode = Mode::Deterministic;
    std::uint64_t seed = 1;
    unsigned threads = 4;                             // worker threads in threaded mode
    std::uint64_t skewUs = 2000;                      // threaded mode: how far the clock may pass a running event
    std::uint32_t requiredPoolTag = 0;                // 0: any tag; otherwise driver allocations must use it
    std::uint64_t performanceFrequency = 10'000'000;  // KeQueryPerformanceCounter ticks per second
};

class Kernel {
public:
    explicit Kernel(KernelOptions options = {});
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    const KernelOptions& options() const { return options_; }
    Scheduler& scheduler() { return scheduler_; }
    checks::Checker& checker() { return checker_; }
    checks::FaultInjector& faults() { return faults_; }
    ObjectTable& objects() { return *objects_; }
    MdlTable& mdls() { return *mdls_; }
    PoolTable& pool() { return *pool_; }
    Registry& registry() { return *registry_; }

    // Shorthands for the checker and the fault injector.
    void report(std::string rule, std::string object, std::string call, std::string detail = {})
    {
        checker_.report(std::move(rule), std::move(object), std::move(call), std::move(detail));
    }
    bool shouldFail(checks::FaultCategory category, const char* callName, const void* callSite)
    {
        return faults_.shouldFail(category, callName, callSite);
    }

    // A synchronous wait of a kernel call (a synchronous send, a target stop
    // that waits for sent I/O): runs events until done() holds. When nothing
    // can ever make it hold, reports a Hang naming the call and returns false
    // instead of blocking forever.
    bool waitFor(const std::function<bool()>& done, const char* call, const std::string& object);

    // The lock that guards framework state. Never held while driver code runs.
    std::recursive_mutex& lock() { return lock_; }

    // The kernel of the calling thread (set by Scope), or null.
    static Kernel* current();
    // Like current(), but reports through stderr and aborts when there is none:
    // a kernel call made outside any machine is a harness error.
    static Kernel& require(const char* call);
    class Scope {
    public:
        explicit Scope(Kernel& kernel);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Kernel* previous_;
    };

    // Performance counter, from the virtual clock.
    std::int64_t performanceCounter() const;

    // The driver's WDFDRIVER object, once WdfDriverCreate made it: the default
    // parent of what the driver creates without a parent.
    std::shared_ptr<class Object> driverObject() const;
    void setDriverObject(std::shared_ptr<class Object> driver);

    // Counters for tests.
    struct Counters {
        std::atomic<unsigned> workItemsCreated{0};
        std::atomic<unsigned> workItemsRun{0};
    };
    Counters& counters() { return counters_; }

    // Tears down worker threads; called by the owner before it destroys what
    // events may still touch.
    void stopWorkers() { scheduler_.stopWorkers(); }

private:
    KernelOptions options_;
    checks::Checker checker_;
    checks::FaultInjector faults_;
    Scheduler scheduler_;
    std::recursive_mutex lock_;
    std::unique_ptr<MdlTable> mdls_;
    std::unique_ptr<PoolTable> pool_;
    std::unique_ptr<Registry> registry_;
    std::shared_ptr<Object> driver_;
    Counters counters_;
    std::unique_ptr<ObjectTable> objects_;  // last: objects go first, and may still use the tables
};

// How many scheduler events the calling thread is inside (a wait inside an
// event runs further events on the same thread).
int schedulerEventDepth();

// ---- IRQL, per thread ----
KIRQL currentIrql();
// Sets the thread's IRQL outright; only KeRaiseIrql and KeLowerIrql, which
// check the direction themselves, need it (everything else uses IrqlScope).
void setCurrentIrql(KIRQL level);
// Raises the thread's IRQL to `level` for the scope (it must not be lower
// than the current one) and restores it at the end.
class IrqlScope {
public:
    explicit IrqlScope(KIRQL level);
    ~IrqlScope();
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

private:
    KIRQL previous_;
};
// Reports an Irql violation naming `call` when the thread runs above `max`.
// Returns false then, so that the caller can refuse the call.
bool requireIrqlAtMost(KIRQL max, const char* call);

// Spin locks the calling thread holds (any kind), for ReqSendWhileSpinlock and
// for the held-on-return check around driver callbacks.
int heldSpinLocks();
void noteSpinLockAcquired(const void* lock);
bool noteSpinLockReleased(const void* lock);  // false: this thread does not hold it

// Runs a driver callback the way the framework does: at `irql`, with the
// kernel current, and checks afterwards that the callback returned at the
// IRQL it was called at and holding no spin lock it did not hold before.
void callDriver(Kernel& kernel, KIRQL irql, const char* callbackName, const std::string& object,
                const std::function<void()>& callback);
// The same for a callback that concerns an object: it is described only when a report needs it
// (as it stands then). The caller keeps the object alive through the call.
void callDriver(Kernel& kernel, KIRQL irql, const char* callbackName, const Object& object,
                const std::function<void()>& callback);

// Marks the calling thread, for the scope, as running a callback the framework
// calls on its power path (D0 entry and exit, a power-managed queue's
// callbacks): a wait there for the device to reach D0 never ends on a real
// machine. Events that a wait inside the callback runs are not covered.
class PowerPathScope {
public:
    explicit PowerPathScope(const char* callbackName);
    ~PowerPathScope();
    PowerPathScope(const PowerPathScope&) = delete;
    PowerPathScope& operator=(const PowerPathScope&) = delete;

private:
    const char* previousName_;
    int previousDepth_;
};
// The power-path callback the calling thread runs, or null.
const char* powerPathCallback();

// True while the calling thread runs a driver callback (or what it calls),
// not counting scheduler events a wait inside that callback runs.
bool runningDriverCode();

// Describes a pointer for messages ("0x7f...").
std::string hex(const void* pointer);
std::string hex(std::uint64_t value);

}  // namespace fw
