/*
 * device.cpp - driver entry and device creation: the framework binding, the
 * device object with its contexts, the transfer limit from the registry,
 * the three queues and the device interface.
 */

#include "corvane.h"
#include "isoch/isoch.h"

/* Instantiate the interface class GUID here and nowhere else. */
#include <initguid.h>
#include "corvane_public.h"

extern "C" {
static NTSTATUS ReadMaximumTransferSize(_In_ WDFDRIVER Driver, _Out_ PULONG MaximumTransferSize);
static NTSTATUS CreateConfigurationLock(_In_ WDFDEVICE Device, _Out_ WDFWAITLOCK* Lock);
static NTSTATUS CreateStopLock(_In_ WDFDEVICE Device, _Out_ WDFSPINLOCK* Lock);
static NTSTATUS CreateRecoveryWorkItem(_In_ WDFDEVICE Device, _Out_ WDFWORKITEM* WorkItem);
static NTSTATUS CreateDefaultQueue(_In_ WDFDEVICE Device);
static NTSTATUS CreateIsochQueue(_In_ WDFDEVICE Device, _In_ BOOLEAN ForReads, _Out_ WDFQUEUE* Queue);
static NTSTATUS CreateIsochHoldQueue(_In_ WDFDEVICE Device, _Out_ WDFQUEUE* Queue);
}

#ifdef ALLOC_PRAGMA
#pragma alloc_text(INIT, DriverEntry)
#pragma alloc_text(PAGE, EvtDeviceAdd)
#pragma alloc_text(PAGE, ReadMaximumTransferSize)
#pragma alloc_text(PAGE, CreateConfigurationLock)
#pragma alloc_text(PAGE, CreateStopLock)
#pragma alloc_text(PAGE, CreateRecoveryWorkItem)
#pragma alloc_text(PAGE, CreateDefaultQueue)
#pragma alloc_text(PAGE, CreateIsochQueue)
#pragma alloc_text(PAGE, CreateIsochHoldQueue)
#endif

NTSTATUS
DriverEntry(
    _In_ PDRIVER_OBJECT DriverObject,
    _In_ PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;

    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);

    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES,
                           &config, WDF_NO_HANDLE);
}

NTSTATUS
EvtDeviceAdd(
    _In_ WDFDRIVER Driver,
    _Inout_ PWDFDEVICE_INIT DeviceInit)
{
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPowerCallbacks;
    WDF_OBJECT_ATTRIBUTES requestAttributes;
    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES deviceAttributes;
    WDF_DEVICE_PNP_CAPABILITIES pnpCapabilities;
    WDFDEVICE device;
    PDEVICE_CONTEXT deviceContext;
    ULONG maximumTransferSize;
    NTSTATUS status;

    PAGED_CODE();

    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPowerCallbacks);
    pnpPowerCallbacks.EvtDevicePrepareHardware = EvtDevicePrepareHardware;
    pnpPowerCallbacks.EvtDeviceD0Entry = EvtDeviceD0Entry;
    pnpPowerCallbacks.EvtDeviceD0Exit = EvtDeviceD0Exit;
    pnpPowerCallbacks.EvtDeviceSurpriseRemoval = EvtDeviceSurpriseRemoval;
    pnpPowerCallbacks.EvtDeviceReleaseHardware = EvtDeviceReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpPowerCallbacks);

    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, REQUEST_CONTEXT);
    WdfDeviceInitSetRequestAttributes(DeviceInit, &requestAttributes);

    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, EvtDeviceFileCreate,
                               EvtDeviceFileClose, WDF_NO_EVENT_CALLBACK);
    fileConfig.AutoForwardCleanupClose = WdfUseDefault;
    fileConfig.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fileAttributes, FILE_CONTEXT);
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, &fileAttributes);

    WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoDirect);

    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&deviceAttributes, DEVICE_CONTEXT);
    status = WdfDeviceCreate(&DeviceInit, &deviceAttributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    deviceContext = GetDeviceContext(device);

    /* From here on a failure leaves the partly built device to the framework. */
    status = CreateConfigurationLock(device, &deviceContext->ConfigurationLock);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = CreateStopLock(device, &deviceContext->StopLock);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = CreateRecoveryWorkItem(device, &deviceContext->RecoveryWorkItem);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = ReadMaximumTransferSize(Driver, &maximumTransferSize);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    deviceContext->MaximumTransferSize =
        (maximumTransferSize == 0) ? DEFAULT_MAXIMUM_TRANSFER_SIZE : maximumTransferSize;

    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCapabilities);
    pnpCapabilities.SurpriseRemovalOK = WdfTrue;
    WdfDeviceSetPnpCapabilities(device, &pnpCapabilities);

    status = CreateDefaultQueue(device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = CreateIsochQueue(device, TRUE, &deviceContext->IsochReadQueue);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = CreateIsochQueue(device, FALSE, &deviceContext->IsochWriteQueue);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = CreateIsochHoldQueue(device, &deviceContext->IsochHoldQueue);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    return WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_CORVANE, NULL);
}

/* Goes with the device. */
static NTSTATUS
CreateConfigurationLock(
    _In_ WDFDEVICE Device,
    _Out_ WDFWAITLOCK* Lock)
{
    WDF_OBJECT_ATTRIBUTES attributes;

    PAGED_CODE();

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    return WdfWaitLockCreate(&attributes, Lock);
}

/* Goes with the device. */
static NTSTATUS
CreateStopLock(
    _In_ WDFDEVICE Device,
    _Out_ WDFSPINLOCK* Lock)
{
    WDF_OBJECT_ATTRIBUTES attributes;

    PAGED_CODE();

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    return WdfSpinLockCreate(&attributes, Lock);
}

/* Goes with the device, which deletes it after D0 exit at a removal. */
static NTSTATUS
CreateRecoveryWorkItem(
    _In_ WDFDEVICE Device,
    _Out_ WDFWORKITEM* WorkItem)
{
    WDF_WORKITEM_CONFIG workItemConfig;
    WDF_OBJECT_ATTRIBUTES workItemAttributes;
    NTSTATUS status;

    PAGED_CODE();

    WDF_WORKITEM_CONFIG_INIT(&workItemConfig, EvtPipeRecoveryWorkItem);
    workItemConfig.AutomaticSerialization = TRUE;

    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&workItemAttributes, WORKITEM_CONTEXT);
    workItemAttributes.ParentObject = Device;

    status = WdfWorkItemCreate(&workItemConfig, &workItemAttributes, WorkItem);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    GetWorkItemContext(*WorkItem)->TargetDevice = Device;
    return STATUS_SUCCESS;
}

/*
 * The value must exist: an installation always writes it, so its absence
 * means a broken installation and the device is not started.
 */
static NTSTATUS
ReadMaximumTransferSize(
    _In_ WDFDRIVER Driver,
    _Out_ PULONG MaximumTransferSize)
{
    WDFKEY key;
    UNICODE_STRING valueName;
    NTSTATUS status;

    PAGED_CODE();

    *MaximumTransferSize = 0;

    status = WdfDriverOpenParametersRegistryKey(Driver, KEY_READ,
                                                WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    RtlInitUnicodeString(&valueName, L"MaximumTransferSize");
    status = WdfRegistryQueryULong(key, &valueName, MaximumTransferSize);
    WdfRegistryClose(key);

    return status;
}

static NTSTATUS
CreateDefaultQueue(
    _In_ WDFDEVICE Device)
{
    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_OBJECT_ATTRIBUTES queueAttributes;

    PAGED_CODE();

    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.Settings.Parallel.NumberOfPresentedRequests = (ULONG)-1;
    queueConfig.PowerManaged = WdfUseDefault;
    queueConfig.AllowZeroLengthRequests = FALSE;
    queueConfig.EvtIoRead = EvtDefaultIoRead;
    queueConfig.EvtIoWrite = EvtDefaultIoWrite;
    queueConfig.EvtIoDeviceControl = EvtDefaultIoDeviceControl;
    queueConfig.EvtIoStop = EvtDefaultIoStop;
    queueConfig.EvtIoResume = EvtDefaultIoResume;

    /* The callbacks are pageable and make synchronous USB calls: without
       passive level the framework may call them at DISPATCH_LEVEL. */
    WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
    queueAttributes.ExecutionLevel = WdfExecutionLevelPassive;

    return WdfIoQueueCreate(Device, &queueConfig, &queueAttributes, WDF_NO_HANDLE);
}

/* Queue-wide synchronization: the isochronous engine runs one request at a time per queue. */
static NTSTATUS
CreateIsochQueue(
    _In_ WDFDEVICE Device,
    _In_ BOOLEAN ForReads,
    _Out_ WDFQUEUE* Queue)
{
    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_OBJECT_ATTRIBUTES queueAttributes;

    PAGED_CODE();

    WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.Settings.Parallel.NumberOfPresentedRequests = (ULONG)-1;
    queueConfig.PowerManaged = WdfUseDefault;
    queueConfig.AllowZeroLengthRequests = FALSE;
    if (ForReads) {
        queueConfig.EvtIoRead = EvtIsochIoRead;
    } else {
        queueConfig.EvtIoWrite = EvtIsochIoWrite;
    }
    /* A request released from the hold queue carries its handle's schedule, even when it is cancelled here. */
    queueConfig.EvtIoCanceledOnQueue = EvtIsochRequestCanceledOnQueue;

    WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
    queueAttributes.SynchronizationScope = WdfSynchronizationScopeQueue;

    return WdfIoQueueCreate(Device, &queueConfig, &queueAttributes, Queue);
}

/*
 * Where isochronous requests wait for frames of the window, by handle, in
 * order. Not power-managed: a power-down waits only for what is at the pipe,
 * and a request released meanwhile waits in its power-managed isochronous
 * queue instead. The framework cancels a held request there (a cancel, the
 * close of its handle, a removal's purge).
 */
static NTSTATUS
CreateIsochHoldQueue(
    _In_ WDFDEVICE Device,
    _Out_ WDFQUEUE* Queue)
{
    WDF_IO_QUEUE_CONFIG queueConfig;

    PAGED_CODE();

    WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchManual);
    queueConfig.PowerManaged = WdfFalse;
    queueConfig.AllowZeroLengthRequests = FALSE;
    queueConfig.EvtIoCanceledOnQueue = EvtIsochHeldRequestCanceled;

    return WdfIoQueueCreate(Device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, Queue);
}
