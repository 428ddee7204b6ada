/* File objects: name, device and flags (the model: framework/device.*). */
#ifndef CORVANE_WDFFILEOBJECT_H
#define CORVANE_WDFFILEOBJECT_H

#include <wdftypes.h>

CORVANE_BEGIN_C

PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT FileObject);
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject);
ULONG WdfFileObjectGetFlags(WDFFILEOBJECT FileObject);

CORVANE_END_C

#endif
