// The memory manager's MDL calls: MmBuildMdlForNonPagedPool, MmMapLockedPagesSpecifyCache, MmUnmapLockedPages.
#include <wdm.h>

#include "framework/entry.h"
#include "framework/kernel.h"
#include "framework/memory.h"

// The current kernel's MDL table does the work here and in the two calls below. Kernel::require
// gets the calling function's name, so each call is tied to the API the driver used.
extern "C" void MmBuildMdlForNonPagedPool(PMDL mdl)
{
    fw::Kernel::require(__func__).mdls().buildForNonPagedPool(mdl);
}

extern "C" PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                              PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority)
{
    fw::Kernel& k = fw::Kernel::require(__func__);
    (void)cacheType;
    (void)priority;
    // Checked before the fault injection, so an unsupported request is reported and gets NULL
    // whether or not a failure is due.
    if (accessMode != KernelMode || requestedAddress != nullptr) {
        k.report(checks::rule::BadParameter, "MDL " + fw::hex(static_cast<const void*>(mdl)), __func__,
                 "only kernel-mode mappings at an address of the system's choosing are supported");
        return nullptr;
    }
    if (k.shouldFail(checks::FaultCategory::Allocation, __func__, CALL_SITE)) {
        // An injected failure returns NULL either way. The flag only adds a report, because on a
        // real system that failure would be a bug check and the caller would never see the NULL.
        if (bugCheckOnFailure) {
            k.report(checks::rule::BadParameter, "MDL " + fw::hex(static_cast<const void*>(mdl)), __func__,
                     "mapping failed with BugCheckOnFailure set: the system would crash");
        }
        return nullptr;
    }
    return k.mdls().map(mdl, __func__);
}

extern "C" void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl)
{
    fw::Kernel::require(__func__).mdls().unmap(baseAddress, mdl);
}
