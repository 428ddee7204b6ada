// The driver object: WdfDriverCreate, WdfGetDriver, WdfDriver*.
#include <wdf.h>

#include "framework/create.h"
#include "framework/device.h"
#include "framework/entry.h"
#include "framework/record_size.h"
#include "framework/registry.h"

using namespace fw;

// Creates the framework's driver object and answers later queries about it. WdfDriverCreate checks
// the IRQL, the config size and that no driver object exists yet, fills a Driver with copies of
// its arguments, and registers it with the Kernel as its last step. WdfGetDriver reads it back
// from there. The WdfDriver getters return pointers into that Driver, so they are valid no longer
// than the object itself.
extern "C" NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                                    PWDF_OBJECT_ATTRIBUTES driverAttributes, PWDF_DRIVER_CONFIG driverConfig,
                                    WDFDRIVER* driver)
{
    Kernel& k = Kernel::require(__func__);
    if (driver) {
        *driver = nullptr;
    }
    if (!requireIrqlAtMost(PASSIVE_LEVEL, __func__)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!driverConfig || !sizeOk(k, driverConfig->Size, sizeof(WDF_DRIVER_CONFIG), "WDF_DRIVER_CONFIG", __func__)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (k.driverObject()) {
        k.report(checks::rule::BadParameter, "WDFDRIVER", __func__, "the driver object exists already");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (k.shouldFail(checks::FaultCategory::ObjectCreation, __func__, CALL_SITE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto d = k.objects().create<Driver>(nullptr, k);
    d->config = *driverConfig;
    d->registryPath = toU16(registryPath);
    if (driverObject) {
        d->wdm = *driverObject;
    }
    // The context is added before the object is registered, so a failure here can delete it while
    // WdfGetDriver still returns null and WdfDriverCreate can be called again.
    NTSTATUS status = d->addContext(driverAttributes, nullptr);
    if (!NT_SUCCESS(status)) {
        d->deleteObject();
        return status;
    }
    k.setDriverObject(d);
    if (driver) {
        *driver = static_cast<WDFDRIVER>(d->handle());
    }
    return STATUS_SUCCESS;
}

extern "C" WDFDRIVER WdfGetDriver(void)
{
    auto d = Kernel::require(__func__).driverObject();
    return d ? static_cast<WDFDRIVER>(d->handle()) : nullptr;
}

extern "C" PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER driver)
{
    auto d = object<Driver>(driver, __func__);
    return d ? &d->wdm : nullptr;
}

extern "C" PWSTR WdfDriverGetRegistryPath(WDFDRIVER driver)
{
    auto d = object<Driver>(driver, __func__);
    return d ? reinterpret_cast<PWSTR>(d->registryPath.data()) : nullptr;
}
