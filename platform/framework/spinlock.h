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
    explicit SpinLock(Kernel& kernel) : Object(kernel, "WDFSPINLOCK") {}
    void acquire(const char* call);
    void release(const char* call);

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    KIRQL saved_ = PASSIVE_LEVEL;
};

}  // namespace fw
