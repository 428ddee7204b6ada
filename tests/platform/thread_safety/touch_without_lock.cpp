// Compiled by check.sh with clang's thread-safety analysis, never linked: the
// substitute's state read and written under its lock compiles clean, and the
// same read or write without the lock (TOUCH=read, TOUCH=write) or a call
// that needs it (TOUCH=call) fails the build.
#include "framework/device.h"
#include "framework/scheduler.h"

bool poweredUnderTheLock(fw::Device& device)
{
    fw::Guard guard(device.kernel().lock());
    return device.powered;
}

#if defined(TOUCH_READ)
bool poweredWithoutTheLock(fw::Device& device)
{
    return device.powered;
}
#elif defined(TOUCH_WRITE)
void idleWithoutTheLock(fw::Device& device)
{
    device.idle = true;
}
#elif defined(TOUCH_CALL)
// A class of the substitute's kind, with a member lock: its helper needs the lock held.
class Counter {
public:
    void bump() { add(1); }

private:
    void add(int n) REQUIRES(mutex_) { value_ += n; }
    fw::Mutex mutex_;
    int value_ GUARDED_BY(mutex_) = 0;
};
#endif
