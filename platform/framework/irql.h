// The calling thread's IRQL and the spin locks it holds, and the check that a
// call is made at an IRQL it allows (UsbKmdfIrql and its kin).
#pragma once

#include <wdm.h>

#include "framework/thread_state.h"

namespace fw {

// ---- IRQL, per thread ----
inline KIRQL currentIrql()
{
    return thisThread().irql;
}
// Sets the thread's IRQL outright; only KeRaiseIrql and KeLowerIrql, which
// check the direction themselves, need it (everything else uses IrqlScope).
void setCurrentIrql(KIRQL level);
// Raises the thread's IRQL to `level` for the scope (it must not be lower
// than the current one) and restores it at the end.
class IrqlScope {
public:
    explicit IrqlScope(KIRQL level);
    ~IrqlScope();
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

private:
    KIRQL previous_;
};
// Reports an Irql violation naming `call` when the thread runs above `max`.
// Returns false then, so that the caller can refuse the call.
// The report of a call above its IRQL; false.
bool irqlTooHigh(KIRQL max, const char* call);
inline bool requireIrqlAtMost(KIRQL max, const char* call)
{
    return thisThread().irql <= max || irqlTooHigh(max, call);
}

// Spin locks the calling thread holds (any kind), for ReqSendWhileSpinlock and
// for the held-on-return check around driver callbacks.
int heldSpinLocks();
void noteSpinLockAcquired(const void* lock);
bool noteSpinLockReleased(const void* lock);  // false: this thread does not hold it

}  // namespace fw
