#include "framework/kernel.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "framework/memory.h"
#include "framework/object.h"
#include "framework/registry.h"

namespace fw {

namespace {
thread_local Kernel* currentKernel = nullptr;
thread_local KIRQL threadIrql = PASSIVE_LEVEL;
thread_local int eventDepth = 0;                      // > 0 while this thread runs a scheduler event
thread_local unsigned activitiesHere = 0;             // Scheduler::Activity scopes open on this thread
thread_local std::vector<std::uint64_t> eventsDue;    // when the events this thread is inside were due
thread_local std::uint64_t* innermostLook = nullptr;  // the look of this thread's innermost runUntil
thread_local std::vector<const void*> heldLocks;
}  // namespace

// ---------------- Scheduler ----------------

Scheduler::Scheduler(Mode mode, std::uint64_t seed, std::uint64_t skewUs)
    : mode_(mode), skewUs_(mode == Mode::Threaded ? skewUs : 0), random_(seed)
{}

Scheduler::~Scheduler()
{
    stopWorkers();
}

std::uint64_t Scheduler::now() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return now_;
}

void Scheduler::at(std::uint64_t timeUs, std::function<void()> fn)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (timeUs < now_) {
        timeUs = now_;
    }
    events_.emplace(Key{timeUs, random_(), seq_++}, std::move(fn));
    ++changes_;
    changed_.notify_all();
}

void Scheduler::after(std::uint64_t delayUs, std::function<void()> fn)
{
    std::lock_guard<std::mutex> guard(mutex_);
    events_.emplace(Key{now_ + delayUs, random_(), seq_++}, std::move(fn));
    ++changes_;
    changed_.notify_all();
}

bool Scheduler::takeDue(std::function<void()>& fn, std::uint64_t& due)
{
    if (events_.empty() || events_.begin()->first.time > now_) {
        return false;
    }
    due = events_.begin()->first.time;
    fn = std::move(events_.begin()->second);
    events_.erase(events_.begin());
    return true;
}

void Scheduler::runTaken(std::unique_lock<std::mutex>& lock, std::function<void()>& fn, std::uint64_t due)
{
    ++running_;
    runningDue_.insert(due);
    lock.unlock();
    // An event starts at PASSIVE_LEVEL even when a waiting thread runs it.
    KIRQL outer = threadIrql;
    threadIrql = PASSIVE_LEVEL;
    ++eventDepth;
    eventsDue.push_back(due);
    fn();
    fn = nullptr;
    eventsDue.pop_back();
    --eventDepth;
    threadIrql = outer;
    lock.lock();
    --running_;
    runningDue_.erase(runningDue_.find(due));
    ++changes_;
    changed_.notify_all();
}

bool Scheduler::mayAdvanceTo(std::uint64_t time, std::uint64_t limitUs) const
{
    if (time > limitUs) {
        return false;
    }
    return running_ == 0 || (skewUs_ > 0 && time <= *runningDue_.begin() + skewUs_);
}

bool Scheduler::runUntil(const std::function<bool()>& done, std::uint64_t limitUs)
{
    // A thread that waits inside an event does not count as running one: it
    // cannot make progress itself until others do, and it holds no clock back.
    std::unique_lock<std::mutex> lock(mutex_);
    bool nested = eventDepth > 0;
    if (nested) {
        --running_;
        runningDue_.erase(runningDue_.find(eventsDue.back()));
        ++changes_;
        changed_.notify_all();
    }
    waitLimits_.insert(limitUs);
    // Only a thread's innermost wait can look: the ones it is nested in wait for it.
    std::uint64_t lookedAt = 0;
    std::uint64_t* outerLook = innermostLook;
    if (outerLook) {
        lookedAt_.erase(outerLook);
    }
    lookedAt_.insert(&lookedAt);
    innermostLook = &lookedAt;
    unsigned mine = activitiesHere;
    active_ -= mine;
    bool result = false;
    for (;;) {
        const std::uint64_t before = changes_;
        lock.unlock();
        bool finished = done();
        lock.lock();
        if (finished) {
            result = true;
            break;
        }
        lookedAt = before;
        std::function<void()> fn;
        std::uint64_t due = 0;
        if (takeDue(fn, due)) {
            runTaken(lock, fn, due);
            continue;
        }
        if (!events_.empty() && mayAdvanceTo(events_.begin()->first.time, limitUs)) {
            now_ = events_.begin()->first.time;
            ++changes_;
            changed_.notify_all();
            continue;
        }
        if (running_ > 0 || active_ > 0 || !everyWaiterLooked()) {
            changed_.wait_for(lock, std::chrono::microseconds(200));
            continue;
        }
        lock.unlock();
        result = done();
        lock.lock();
        break;
    }
    lookedAt_.erase(&lookedAt);
    innermostLook = outerLook;
    if (outerLook) {
        lookedAt_.insert(outerLook);
    }
    waitLimits_.erase(waitLimits_.find(limitUs));
    active_ += mine;
    if (nested) {
        ++running_;
        runningDue_.insert(eventsDue.back());
    }
    ++changes_;
    changed_.notify_all();
    return result;
}

bool Scheduler::everyWaiterLooked() const
{
    for (const std::uint64_t* looked : lookedAt_) {
        if (*looked != changes_) {
            return false;
        }
    }
    return true;
}

Scheduler::Activity::Activity(Scheduler& scheduler) : scheduler_(scheduler)
{
    std::lock_guard<std::mutex> guard(scheduler_.mutex_);
    ++scheduler_.active_;
    ++activitiesHere;
}

Scheduler::Activity::~Activity()
{
    std::lock_guard<std::mutex> guard(scheduler_.mutex_);
    --scheduler_.active_;
    --activitiesHere;
    ++scheduler_.changes_;
    scheduler_.changed_.notify_all();
}

void Scheduler::runFor(std::uint64_t us)
{
    std::uint64_t limit = now() + us;
    runUntil([] { return false; }, limit);
    std::lock_guard<std::mutex> guard(mutex_);
    if (now_ < limit) {
        now_ = limit;
        ++changes_;
    }
    changed_.notify_all();
}

bool Scheduler::idle() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return events_.empty() && running_ == 0;
}

std::size_t Scheduler::pending() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return events_.size();
}

void Scheduler::startWorkers(unsigned count, std::function<void()> threadSetup)
{
    if (mode_ != Mode::Threaded) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = false;
    for (unsigned i = 0; i < count; ++i) {
        workers_.emplace_back([this, threadSetup] { workerLoop(threadSetup); });
    }
}

void Scheduler::stopWorkers()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        workers.swap(workers_);
        changed_.notify_all();
    }
    for (auto& t : workers) {
        t.join();
    }
}

void Scheduler::workerLoop(std::function<void()> threadSetup)
{
    if (threadSetup) {
        threadSetup();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        std::function<void()> fn;
        std::uint64_t due = 0;
        if (takeDue(fn, due)) {
            runTaken(lock, fn, due);
            continue;
        }
        // Workers move the clock only past running events, and only while
        // someone waits for time to pass (a waiting thread may itself be
        // inside a long event); with nothing running, waiting threads do.
        if (running_ > 0 && !waitLimits_.empty() && !events_.empty() &&
            mayAdvanceTo(events_.begin()->first.time, *waitLimits_.rbegin())) {
            now_ = events_.begin()->first.time;
            ++changes_;
            changed_.notify_all();
            continue;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
}

// ---------------- Kernel ----------------

Kernel::Kernel(KernelOptions options)
    : options_(options),
      scheduler_(options.mode, options.seed, options.skewUs),
      mdls_(std::make_unique<MdlTable>(*this)),
      pool_(std::make_unique<PoolTable>(*this)),
      registry_(std::make_unique<Registry>()),
      objects_(std::make_unique<ObjectTable>(*this))
{
    std::string run = "seed " + std::to_string(options.seed);
    run += options.mode == Mode::Threaded ? ", threaded mode, " + std::to_string(options.threads) + " workers, skew " +
                                                std::to_string(options.skewUs) + " us"
                                          : ", deterministic mode";
    checks::noteMachine(std::move(run));
    scheduler_.startWorkers(options.threads, [this] { currentKernel = this; });
}

Kernel::~Kernel()
{
    scheduler_.stopWorkers();
}

std::shared_ptr<Object> Kernel::driverObject() const
{
    std::lock_guard<std::recursive_mutex> guard(const_cast<std::recursive_mutex&>(lock_));
    return driver_;
}

void Kernel::setDriverObject(std::shared_ptr<Object> driver)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    driver_ = std::move(driver);
}

Kernel* Kernel::current()
{
    return currentKernel;
}

Kernel& Kernel::require(const char* call)
{
    if (!currentKernel) {
        std::fprintf(stderr, "%s called outside any simulated machine (no current kernel)\n", call);
        std::abort();
    }
    return *currentKernel;
}

Kernel::Scope::Scope(Kernel& kernel) : previous_(currentKernel)
{
    currentKernel = &kernel;
}

Kernel::Scope::~Scope()
{
    currentKernel = previous_;
}

bool Kernel::waitFor(const std::function<bool()>& done, const char* call, const std::string& object)
{
    // Ten minutes of virtual time is far past anything a device answers in;
    // a wait that long would hang a real machine too.
    std::uint64_t limit = scheduler_.now() + 600'000'000ull;
    if (scheduler_.runUntil(done, limit)) {
        return true;
    }
    report(checks::rule::Hang, object, call,
           scheduler_.now() >= limit ? "the call waited ten minutes of virtual time without an end"
                                     : "the call waits for something that nothing can complete any more");
    return false;
}

std::int64_t Kernel::performanceCounter() const
{
    std::uint64_t us = const_cast<Scheduler&>(scheduler_).now();
    std::uint64_t f = options_.performanceFrequency;
    return static_cast<std::int64_t>((us / 1000000) * f + (us % 1000000) * f / 1000000);
}

int schedulerEventDepth()
{
    return eventDepth;
}

// ---------------- IRQL ----------------

KIRQL currentIrql()
{
    return threadIrql;
}

void setCurrentIrql(KIRQL level)
{
    threadIrql = level;
}

IrqlScope::IrqlScope(KIRQL level) : previous_(threadIrql)
{
    if (level > threadIrql) {
        threadIrql = level;
    }
}

IrqlScope::~IrqlScope()
{
    threadIrql = previous_;
}

bool requireIrqlAtMost(KIRQL max, const char* call)
{
    if (threadIrql <= max) {
        return true;
    }
    if (Kernel* k = Kernel::current()) {
        k->report(checks::rule::Irql, "the calling thread", call,
                  "called at IRQL " + std::to_string(threadIrql) + ", allowed at most " + std::to_string(max));
    }
    return false;
}

int heldSpinLocks()
{
    return static_cast<int>(heldLocks.size());
}

void noteSpinLockAcquired(const void* lock)
{
    heldLocks.push_back(lock);
}

bool noteSpinLockReleased(const void* lock)
{
    for (auto it = heldLocks.rbegin(); it != heldLocks.rend(); ++it) {
        if (*it == lock) {
            heldLocks.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

namespace {
// The scheduler event depth at which the innermost driver callback on this
// thread began (-1: none). Code at that same depth is the driver's; an event a
// wait of the driver's runs is one level deeper, and is not.
thread_local int driverCodeDepth = -1;

// `describe` names the object for a report, and is called only when one is made.
void runDriverCallback(Kernel& kernel, KIRQL irql, const char* callbackName,
                       const std::function<std::string()>& describe, const std::function<void()>& callback)
{
    Kernel::Scope scope(kernel);
    KIRQL outer = threadIrql;
    KIRQL level = irql > outer ? irql : outer;
    threadIrql = level;
    std::size_t locksBefore = heldLocks.size();
    struct DriverCodeMark {
        int outer = driverCodeDepth;
        DriverCodeMark() { driverCodeDepth = eventDepth; }
        ~DriverCodeMark() { driverCodeDepth = outer; }
    };
    {
        DriverCodeMark mark;
        callback();
    }
    if (heldLocks.size() > locksBefore) {
        kernel.report(checks::rule::Spinlock, describe(), callbackName,
                      "returned holding " + std::to_string(heldLocks.size() - locksBefore) + " spin lock(s)");
        heldLocks.resize(locksBefore);
    } else if (threadIrql != level) {
        kernel.report(checks::rule::Irql, describe(), callbackName,
                      "returned at IRQL " + std::to_string(threadIrql) + ", called at " + std::to_string(level));
    }
    threadIrql = outer;
}
}  // namespace

namespace {
thread_local const char* powerPathName = nullptr;
thread_local int powerPathDepth = -1;
}  // namespace

PowerPathScope::PowerPathScope(const char* callbackName) : previousName_(powerPathName), previousDepth_(powerPathDepth)
{
    powerPathName = callbackName;
    powerPathDepth = eventDepth;
}

PowerPathScope::~PowerPathScope()
{
    powerPathName = previousName_;
    powerPathDepth = previousDepth_;
}

const char* powerPathCallback()
{
    return powerPathName && powerPathDepth == eventDepth ? powerPathName : nullptr;
}

bool runningDriverCode()
{
    return driverCodeDepth >= 0 && driverCodeDepth == eventDepth;
}

void callDriver(Kernel& kernel, KIRQL irql, const char* callbackName, const std::string& object,
                const std::function<void()>& callback)
{
    runDriverCallback(
        kernel, irql, callbackName, [&] { return object; }, callback);
}

void callDriver(Kernel& kernel, KIRQL irql, const char* callbackName, const Object& object,
                const std::function<void()>& callback)
{
    runDriverCallback(
        kernel, irql, callbackName, [&] { return object.describe(); }, callback);
}

std::string hex(const void* pointer)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

std::string hex(std::uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

}  // namespace fw
