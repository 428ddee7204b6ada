/*
 * Builds and tears down one simulated machine, ties threads to it and runs its blocking waits.
 * Scope and the worker start-up set the thread's current kernel, which require() and current()
 * then read. Waits do not block: they run the scheduler until a condition holds, and become a Hang
 * report when it does not.
 */
#include "framework/kernel.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "framework/memory.h"
#include "framework/object.h"
#include "framework/registry.h"
#include "framework/thread_state.h"

namespace fw {

FrameworkLock frameworkLock;

// Members are built in declaration order, so locking_ must stay ahead of the checker, the faults,
// the lock and the registry that take it.
Kernel::Kernel(KernelOptions options)
    : options_(options),
      locking_(options.mode == Mode::Threaded ? Locking::Threads : Locking::OneThread),
      checker_(locking_),
      faults_(locking_),
      scheduler_(options.mode, options.seed, options.skewUs),
      lock_(locking_),
      mdls_(std::make_unique<MdlTable>(*this)),
      pool_(std::make_unique<PoolTable>(*this)),
      registry_(std::make_unique<Registry>(locking_)),
      objects_(std::make_unique<ObjectTable>(*this))
{
    std::string run = "seed " + std::to_string(options.seed);
    run += options.mode == Mode::Threaded ? ", threaded mode, " + std::to_string(options.threads) + " workers, skew " +
                                                std::to_string(options.skewUs) + " us"
                                          : ", deterministic mode";
    checks::noteMachine(std::move(run));
    // Last, since a worker may use any member as soon as it runs. Each worker first makes this its
    // current kernel.
    scheduler_.startWorkers(options.threads, [this] { thisThread().kernel = this; });
}

Kernel::~Kernel()
{
    // Workers stop before the members they may be using are destroyed.
    scheduler_.stopWorkers();
}

std::shared_ptr<Object> Kernel::driverObject() const
{
    Guard guard(lock());
    return driver_;
}

void Kernel::setDriverObject(std::shared_ptr<Object> driver)
{
    Guard guard(lock());
    driver_ = std::move(driver);
}

Kernel& Kernel::outsideAnyMachine(const char* call)
{
    std::fprintf(stderr, "%s called outside any simulated machine (no current kernel)\n", call);
    std::abort();
}

// Remembers the previous kernel, so scopes can nest and the thread returns to the outer one.
Kernel::Scope::Scope(Kernel& kernel) : previous_(thisThread().kernel)
{
    thisThread().kernel = &kernel;
}

Kernel::Scope::~Scope()
{
    thisThread().kernel = previous_;
}

namespace {
// Ten minutes of virtual time is far past anything a device answers in; a wait that long
// would hang a real machine too. Empty when the wait ended, else why it did not.
const char* waitEnds(Scheduler& scheduler, const std::function<bool()>& done)
{
    const std::uint64_t limit = scheduler.now() + 600'000'000ull;
    if (scheduler.runUntil(done, limit)) {
        return nullptr;
    }
    // A clock at the limit means time ran out; a clock short of it means the run gave up earlier,
    // with the condition still false.
    return scheduler.now() >= limit ? "the call waited ten minutes of virtual time without an end"
                                    : "the call waits for something that nothing can complete any more";
}
}  // namespace

bool Kernel::waitFor(const std::function<bool()>& done, const char* call, const std::string& object)
{
    const char* why = waitEnds(scheduler_, done);
    if (why != nullptr) {
        report(checks::rule::Hang, object, call, why);
    }
    return why == nullptr;
}

bool Kernel::waitFor(const std::function<bool()>& done, const char* call, const Object& object)
{
    const char* why = waitEnds(scheduler_, done);
    if (why != nullptr) {
        // describe() builds a string, so it runs only for the report.
        report(checks::rule::Hang, object.describe(), call, why);
    }
    return why == nullptr;
}

std::int64_t Kernel::performanceCounter() const
{
    std::uint64_t us = const_cast<Scheduler&>(scheduler_).now();
    std::uint64_t f = options_.performanceFrequency;
    // Whole seconds and the remainder are scaled apart, because us * f could overflow 64 bits on a
    // long run. At 2,500,000 us and 10,000,000 ticks per second: 2 * 10,000,000 + 500,000 *
    // 10,000,000 / 1,000,000 = 25,000,000.
    return static_cast<std::int64_t>((us / 1000000) * f + (us % 1000000) * f / 1000000);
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
