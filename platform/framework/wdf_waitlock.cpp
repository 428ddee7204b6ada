// Wait locks: WdfWaitLock*.
#include <wdf.h>

#include "framework/create.h"
#include "framework/entry.h"
#include "framework/waitlock.h"

using namespace fw;

// Hands wait locks to the driver as handles to WaitLock objects, which do the waiting and the
// releasing. Unlike a spin lock's, this acquire returns a status.
extern "C" NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFWAITLOCK* lock)
{
    Kernel& k = Kernel::require(__func__);
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    std::shared_ptr<WaitLock> w;
    NTSTATUS status = createForDriver(k, attributes, k.driverObject(), __func__, CALL_SITE, w);
    *lock = w ? static_cast<WDFWAITLOCK>(w->handle()) : nullptr;
    return status;
}

extern "C" NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK lock, PLONGLONG timeout)
{
    if (auto w = object<WaitLock>(lock, __func__)) {
        return w->acquire(timeout, __func__);
    }
    // No lock is held after this status, so the caller must not go on to release.
    return STATUS_INVALID_HANDLE;
}

extern "C" void WdfWaitLockRelease(WDFWAITLOCK lock)
{
    if (auto w = object<WaitLock>(lock, __func__)) {
        w->release(__func__);
    }
}
