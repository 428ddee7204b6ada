/* Size, offset and time-out helpers: alignment, pointer offsets, and the
   relative and absolute time-outs in 100-ns units. */
#ifndef CORVANE_WDFCORE_H
#define CORVANE_WDFCORE_H

#include <wdftypes.h>

CORVANE_BEGIN_C

#define WDF_ALIGN_SIZE_UP(Length, AlignTo) (((Length) + ((AlignTo)-1)) & ~((AlignTo)-1))
#define WDF_ALIGN_SIZE_DOWN(Length, AlignTo) ((Length) & ~((AlignTo)-1))
#define WDF_PTR_ADD_OFFSET_TYPE(_ptr, _offset, _type) ((_type)(((PUCHAR)(_ptr)) + (_offset)))
#define WDF_PTR_ADD_OFFSET(_ptr, _offset) WDF_PTR_ADD_OFFSET_TYPE(_ptr, _offset, PVOID)

#define WDF_TIMEOUT_TO_SEC ((LONGLONG)1 * 10 * 1000 * 1000)
#define WDF_TIMEOUT_TO_MS ((LONGLONG)1 * 10 * 1000)
#define WDF_TIMEOUT_TO_US ((LONGLONG)1 * 10)
#define WDF_REL_TIMEOUT_IN_SEC(s) ((LONGLONG)(s) * -WDF_TIMEOUT_TO_SEC)
#define WDF_REL_TIMEOUT_IN_MS(ms) ((LONGLONG)(ms) * -WDF_TIMEOUT_TO_MS)
#define WDF_REL_TIMEOUT_IN_US(us) ((LONGLONG)(us) * -WDF_TIMEOUT_TO_US)
#define WDF_ABS_TIMEOUT_IN_MS(ms) ((LONGLONG)(ms)*WDF_TIMEOUT_TO_MS)

CORVANE_END_C

#endif
