// Spin locks: WdfSpinLock*.
#include <wdf.h>

#include "framework/create.h"
#include "framework/entry.h"
#include "framework/spinlock.h"

using namespace fw;

// Hands spin locks to the driver as handles to SpinLock objects. Acquire and release resolve the
// handle and pass on their own function name; both do nothing when it does not resolve. A failed
// create that leaves no object yields a null handle.
extern "C" NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFSPINLOCK* spinLock)
{
    Kernel& k = Kernel::require(__func__);
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    std::shared_ptr<SpinLock> s;
    NTSTATUS status = createForDriver(k, attributes, k.driverObject(), __func__, CALL_SITE, s);
    *spinLock = s ? static_cast<WDFSPINLOCK>(s->handle()) : nullptr;
    return status;
}

extern "C" void WdfSpinLockAcquire(WDFSPINLOCK spinLock)
{
    if (auto s = object<SpinLock>(spinLock, __func__)) {
        s->acquire(__func__);
    }
}

extern "C" void WdfSpinLockRelease(WDFSPINLOCK spinLock)
{
    if (auto s = object<SpinLock>(spinLock, __func__)) {
        s->release(__func__);
    }
}
