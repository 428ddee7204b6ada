// One simulated machine's kernel: its virtual clock and event scheduler
// (scheduler.h), the checker, the fault injector, the object table, pool and
// MDL bookkeeping and the registry. Calls that take no handle find it through the thread's
// current kernel, which the host sets while it runs driver code and which
// worker threads set for themselves. Nothing else is global.
#pragma once

#include <ntddk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "checks/checker.h"
#include "checks/faults.h"
#include "framework/driver_call.h"
#include "framework/irql.h"
#include "framework/lock.h"
#include "framework/scheduler.h"

namespace fw {

class Object;
class ObjectTable;
class MdlTable;
class PoolTable;
class Registry;

class Observer;

struct KernelOptions {
    Mode mode = Mode::Deterministic;
    std::uint64_t seed = 1;
    unsigned threads = 4;                             // worker threads in threaded mode
    std::uint64_t skewUs = 2000;                      // threaded mode: how far the clock may pass a running event
    std::uint32_t requiredPoolTag = 0;                // 0: any tag; otherwise driver allocations must use it
    std::uint64_t performanceFrequency = 10'000'000;  // KeQueryPerformanceCounter ticks per second
    Observer* observer = nullptr;                     // framework/observer.h; not owned
};

// The framework's lock (Kernel::lock()) as the thread-safety analysis knows
// it: by this one name, whichever machine it belongs to (a thread works for
// one machine at a time), so that state guarded by it is checked wherever the
// lock was reached from.
class CAPABILITY("the framework lock") FrameworkLock {};
extern FrameworkLock frameworkLock;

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
    // The same for a wait that concerns an object, described only if the report is made.
    bool waitFor(const std::function<bool()>& done, const char* call, const Object& object);

    // The lock that guards framework state. Never held while driver code runs.
    RecursiveMutex& lock() const RETURN_CAPABILITY(frameworkLock) { return lock_; }
    // Whether this machine's locks lock: only a threaded machine has more than one thread in it.
    Locking locking() const { return locking_; }

    // The kernel of the calling thread (set by Scope), or null.
    static Kernel* current() { return thisThread().kernel; }
    // Like current(), but reports through stderr and aborts when there is none:
    // a kernel call made outside any machine is a harness error.
    static Kernel& require(const char* call)
    {
        Kernel* kernel = thisThread().kernel;
        return kernel ? *kernel : outsideAnyMachine(call);
    }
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
    [[noreturn]] static Kernel& outsideAnyMachine(const char* call);
    KernelOptions options_;
    Locking locking_;
    checks::Checker checker_;
    checks::FaultInjector faults_;
    Scheduler scheduler_;
    mutable RecursiveMutex lock_;
    std::unique_ptr<MdlTable> mdls_;
    std::unique_ptr<PoolTable> pool_;
    std::unique_ptr<Registry> registry_;
    std::shared_ptr<Object> driver_ GUARDED_BY(frameworkLock);
    Counters counters_;
    std::unique_ptr<ObjectTable> objects_;  // last: objects go first, and may still use the tables
};

// Describes a pointer for messages ("0x7f...").
std::string hex(const void* pointer);
std::string hex(std::uint64_t value);

}  // namespace fw
