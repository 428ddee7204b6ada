/*
 * usbconfig.cpp - USB configuration at every start: the USB target, the
 * cached descriptors, the single-interface configuration, the bus speed
 * and, for a device that can wake the system, selective suspend and wake;
 * and the D0 entry and exit and the surprise removal that let recoveries and
 * device resets touch the hardware only while the device is in D0 and there.
 */

#include "corvane.h"

extern "C" {
static VOID SetInD0(_In_ WDFDEVICE Device, _In_ BOOLEAN InD0);
}

#ifdef ALLOC_PRAGMA
#pragma alloc_text(PAGE, EvtDevicePrepareHardware)
#pragma alloc_text(PAGE, LoadConfiguration)
#pragma alloc_text(PAGE, ApplyPowerPolicy)
#pragma alloc_text(PAGE, EvtDeviceD0Entry)
#pragma alloc_text(PAGE, EvtDeviceD0Exit)
#pragma alloc_text(PAGE, EvtDeviceSurpriseRemoval)
#pragma alloc_text(PAGE, EvtDeviceReleaseHardware)
#pragma alloc_text(PAGE, SetInD0)
#pragma alloc_text(PAGE, DeviceIsUsable)
#endif

NTSTATUS
EvtDevicePrepareHardware(
    _In_ WDFDEVICE Device,
    _In_ WDFCMRESLIST ResourcesRaw,
    _In_ WDFCMRESLIST ResourcesTranslated)
{
    PDEVICE_CONTEXT deviceContext;
    WDF_USB_DEVICE_INFORMATION deviceInformation;
    WDFUSBDEVICE usbDevice;
    ULONG traits;
    NTSTATUS status;

    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourcesRaw);
    UNREFERENCED_PARAMETER(ResourcesTranslated);

    deviceContext = GetDeviceContext(Device);

    /* A restart keeps the target created at the first start. */
    if (deviceContext->UsbDevice == NULL) {
        status = WdfUsbTargetDeviceCreate(Device, WDF_NO_OBJECT_ATTRIBUTES, &usbDevice);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        deviceContext->UsbDevice = usbDevice;
    }

    WdfUsbTargetDeviceGetDeviceDescriptor(deviceContext->UsbDevice,
                                          &deviceContext->DeviceDescriptor);

    /*
     * A device reset or a file create under way finishes with the pipes it
     * walks first. The speed is recorded under the lock too: a file create,
     * which no stop waits for, copies it into the handle it binds.
     */
    WdfWaitLockAcquire(deviceContext->ConfigurationLock, NULL);
    status = LoadConfiguration(Device);
    if (NT_SUCCESS(status)) {
        WDF_USB_DEVICE_INFORMATION_INIT(&deviceInformation);
        status = WdfUsbTargetDeviceRetrieveInformation(deviceContext->UsbDevice, &deviceInformation);
        traits = NT_SUCCESS(status) ? deviceInformation.Traits : 0;

        deviceContext->HighSpeed = (traits & WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED) ? TRUE : FALSE;
        deviceContext->RemoteWakeCapable = traits & WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE;
    }
    ReleaseConfigurationLock(deviceContext);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (deviceContext->RemoteWakeCapable != 0) {
        return ApplyPowerPolicy(Device);
    }

    return status;
}

NTSTATUS
LoadConfiguration(
    _In_ WDFDEVICE Device)
{
    PDEVICE_CONTEXT deviceContext;
    WDF_OBJECT_ATTRIBUTES memoryAttributes;
    WDF_OBJECT_ATTRIBUTES pipeAttributes;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS selectParams;
    WDFMEMORY memory;
    PVOID buffer;
    size_t bufferSize;
    USHORT descriptorSize;
    NTSTATUS status;

    PAGED_CODE();

    deviceContext = GetDeviceContext(Device);

    descriptorSize = 0;
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(deviceContext->UsbDevice, NULL,
                                                        &descriptorSize);
    if (status != STATUS_BUFFER_TOO_SMALL) {
        return status;
    }
    if (descriptorSize == 0) {
        return STATUS_BUFFER_TOO_SMALL;
    }

    WDF_OBJECT_ATTRIBUTES_INIT(&memoryAttributes);
    memoryAttributes.ParentObject = deviceContext->UsbDevice;
    status = WdfMemoryCreate(&memoryAttributes, NonPagedPool, CORVANE_POOL_TAG,
                             descriptorSize, &memory, &buffer);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(deviceContext->UsbDevice, buffer,
                                                        &descriptorSize);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(memory);
        return status;
    }

    /*
     * Keep how much the block really holds: the wTotalLength inside it is
     * the device's claim and may be larger.
     */
    buffer = WdfMemoryGetBuffer(memory, &bufferSize);
    if (descriptorSize < bufferSize) {
        bufferSize = descriptorSize;
    }
    deviceContext->ConfigDescriptor = (PUSB_CONFIGURATION_DESCRIPTOR)buffer;
    deviceContext->ConfigDescriptorLength = (ULONG)bufferSize;

    /* Every pipe of the selection gets a PIPE_CONTEXT of its own. */
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&pipeAttributes, PIPE_CONTEXT);
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&selectParams);
    status = WdfUsbTargetDeviceSelectConfig(deviceContext->UsbDevice, &pipeAttributes,
                                            &selectParams);
    if (NT_SUCCESS(status) && WdfUsbTargetDeviceGetNumInterfaces(deviceContext->UsbDevice) > 0) {
        deviceContext->ActiveInterface = selectParams.Types.SingleInterface.ConfiguredUsbInterface;
        deviceContext->PipeCount = selectParams.Types.SingleInterface.NumberConfiguredPipes;
    }

    return status;
}

NTSTATUS
ApplyPowerPolicy(
    _In_ WDFDEVICE Device)
{
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idleSettings;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wakeSettings;
    NTSTATUS status;

    PAGED_CODE();

    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idleSettings, IdleUsbSelectiveSuspend);
    idleSettings.DxState = PowerDeviceMaximum;
    idleSettings.IdleTimeout = 10000;
    idleSettings.UserControlOfIdleSettings = IdleAllowUserControl;
    idleSettings.Enabled = WdfUseDefault;
    idleSettings.PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
    status = WdfDeviceAssignS0IdleSettings(Device, &idleSettings);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wakeSettings);
    wakeSettings.DxState = PowerDeviceMaximum;
    wakeSettings.UserControlOfWakeSettings = WakeAllowUserControl;
    wakeSettings.Enabled = WdfUseDefault;
    wakeSettings.ArmForWakeIfChildrenAreArmedForWake = FALSE;
    wakeSettings.IndicateChildWakeOnParentWake = FALSE;
    return WdfDeviceAssignSxWakeSettings(Device, &wakeSettings);
}

NTSTATUS
EvtDeviceD0Entry(
    _In_ WDFDEVICE Device,
    _In_ WDF_POWER_DEVICE_STATE PreviousState)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PreviousState);

    SetInD0(Device, TRUE);
    return STATUS_SUCCESS;
}

/*
 * Waits for nothing: a pipe recovery or a device reset under way may be
 * waiting for the device. One that runs after this finds the device out of
 * D0 and touches nothing; one under way meets the powered-down device, fails
 * and goes no further.
 */
NTSTATUS
EvtDeviceD0Exit(
    _In_ WDFDEVICE Device,
    _In_ WDF_POWER_DEVICE_STATE TargetState)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(TargetState);

    SetInD0(Device, FALSE);
    return STATUS_SUCCESS;
}

/*
 * After D0 exit, at a stop or a removal: a recovery that began in D0 may
 * still be waiting for the device (within its time-outs); it ends before
 * the selection of the next start replaces the pipes, or the removal deletes
 * the USB target it uses. One queued later touches nothing until D0 entry.
 */
NTSTATUS
EvtDeviceReleaseHardware(
    _In_ WDFDEVICE Device,
    _In_ WDFCMRESLIST ResourcesTranslated)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourcesTranslated);

    WdfWorkItemFlush(GetDeviceContext(Device)->RecoveryWorkItem);
    return STATUS_SUCCESS;
}

/* The device is gone: nothing may be sent to it from here on, D0 exit comes later. */
VOID
EvtDeviceSurpriseRemoval(
    _In_ WDFDEVICE Device)
{
    PAGED_CODE();

    InterlockedExchange(&GetDeviceContext(Device)->Removed, 1);
}

static VOID
SetInD0(
    _In_ WDFDEVICE Device,
    _In_ BOOLEAN InD0)
{
    PAGED_CODE();

    InterlockedExchange(&GetDeviceContext(Device)->InD0, InD0 ? 1 : 0);
}

/*
 * Whether a recovery or a device reset may touch the hardware: in D0 and not
 * removed. Asked under ConfigurationLock.
 */
BOOLEAN
DeviceIsUsable(
    _In_ PDEVICE_CONTEXT DeviceContext)
{
    PAGED_CODE();

    if (InterlockedCompareExchange(&DeviceContext->Removed, 0, 0) != 0) {
        return FALSE;
    }
    return (InterlockedCompareExchange(&DeviceContext->InD0, 0, 0) != 0) ? TRUE : FALSE;
}
