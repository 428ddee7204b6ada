#include "framework/spinlock.h"

namespace fw {

void SpinLock::acquire(const char* call)
{
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    if (owner_.load() == std::this_thread::get_id()) {
        kernel().report(checks::rule::Spinlock, describe(), call,
                        "acquired again by the thread that holds it (deadlock)");
        return;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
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
    KIRQL old = saved_;
    owner_.store(std::thread::id{});
    mutex_.unlock();
    if (currentIrql() != DISPATCH_LEVEL) {
        kernel().report(checks::rule::Spinlock, describe(), call, "released at an IRQL other than DISPATCH_LEVEL");
    }
    KeLowerIrql(old);
}

}  // namespace fw
