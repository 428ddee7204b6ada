// File objects: WdfFileObject*.
#include <wdf.h>

#include "framework/device.h"

using namespace fw;

// Resolves a file object handle and returns the name or the device handle behind it; a handle that
// does not resolve gives null, as does a file object without a device.
extern "C" PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT fileObject)
{
    auto f = object<FileObject>(fileObject, __func__);
    return f ? f->fileName() : nullptr;
}

extern "C" WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT fileObject)
{
    auto f = object<FileObject>(fileObject, __func__);
    auto d = f ? f->device() : nullptr;
    return d ? d->deviceHandle() : nullptr;
}

extern "C" ULONG WdfFileObjectGetFlags(WDFFILEOBJECT fileObject)
{
    object<FileObject>(fileObject, __func__);
    return 0;
}
