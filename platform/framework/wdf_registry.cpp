// Registry keys: WdfRegistry*, and WdfDriverOpenParametersRegistryKey, which is
// here because the only thing it does is make the WDFKEY the others use.
#include <wdf.h>

#include "framework/create.h"
#include "framework/device.h"
#include "framework/entry.h"
#include "framework/registry.h"

using namespace fw;

// Gives the driver registry keys whose values live in one store held by the kernel object. A
// RegistryKey contributes only its link to that kernel: queries and assignments look values up by
// name alone, so two open keys see the same values.
extern "C" NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER driver, ACCESS_MASK desiredAccess,
                                                       PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key)
{
    *key = nullptr;
    // The result is used here, so a call above PASSIVE_LEVEL ends before a key is made.
    if (!requireIrqlAtMost(PASSIVE_LEVEL, __func__)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto d = object<Driver>(driver, __func__);
    if (!d) {
        return STATUS_INVALID_HANDLE;
    }
    (void)desiredAccess;
    std::shared_ptr<RegistryKey> k;
    NTSTATUS status = createForDriver(d->kernel(), keyAttributes, d, __func__, CALL_SITE, k);
    if (NT_SUCCESS(status)) {
        *key = static_cast<WDFKEY>(k->handle());
    }
    return status;
}

extern "C" NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING valueName, PULONG value)
{
    if (!requireIrqlAtMost(PASSIVE_LEVEL, __func__)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto k = object<RegistryKey>(key, __func__);
    if (!k) {
        return STATUS_INVALID_HANDLE;
    }
    auto v = k->kernel().registry().get(toU16(valueName));
    // Tests presence and not the number, so a stored 0 is returned with STATUS_SUCCESS.
    if (!v) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *value = *v;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfRegistryAssignULong(WDFKEY key, PCUNICODE_STRING valueName, ULONG value)
{
    if (!requireIrqlAtMost(PASSIVE_LEVEL, __func__)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto k = object<RegistryKey>(key, __func__);
    if (!k) {
        return STATUS_INVALID_HANDLE;
    }
    k->kernel().registry().set(toU16(valueName), value);
    return STATUS_SUCCESS;
}

extern "C" void WdfRegistryClose(WDFKEY key)
{
    requireIrqlAtMost(PASSIVE_LEVEL, __func__);
    if (auto k = object<RegistryKey>(key, __func__)) {
        // Closing deletes the framework object behind the handle, so the driver must not use the
        // key afterwards. Values it assigned stay in the kernel's store.
        k->deleteObject();
    }
}
