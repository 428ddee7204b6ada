/* Synchronization objects: spin locks and wait locks (the models:
   framework/spinlock.*, framework/waitlock.*). */
#ifndef CORVANE_WDFSYNC_H
#define CORVANE_WDFSYNC_H

#include <wdfobject.h>

CORVANE_BEGIN_C

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock);
void WdfSpinLockAcquire(WDFSPINLOCK SpinLock);
void WdfSpinLockRelease(WDFSPINLOCK SpinLock);

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock);
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout);
void WdfWaitLockRelease(WDFWAITLOCK Lock);

CORVANE_END_C

#endif
