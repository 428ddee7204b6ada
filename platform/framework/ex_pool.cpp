// Pool: ExAllocatePoolWithTag, ExAllocatePool2, ExFreePoolWithTag, ExFreePool.
#include <wdm.h>

#include "framework/entry.h"
#include "framework/kernel.h"
#include "framework/memory.h"

// Each routine finds the calling thread's kernel and hands the work to its pool table, reducing
// the WDK flags to plain booleans. The allocating two also pass CALL_SITE, taken here because a
// deeper function would see its own caller.
extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T bytes, ULONG tag)
{
    bool paged = (poolType & 1) != 0;
    return fw::Kernel::require(__func__).pool().allocate(bytes, tag, paged, false, __func__, CALL_SITE);
}

extern "C" PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T bytes, ULONG tag)
{
    bool paged = (flags & POOL_FLAG_PAGED) != 0;
    // Memory is zeroed unless POOL_FLAG_UNINITIALIZED is set.
    bool zero = (flags & POOL_FLAG_UNINITIALIZED) == 0;
    return fw::Kernel::require(__func__).pool().allocate(bytes, tag, paged, zero, __func__, CALL_SITE);
}

extern "C" void ExFreePoolWithTag(PVOID p, ULONG tag)
{
    fw::Kernel::require(__func__).pool().free(p, tag, true, __func__);
}

extern "C" void ExFreePool(PVOID p)
{
    fw::Kernel::require(__func__).pool().free(p, 0, false, __func__);
}
