// Devices: WdfDeviceInit*, WdfDeviceCreate, WdfDevice* (power-policy settings and power references included).
#include <wdf.h>

#include "framework/device.h"
#include "framework/deviceinit.h"
#include "framework/entry.h"
#include "framework/queue.h"
#include "framework/record_size.h"
#include "framework/registry.h"

using namespace fw;

namespace {
// Hands the init back only while it can still be changed. A null one, or one WdfDeviceCreate has
// consumed, is reported under the name of the calling function and becomes null, which the setters
// below take as the sign to do nothing.
PWDFDEVICE_INIT checkedInit(PWDFDEVICE_INIT init, const char* call)
{
    Kernel& k = Kernel::require(call);
    if (!init || init->data.consumed) {
        k.report(checks::rule::BadParameter, "WDFDEVICE_INIT", call,
                 init ? "already used by WdfDeviceCreate" : "no WDFDEVICE_INIT given");
        return nullptr;
    }
    return init;
}
}  // namespace

extern "C" void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT deviceInit,
                                                       PWDF_PNPPOWER_EVENT_CALLBACKS callbacks)
{
    auto init = checkedInit(deviceInit, __func__);
    Kernel& k = Kernel::require(__func__);
    // A null callbacks pointer is ignored without a report. The structure is copied, so the
    // driver's own one need not outlive the call.
    if (init && callbacks &&
        sizeOk(k, callbacks->Size, sizeof(WDF_PNPPOWER_EVENT_CALLBACKS), "WDF_PNPPOWER_EVENT_CALLBACKS", __func__)) {
        init->data.pnp = *callbacks;
    }
}

extern "C" void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT deviceInit, PWDF_OBJECT_ATTRIBUTES requestAttributes)
{
    auto init = checkedInit(deviceInit, __func__);
    Kernel& k = Kernel::require(__func__);
    if (init && requestAttributes &&
        sizeOk(k, requestAttributes->Size, sizeof(WDF_OBJECT_ATTRIBUTES), "WDF_OBJECT_ATTRIBUTES", __func__)) {
        // The flag goes with the copy, so that attributes never given can be told from ones that
        // were.
        init->data.hasRequestAttributes = true;
        init->data.requestAttributes = *requestAttributes;
    }
}

extern "C" void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT deviceInit, PWDF_FILEOBJECT_CONFIG fileObjectConfig,
                                                 PWDF_OBJECT_ATTRIBUTES fileObjectAttributes)
{
    auto init = checkedInit(deviceInit, __func__);
    Kernel& k = Kernel::require(__func__);
    if (!init) {
        return;
    }
    // The config and the attributes are checked and stored independently: a wrong Size in one does
    // not keep the other from being recorded.
    if (fileObjectConfig &&
        sizeOk(k, fileObjectConfig->Size, sizeof(WDF_FILEOBJECT_CONFIG), "WDF_FILEOBJECT_CONFIG", __func__)) {
        init->data.hasFileObjectConfig = true;
        init->data.fileConfig = *fileObjectConfig;
    }
    if (fileObjectAttributes &&
        sizeOk(k, fileObjectAttributes->Size, sizeof(WDF_OBJECT_ATTRIBUTES), "WDF_OBJECT_ATTRIBUTES", __func__)) {
        init->data.hasFileAttributes = true;
        init->data.fileAttributes = *fileObjectAttributes;
    }
}

extern "C" void WdfDeviceInitSetIoType(PWDFDEVICE_INIT deviceInit, WDF_DEVICE_IO_TYPE ioType)
{
    if (auto init = checkedInit(deviceInit, __func__)) {
        init->data.ioType = ioType;
    }
}

extern "C" void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT deviceInit, BOOLEAN)
{
    // The exclusive flag is not recorded; the call only checks that the init is still usable.
    checkedInit(deviceInit, __func__);
}

extern "C" void WdfDeviceInitSetPowerPageable(PWDFDEVICE_INIT deviceInit)
{
    // The pageable choice is not stored, here or in WdfDeviceInitSetPowerNotPageable; both only
    // run the check on the init.
    checkedInit(deviceInit, __func__);
}

extern "C" void WdfDeviceInitSetPowerNotPageable(PWDFDEVICE_INIT deviceInit)
{
    checkedInit(deviceInit, __func__);
}

// Builds the device from the init, adds the driver's context, takes up the synchronization
// settings, and only then marks the init consumed. On each failure *device stays null and
// *deviceInit keeps its value, with the init not marked as used.
extern "C" NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES deviceAttributes,
                                    WDFDEVICE* device)
{
    Kernel& k = Kernel::require(__func__);
    *device = nullptr;
    if (!requireIrqlAtMost(PASSIVE_LEVEL, __func__)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A null deviceInit fails without a report from here, while a null *deviceInit is reported by
    // checkedInit().
    PWDFDEVICE_INIT init = deviceInit ? checkedInit(*deviceInit, __func__) : nullptr;
    if (!init) {
        return STATUS_INVALID_PARAMETER;
    }
    if (k.shouldFail(checks::FaultCategory::ObjectCreation, __func__, CALL_SITE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto parent = init->data.driver.lock();
    auto d = k.objects().create<Device>(parent, k, init->data);
    // A device is its own owner device. This has to follow create(), because the handle comes from
    // the new object.
    d->setOwnerDevice(reinterpret_cast<std::uintptr_t>(d->handle()));
    NTSTATUS status = d->addContext(deviceAttributes, nullptr);
    if (!NT_SUCCESS(status)) {
        // The object already exists at this point, so a failed context is undone by deleting it
        // explicitly.
        d->deleteObject();
        return status;
    }
    d->takeSynchronization(deviceAttributes);
    // Clearing *deviceInit below covers only the pointer passed in. This mark catches a setter or
    // a second create that comes through another copy of the pointer.
    init->data.consumed = true;
    init->created = d;
    *deviceInit = nullptr;
    *device = d->deviceHandle();
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClassGuid,
                                                   PCUNICODE_STRING referenceString)
{
    if (!requireIrqlAtMost(PASSIVE_LEVEL, __func__)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto d = object<Device>(device, __func__);
    if (!d || !interfaceClassGuid) {
        return STATUS_INVALID_PARAMETER;
    }
    // Bad arguments are turned away first, so an injected failure only meets calls that would
    // otherwise add the interface.
    if (d->kernel().shouldFail(checks::FaultCategory::Allocation, __func__, CALL_SITE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    d->addInterface(*interfaceClassGuid, toU16(referenceString));
    return STATUS_SUCCESS;
}

extern "C" void WdfDeviceSetPnpCapabilities(WDFDEVICE device, PWDF_DEVICE_PNP_CAPABILITIES capabilities)
{
    auto d = object<Device>(device, __func__);
    if (d && capabilities &&
        sizeOk(d->kernel(), capabilities->Size, sizeof(WDF_DEVICE_PNP_CAPABILITIES), "WDF_DEVICE_PNP_CAPABILITIES",
               __func__)) {
        // The size check, which may report, is done before the kernel lock is taken; only the copy
        // runs under it.
        Guard guard(d->kernel().lock());
        d->pnpCapabilities = *capabilities;
    }
}

extern "C" NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings)
{
    if (!requireIrqlAtMost(PASSIVE_LEVEL, __func__)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto d = object<Device>(device, __func__);
    if (!d || !settings) {
        return STATUS_INVALID_PARAMETER;
    }
    // Size is checked before IdleCaps is read, so a structure of the wrong size gives
    // STATUS_INFO_LENGTH_MISMATCH even if IdleCaps is invalid too.
    if (!sizeOk(d->kernel(), settings->Size, sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS),
                "WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS", __func__)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (settings->IdleCaps == IdleCapsInvalid) {
        return STATUS_INVALID_PARAMETER;
    }
    if (d->kernel().shouldFail(checks::FaultCategory::Allocation, __func__, CALL_SITE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Nothing can fail from here on, so a call that returned an error has left the previous
    // settings in place.
    Guard guard(d->kernel().lock());
    d->idleSettings = *settings;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfDeviceAssignSxWakeSettings(WDFDEVICE device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS settings)
{
    if (!requireIrqlAtMost(PASSIVE_LEVEL, __func__)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto d = object<Device>(device, __func__);
    if (!d || !settings) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!sizeOk(d->kernel(), settings->Size, sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS),
                "WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS", __func__)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // A device with no lower object gets the same answer as one whose lower object cannot wake.
    // This comes before the injected failure, so such a device sees STATUS_POWER_STATE_INVALID
    // every time its arguments are good.
    if (!d->lower() || !d->lower()->canWake()) {
        return STATUS_POWER_STATE_INVALID;  // the bus says the device cannot wake the system
    }
    if (d->kernel().shouldFail(checks::FaultCategory::Allocation, __func__, CALL_SITE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Guard guard(d->kernel().lock());
    d->wakeSettings = *settings;
    return STATUS_SUCCESS;
}

// A power reference: the device stays in D0 (and comes back to it) until the matching WdfDeviceResumeIdle.
extern "C" NTSTATUS WdfDeviceStopIdle(WDFDEVICE device, BOOLEAN waitForD0)
{
    // Waiting for D0 can block, so it needs PASSIVE_LEVEL; taking the reference without waiting is
    // allowed up to DISPATCH_LEVEL.
    if (!requireIrqlAtMost(waitForD0 ? PASSIVE_LEVEL : DISPATCH_LEVEL, __func__)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto d = object<Device>(device, __func__);
    if (!d) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only the waiting form is refused inside a power-path callback: power-up waits for the
    // callback to return, and the callback would wait for power-up to finish. With waitForD0 false
    // the call goes on to stopIdle() from the same place.
    if (waitForD0) {
        if (const char* callback = powerPathCallback()) {
            d->kernel().report(
                checks::rule::StopIdleOnPowerPath, d->describe(), __func__,
                std::string("waits for D0 from ") + callback + ", which the framework's power-up waits for in turn");
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    return d->stopIdle(waitForD0 != FALSE);
}

extern "C" void WdfDeviceResumeIdle(WDFDEVICE device)
{
    if (!requireIrqlAtMost(DISPATCH_LEVEL, __func__)) {
        return;
    }
    auto d = object<Device>(device, __func__);
    // The function returns nothing, so the report is the only sign a driver gets of a resume
    // without a matching stop.
    if (d && !d->resumeIdle()) {
        d->kernel().report(checks::rule::ResumeIdleUnmatched, d->describe(), __func__,
                           "no WdfDeviceStopIdle left to match");
    }
}

extern "C" WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device)
{
    auto d = object<Device>(device, __func__);
    // The driver is found as the device's parent, which WdfDeviceCreate set from the init.
    auto p = d ? d->parent() : nullptr;
    return p ? static_cast<WDFDRIVER>(p->handle()) : nullptr;
}

extern "C" WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE device)
{
    auto d = object<Device>(device, __func__);
    // A device without a default queue gives null, the same answer as a handle that does not
    // resolve.
    auto q = d ? d->defaultQueue() : nullptr;
    return q ? q->queueHandle() : nullptr;
}

extern "C" WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device)
{
    // The generic target below the device is not modelled: USB drivers reach
    // the device through their USB target objects.
    auto d = object<Device>(device, __func__);
    // The result is null in either case; the report is made only when the handle resolves, since
    // it needs the device's kernel and description.
    if (d) {
        d->kernel().report(checks::rule::BadParameter, d->describe(), __func__,
                           "the generic lower target is not available in this substitute; use the USB target");
    }
    return nullptr;
}

extern "C" PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device)
{
    auto d = object<Device>(device, __func__);
    return d ? d->wdmDevice() : nullptr;
}
