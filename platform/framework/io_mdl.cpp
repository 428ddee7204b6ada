// The I/O manager's MDL calls: IoAllocateMdl, IoBuildPartialMdl, IoFreeMdl.
#include <wdm.h>

#include "framework/entry.h"
#include "framework/kernel.h"
#include "framework/memory.h"

// Passes MDL calls to the current kernel's MDL table, which does the bookkeeping. An unsupported
// secondary buffer or IRP is reported but not refused: allocation still goes ahead with the
// address and length alone, and the quota flag is ignored.
extern "C" PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota,
                              PIRP irp)
{
    fw::Kernel& k = fw::Kernel::require(__func__);
    if (secondaryBuffer || irp) {
        k.report(checks::rule::BadParameter, __func__, __func__,
                 "this substitute supports neither secondary buffers nor attaching to an IRP");
    }
    (void)chargeQuota;
    return k.mdls().allocate(virtualAddress, length, CALL_SITE);
}

extern "C" void IoBuildPartialMdl(PMDL sourceMdl, PMDL targetMdl, PVOID virtualAddress, ULONG length)
{
    fw::Kernel::require(__func__).mdls().buildPartial(sourceMdl, targetMdl, virtualAddress, length);
}

extern "C" void IoFreeMdl(PMDL mdl)
{
    fw::Kernel::require(__func__).mdls().free(mdl);
}
