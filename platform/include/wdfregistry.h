/* Registry keys: DWORD values (the model: framework/registry.*). */
#ifndef CORVANE_WDFREGISTRY_H
#define CORVANE_WDFREGISTRY_H

#include <wdftypes.h>

CORVANE_BEGIN_C

NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value);
NTSTATUS WdfRegistryAssignULong(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG Value);
void WdfRegistryClose(WDFKEY Key);

CORVANE_END_C

#endif
