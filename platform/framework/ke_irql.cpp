// The thread's IRQL: KeGetCurrentIrql, KeRaiseIrql, KeLowerIrql, KeRaiseIrqlToDpcLevel.
#include <wdm.h>

#include "framework/kernel.h"

// Reads and changes the calling thread's IRQL, with a direction check that lets raising only go up
// and lowering only go down. A call in the wrong direction is reported if the thread has a kernel,
// and leaves the level unchanged.
extern "C" KIRQL KeGetCurrentIrql(void)
{
    return fw::currentIrql();
}

extern "C" void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql)
{
    *oldIrql = fw::currentIrql();
    // An equal level passes. The old level is already stored, so the caller has it even after a
    // refusal.
    if (newIrql < fw::currentIrql()) {
        if (auto* k = fw::Kernel::current()) {
            k->report(checks::rule::Irql, "the calling thread", __func__, "new IRQL below the current one");
        }
        return;
    }
    fw::setCurrentIrql(newIrql);
}

extern "C" void KeLowerIrql(KIRQL newIrql)
{
    if (newIrql > fw::currentIrql()) {
        if (auto* k = fw::Kernel::current()) {
            k->report(checks::rule::Irql, "the calling thread", __func__, "new IRQL above the current one");
        }
        return;
    }
    fw::setCurrentIrql(newIrql);
}

extern "C" KIRQL KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}
