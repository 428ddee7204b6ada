#pragma once

#include <wdf.h>

#include <mutex>
#include <thread>

#include "framework/object.h"

namespace fw {

// A wait lock: held across waits at PASSIVE_LEVEL, not recursive. A thread
// that waits for it runs the machine meanwhile, as any kernel wait does.
class WaitLock : public Object {
public:
    explicit WaitLock(Kernel& kernel) : Object(kernel, "WDFWAITLOCK"), mutex_(kernel.locking()) {}
    // Timeout as WdfWaitLockAcquire takes it: null waits, 0 only tries.
    NTSTATUS acquire(const LONGLONG* timeout, const char* call);
    void release(const char* call);

private:
    bool tryTake() EXCLUDES(mutex_);
    Mutex mutex_;
    bool held_ GUARDED_BY(mutex_) = false;
    std::thread::id owner_ GUARDED_BY(mutex_){};
    // Scheduler events the holder was inside: a nested event is another logical thread.
    int ownerDepth_ GUARDED_BY(mutex_) = 0;
};

}  // namespace fw
