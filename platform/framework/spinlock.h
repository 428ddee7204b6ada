// A framework spin lock: raises to DISPATCH_LEVEL while held, not recursive.
#pragma once

#include <wdf.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "framework/object.h"

namespace fw {

class SpinLock : public Object {
public:
    explicit SpinLock(Kernel& kernel) : Object(kernel, "WDFSPINLOCK"), mutex_(kernel.locking()) {}
    // The lock is taken in one call and given back in another, which the
    // analysis cannot follow: the owner check is what stands for it.
    void acquire(const char* call) NO_THREAD_SAFETY_ANALYSIS;
    void release(const char* call) NO_THREAD_SAFETY_ANALYSIS;

private:
    Mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    KIRQL saved_ GUARDED_BY(mutex_) = PASSIVE_LEVEL;  // the holder's IRQL before it acquired the lock
};

}  // namespace fw
