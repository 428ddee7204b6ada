/*
 * Pairs a mutex with the calling thread's IRQL: acquire() raises to DISPATCH_LEVEL and keeps the
 * old level in saved_, release() puts it back. owner_ tells both whether the caller is the holder;
 * a repeated acquire or a release by another thread is reported and leaves the mutex alone.
 */
#include "framework/spinlock.h"

#include "framework/thread_state.h"

namespace fw {

void SpinLock::acquire(const char* call)
{
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    if (owner_.load() == std::this_thread::get_id()) {
        kernel().report(checks::rule::Spinlock, describe(), call,
                        "acquired again by the thread that holds it (deadlock)");
        return;
    }
    ThreadState& here = thisThread();
    KIRQL old = here.irql;
    if (old <= DISPATCH_LEVEL) {
        here.irql = DISPATCH_LEVEL;
    } else {
        KeRaiseIrql(DISPATCH_LEVEL, &old);  // reports the raise that would go down
    }
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
    saved_ = old;
    noteSpinLockAcquired(this);
}

void SpinLock::release(const char* call)
{
    if (owner_.load() != std::this_thread::get_id()) {
        kernel().report(checks::rule::Spinlock, describe(), call, "released by a thread that does not hold it");
        return;
    }
    if (!noteSpinLockReleased(this)) {
        kernel().report(checks::rule::Spinlock, describe(), call, "released on another path than it was acquired on");
    }
    // saved_ is read and owner_ cleared before the unlock, because the next holder writes both as
    // soon as it has the mutex.
    KIRQL old = saved_;
    owner_.store(std::thread::id{});
    mutex_.unlock();
    ThreadState& here = thisThread();
    if (here.irql == DISPATCH_LEVEL) {
        here.irql = old;
        return;
    }
    kernel().report(checks::rule::Spinlock, describe(), call, "released at an IRQL other than DISPATCH_LEVEL");
    KeLowerIrql(old);
}

}  // namespace fw
