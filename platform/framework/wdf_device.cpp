// Driver, devices, registry, power policy, queues, I/O targets, file objects.
#include <wdf.h>

#include "framework/create.h"
#include "framework/device.h"
#include "framework/deviceinit.h"
#include "framework/entry.h"
#include "framework/iotarget.h"
#include "framework/queue.h"
#include "framework/registry.h"
#include "framework/request.h"

using namespace fw;

namespace {
bool sizeOk(Kernel& k, ULONG size, std::size_t expected, const char* what, const char* call)
{
    if (size == expected) {
        return true;
    }
    k.report(checks::rule::BadParameter, what, call,
             "Size is " + std::to_string(size) + ", expected " + std::to_string(expected) + " (use its _INIT function)");
    return false;
}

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

// ---- driver ----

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

extern "C" NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER driver, ACCESS_MASK desiredAccess,
                                                       PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key)
{
    *key = nullptr;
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
        k->deleteObject();
    }
}

// ---- device initialisation ----

extern "C" void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT deviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS callbacks)
{
    auto init = checkedInit(deviceInit, __func__);
    Kernel& k = Kernel::require(__func__);
    if (init && callbacks &&
        sizeOk(k, callbacks->Size, sizeof(WDF_PNPPOWER_EVENT_CALLBACKS), "WDF_PNPPOWER_EVENT_CALLBACKS",
               __func__)) {
        init->data.pnp = *callbacks;
    }
}

extern "C" void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT deviceInit, PWDF_OBJECT_ATTRIBUTES requestAttributes)
{
    auto init = checkedInit(deviceInit, __func__);
    Kernel& k = Kernel::require(__func__);
    if (init && requestAttributes &&
        sizeOk(k, requestAttributes->Size, sizeof(WDF_OBJECT_ATTRIBUTES), "WDF_OBJECT_ATTRIBUTES",
               __func__)) {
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
    if (fileObjectConfig && sizeOk(k, fileObjectConfig->Size, sizeof(WDF_FILEOBJECT_CONFIG), "WDF_FILEOBJECT_CONFIG",
                                   __func__)) {
        init->data.hasFileObjectConfig = true;
        init->data.fileConfig = *fileObjectConfig;
    }
    if (fileObjectAttributes && sizeOk(k, fileObjectAttributes->Size, sizeof(WDF_OBJECT_ATTRIBUTES),
                                       "WDF_OBJECT_ATTRIBUTES", __func__)) {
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
    checkedInit(deviceInit, __func__);
}

extern "C" void WdfDeviceInitSetPowerPageable(PWDFDEVICE_INIT deviceInit)
{
    checkedInit(deviceInit, __func__);
}

extern "C" void WdfDeviceInitSetPowerNotPageable(PWDFDEVICE_INIT deviceInit)
{
    checkedInit(deviceInit, __func__);
}

extern "C" NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES deviceAttributes, WDFDEVICE* device)
{
    Kernel& k = Kernel::require(__func__);
    *device = nullptr;
    if (!requireIrqlAtMost(PASSIVE_LEVEL, __func__)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PWDFDEVICE_INIT init = deviceInit ? checkedInit(*deviceInit, __func__) : nullptr;
    if (!init) {
        return STATUS_INVALID_PARAMETER;
    }
    if (k.shouldFail(checks::FaultCategory::ObjectCreation, __func__, CALL_SITE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto parent = init->data.driver.lock();
    auto d = k.objects().create<Device>(parent, k, init->data);
    d->setOwnerDevice(reinterpret_cast<std::uintptr_t>(d->handle()));
    NTSTATUS status = d->addContext(deviceAttributes, nullptr);
    if (!NT_SUCCESS(status)) {
        d->deleteObject();
        return status;
    }
    if (deviceAttributes) {
        if (deviceAttributes->ExecutionLevel == WdfExecutionLevelPassive) {
            d->executionLevel = WdfExecutionLevelPassive;
        }
        if (deviceAttributes->SynchronizationScope == WdfSynchronizationScopeDevice ||
            deviceAttributes->SynchronizationScope == WdfSynchronizationScopeQueue) {
            d->synchronizationScope = deviceAttributes->SynchronizationScope;
        }
    }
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
    if (d->kernel().shouldFail(checks::FaultCategory::Allocation, __func__, CALL_SITE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::lock_guard<std::recursive_mutex> guard(d->kernel().lock());
    d->interfaces.push_back(Device::Interface{*interfaceClassGuid, toU16(referenceString)});
    return STATUS_SUCCESS;
}

extern "C" void WdfDeviceSetPnpCapabilities(WDFDEVICE device, PWDF_DEVICE_PNP_CAPABILITIES capabilities)
{
    auto d = object<Device>(device, __func__);
    if (d && capabilities &&
        sizeOk(d->kernel(), capabilities->Size, sizeof(WDF_DEVICE_PNP_CAPABILITIES), "WDF_DEVICE_PNP_CAPABILITIES",
               __func__)) {
        std::lock_guard<std::recursive_mutex> guard(d->kernel().lock());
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
    std::lock_guard<std::recursive_mutex> guard(d->kernel().lock());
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
    if (!d->lower() || !d->lower()->canWake()) {
        return STATUS_POWER_STATE_INVALID;  // the bus says the device cannot wake the system
    }
    if (d->kernel().shouldFail(checks::FaultCategory::Allocation, __func__, CALL_SITE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::lock_guard<std::recursive_mutex> guard(d->kernel().lock());
    d->wakeSettings = *settings;
    return STATUS_SUCCESS;
}

extern "C" WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device)
{
    auto d = object<Device>(device, __func__);
    auto p = d ? d->parent() : nullptr;
    return p ? static_cast<WDFDRIVER>(p->handle()) : nullptr;
}

extern "C" WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE device)
{
    auto d = object<Device>(device, __func__);
    auto q = d ? d->defaultQueue() : nullptr;
    return q ? q->queueHandle() : nullptr;
}

extern "C" WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device)
{
    // The generic target below the device is not modelled: USB drivers reach
    // the device through their USB target objects.
    auto d = object<Device>(device, __func__);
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

// ---- queues ----

extern "C" NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                                     WDFQUEUE* queue)
{
    if (queue) {
        *queue = nullptr;
    }
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    auto d = object<Device>(device, __func__);
    if (!d) {
        return STATUS_INVALID_HANDLE;
    }
    Kernel& k = d->kernel();
    if (!config || !sizeOk(k, config->Size, sizeof(WDF_IO_QUEUE_CONFIG), "WDF_IO_QUEUE_CONFIG", __func__)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (config->DispatchType <= WdfIoQueueDispatchInvalid || config->DispatchType >= WdfIoQueueDispatchMax) {
        k.report(checks::rule::BadParameter, d->describe(), __func__, "invalid DispatchType");
        return STATUS_INVALID_PARAMETER;
    }
    if (config->DefaultQueue && d->defaultQueue()) {
        k.report(checks::rule::BadParameter, d->describe(), __func__, "the device has a default queue already");
        return STATUS_OBJECT_NAME_COLLISION;
    }
    if (attributes && attributes->ParentObject && attributes->ParentObject != device) {
        k.report(checks::rule::BadParameter, d->describe(), __func__, "a queue's parent is its device");
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<Queue> q;
    NTSTATUS status = createForDriver(k, attributes, d, __func__, CALL_SITE, q, d, *config);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_SYNCHRONIZATION_SCOPE scope = attributes ? attributes->SynchronizationScope : WdfSynchronizationScopeInheritFromParent;
    if (scope == WdfSynchronizationScopeInheritFromParent || scope == WdfSynchronizationScopeInvalid) {
        scope = d->synchronizationScope;
    }
    WDF_EXECUTION_LEVEL level = attributes ? attributes->ExecutionLevel : WdfExecutionLevelInheritFromParent;
    if (level == WdfExecutionLevelInheritFromParent || level == WdfExecutionLevelInvalid) {
        level = d->executionLevel;
    }
    q->passiveCallbacks = level == WdfExecutionLevelPassive;
    if (scope == WdfSynchronizationScopeQueue || scope == WdfSynchronizationScopeDevice) {
        q->synchronized = true;
        if (scope == WdfSynchronizationScopeDevice) {
            q->scope = &d->syncScope();
        }
    }
    q->powerManaged = config->PowerManaged != WdfFalse;
    d->addQueue(q);
    if (config->DefaultQueue) {
        d->setDefaultQueue(q);
    }
    if (queue) {
        *queue = q->queueHandle();
    }
    return STATUS_SUCCESS;
}

extern "C" WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue)
{
    auto q = object<Queue>(queue, __func__);
    auto d = q ? q->device() : nullptr;
    return d ? d->deviceHandle() : nullptr;
}

extern "C" void WdfIoQueueStart(WDFQUEUE queue)
{
    if (auto q = object<Queue>(queue, __func__)) {
        q->start();
    }
}

namespace {
// Calls `done` once the queue has no request with the driver.
void whenDrained(const std::shared_ptr<Queue>& q, PFN_WDF_IO_QUEUE_STATE done, WDFCONTEXT context)
{
    if (!done) {
        return;
    }
    if (q->presented().empty()) {
        WDFQUEUE h = q->queueHandle();
        callDriver(q->kernel(), DISPATCH_LEVEL, "EvtIoQueueState", *q, [&] { done(h, context); });
        return;
    }
    q->kernel().scheduler().after(100, [q, done, context] { whenDrained(q, done, context); });
}
}  // namespace

extern "C" void WdfIoQueueStop(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE stopComplete, WDFCONTEXT context)
{
    if (auto q = object<Queue>(queue, __func__)) {
        q->stopForPower(false, true);
        whenDrained(q, stopComplete, context);
    }
}

extern "C" void WdfIoQueuePurge(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE purgeComplete, WDFCONTEXT context)
{
    if (auto q = object<Queue>(queue, __func__)) {
        q->stopForPower(true);
        whenDrained(q, purgeComplete, context);
    }
}

extern "C" NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* outRequest)
{
    *outRequest = nullptr;
    auto q = object<Queue>(queue, __func__);
    if (!q) {
        return STATUS_INVALID_HANDLE;
    }
    if (q->config().DispatchType != WdfIoQueueDispatchManual) {
        q->kernel().report(checks::rule::BadParameter, q->describe(), __func__,
                           "only manual queues hand out requests this way");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto r = q->takeNext();
    if (!r) {
        return STATUS_NO_MORE_ENTRIES;
    }
    *outRequest = static_cast<WDFREQUEST>(r->handle());
    return STATUS_SUCCESS;
}

// ---- I/O targets ----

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

// ---- file objects ----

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
