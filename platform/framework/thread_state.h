// What the substitute keeps per thread, all of it in one place: the machine
// the thread works for, its IRQL and the spin locks it holds, how deep it is
// inside scheduler events and waits, which driver callback it runs, which
// queue dispatch loops and completion routines it is inside, and the host
// call it is in. A thread of the process is a processor of the simulated
// machine; a scheduler event that a wait runs is another logical thread on
// the same one, which is why most of these count depths.
#pragma once

#include <wdm.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fw {

class Kernel;
class IoTarget;

// The blocks a thread freed, by size in steps of kGrain, for recycle.h (up to
// kKeptBytes of each size; the rest go back to the general allocator).
struct FreeBlocks {
    static constexpr std::size_t kGrain = 16;
    static constexpr std::size_t kClasses = 1024 / kGrain + 1;
    static constexpr std::size_t kKeptBytes = 256 * 1024;
    void* head[kClasses] = {};
    std::size_t count[kClasses] = {};
    FreeBlocks() = default;
    FreeBlocks(const FreeBlocks&) = delete;
    FreeBlocks& operator=(const FreeBlocks&) = delete;
    ~FreeBlocks();
};

struct ThreadState {
    // ---- the machine (Kernel::Scope) ----
    Kernel* kernel = nullptr;

    // ---- IRQL and spin locks (irql.h) ----
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<const void*> spinLocks;  // held, in the order they were taken

    // ---- the scheduler (scheduler.h) ----
    int eventDepth = 0;                      // > 0 while this thread runs a scheduler event
    unsigned activities = 0;                 // Scheduler::Activity scopes open on this thread
    std::vector<std::uint64_t> eventsDue;    // when the events this thread is inside were due
    std::uint64_t* innermostLook = nullptr;  // the look of this thread's innermost runUntil

    // ---- driver code (driver_call.h) ----
    // The scheduler event depth at which the innermost driver callback on this
    // thread began (-1: none). Code at that same depth is the driver's; an
    // event a wait of the driver's runs is one level deeper, and is not.
    int driverCodeDepth = -1;
    const char* powerPathName = nullptr;  // the power-path callback running, and its depth
    int powerPathDepth = -1;

    // ---- queues (queue.cpp) ----
    // Dispatch loops running on this thread, with the event depth each runs
    // at. A request completed, forwarded or requeued inside a callback of such
    // a loop is presented by that loop, not from inside the callback.
    struct DispatchLoop {
        const void* queue;
        int depth;
        bool again;  // something became ready for the loop while it ran
    };
    std::vector<DispatchLoop> dispatchLoops;

    // ---- I/O targets (iotarget.cpp) ----
    // Completion routines of which targets this thread is running (a routine
    // that stops its own target must not wait for itself).
    std::vector<const IoTarget*> completionRoutines;

    // ---- the host (host/host_call.cpp) ----
    // The innermost public host call this thread is inside (null: none), and
    // the scheduler event depth it began at.
    const char* hostCallName = nullptr;
    int hostCallDepth = 0;

    // ---- recycled blocks (recycle.h) ----
    FreeBlocks freeBlocks;
};

// The calling thread's state: made on the thread's first use, freed when it ends.
// A plain thread-local pointer, so that finding it costs one load.
extern __thread ThreadState* threadStateHere;
ThreadState& makeThreadState();
inline ThreadState& thisThread()
{
    ThreadState* state = threadStateHere;
    return state ? *state : makeThreadState();
}

}  // namespace fw
