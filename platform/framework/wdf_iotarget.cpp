// I/O targets: WdfIoTarget*.
#include <wdf.h>

#include "framework/device.h"
#include "framework/iotarget.h"

using namespace fw;

extern "C" NTSTATUS WdfIoTargetStart(WDFIOTARGET ioTarget)
{
    auto t = object<IoTarget>(ioTarget, __func__);
    return t ? t->start(__func__) : STATUS_INVALID_HANDLE;
}

extern "C" void WdfIoTargetStop(WDFIOTARGET ioTarget, WDF_IO_TARGET_SENT_IO_ACTION action)
{
    if (auto t = object<IoTarget>(ioTarget, __func__)) {
        t->stop(action, __func__);
    }
}

extern "C" WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET ioTarget)
{
    auto t = object<IoTarget>(ioTarget, __func__);
    return t ? t->state() : WdfIoTargetStateUndefined;
}

extern "C" WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET ioTarget)
{
    auto t = object<IoTarget>(ioTarget, __func__);
    auto d = t ? t->device() : nullptr;
    return d ? d->deviceHandle() : nullptr;
}
