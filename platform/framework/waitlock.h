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
    explicit WaitLock(Kernel& kernel) : Object(kernel, "WDFWAITLOCK") {}
    // Timeout as WdfWaitLockAcquire takes it: null waits, 0 only tries.
    NTSTATUS acquire(const LONGLONG* timeout, const char* call);
    void release(const char* call);

private:
    bool tryTake();
    std::mutex mutex_;
    bool held_ = false;
    std::thread::id owner_{};
    int ownerDepth_ = 0;  // scheduler events the holder was inside: a nested event is another logical thread
};

}  // namespace fw
