/*
 * ioctl.cpp - the device-control codes, the vendor control transfers and the
 * device reset that stops and restarts every configured pipe around a port
 * reset.
 */

#include "corvane.h"

#include <usbioctl.h>

extern "C" {
static VOID CopyConfigDescriptor(_In_ WDFREQUEST Request, _In_ PDEVICE_CONTEXT DeviceContext);
static VOID ResetBoundPipe(_In_ WDFREQUEST Request, _In_ PDEVICE_CONTEXT DeviceContext);
static VOID ReportHighSpeed(_In_ WDFREQUEST Request, _In_ PDEVICE_CONTEXT DeviceContext);
static VOID EnablePacketRecords(_In_ WDFREQUEST Request);
static VOID ReportDriverVersion(_In_ WDFREQUEST Request);
static NTSTATUS ResetPortWithPipesStopped(_In_ PDEVICE_CONTEXT DeviceContext);
static NTSTATUS QueryPortConnected(_In_ WDFUSBDEVICE UsbDevice);
static NTSTATUS ResetUpstreamPort(_In_ WDFUSBDEVICE UsbDevice);
static VOID BuildVendorSetupPacket(_Out_ PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                   _In_ WDF_USB_BMREQUEST_DIRECTION Direction,
                                   _In_ PVENDOR_REQUEST_HEADER Header);
static VOID SendVendorTransfer(_In_ WDFREQUEST Request, _In_ WDFDEVICE Device,
                               _In_ PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                               _In_opt_ PWDF_MEMORY_DESCRIPTOR DataStage,
                               _In_ size_t OutputBufferLength);
}

#ifdef ALLOC_PRAGMA
#pragma alloc_text(PAGE, EvtDefaultIoDeviceControl)
#pragma alloc_text(PAGE, SendVendorRequestIn)
#pragma alloc_text(PAGE, SendVendorRequestOut)
#pragma alloc_text(PAGE, ResetDevicePort)
#pragma alloc_text(PAGE, ResetPortWithPipesStopped)
#pragma alloc_text(PAGE, QueryPortConnected)
#pragma alloc_text(PAGE, ResetUpstreamPort)
#pragma alloc_text(PAGE, StopConfiguredPipes)
#pragma alloc_text(PAGE, StartConfiguredPipes)
#pragma alloc_text(PAGE, CopyConfigDescriptor)
#pragma alloc_text(PAGE, ResetBoundPipe)
#pragma alloc_text(PAGE, ReportHighSpeed)
#pragma alloc_text(PAGE, EnablePacketRecords)
#pragma alloc_text(PAGE, ReportDriverVersion)
#pragma alloc_text(PAGE, BuildVendorSetupPacket)
#pragma alloc_text(PAGE, SendVendorTransfer)
#endif

/* Output buffer the version answer asks for; the answer itself is 7 bytes. */
#define DRIVER_VERSION_BUFFER_SIZE 32

VOID
EvtDefaultIoDeviceControl(
    _In_ WDFQUEUE Queue,
    _In_ WDFREQUEST Request,
    _In_ size_t OutputBufferLength,
    _In_ size_t InputBufferLength,
    _In_ ULONG IoControlCode)
{
    WDFDEVICE device;
    PDEVICE_CONTEXT deviceContext;
    NTSTATUS status;

    PAGED_CODE();

    device = WdfIoQueueGetDevice(Queue);
    deviceContext = GetDeviceContext(device);

    switch (IoControlCode) {
    case IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR:
        CopyConfigDescriptor(Request, deviceContext);
        break;

    case IOCTL_CORVANE_RESET_DEVICE:
        status = ResetDevicePort(device);
        WdfRequestCompleteWithInformation(Request, status, 0);
        break;

    case IOCTL_CORVANE_RESET_PIPE:
        ResetBoundPipe(Request, deviceContext);
        break;

    case IOCTL_CORVANE_VENDOR_REQUEST_IN:
        SendVendorRequestIn(Request, device, InputBufferLength, OutputBufferLength);
        break;

    case IOCTL_CORVANE_VENDOR_REQUEST_OUT:
        SendVendorRequestOut(Request, device, InputBufferLength, OutputBufferLength);
        break;

    case IOCTL_CORVANE_GET_HIGH_SPEED:
        ReportHighSpeed(Request, deviceContext);
        break;

    case IOCTL_CORVANE_ENABLE_PACKET_RECORDS:
        EnablePacketRecords(Request);
        break;

    case IOCTL_CORVANE_GET_DRIVER_VERSION:
        ReportDriverVersion(Request);
        break;

    default:
        WdfRequestCompleteWithInformation(Request, STATUS_INVALID_DEVICE_REQUEST, 0);
        break;
    }
}

/*
 * Answered from the copy made at start. The copy is bounded by what the
 * stored block holds, whatever its wTotalLength claims.
 */
static VOID
CopyConfigDescriptor(
    _In_ WDFREQUEST Request,
    _In_ PDEVICE_CONTEXT DeviceContext)
{
    ULONG length;
    PVOID outputBuffer;
    NTSTATUS status;

    PAGED_CODE();

    if (DeviceContext->ConfigDescriptor == NULL) {
        WdfRequestCompleteWithInformation(Request, STATUS_INVALID_DEVICE_STATE, 0);
        return;
    }

    length = DeviceContext->ConfigDescriptorLength;
    if (length >= FIELD_OFFSET(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) + sizeof(USHORT) &&
        DeviceContext->ConfigDescriptor->wTotalLength < length) {
        length = DeviceContext->ConfigDescriptor->wTotalLength;
    }

    status = WdfRequestRetrieveOutputBuffer(Request, length, &outputBuffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }

    RtlCopyMemory(outputBuffer, DeviceContext->ConfigDescriptor, length);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, length);
}

static VOID
ResetBoundPipe(
    _In_ WDFREQUEST Request,
    _In_ PDEVICE_CONTEXT DeviceContext)
{
    PFILE_CONTEXT fileContext;
    NTSTATUS status;

    PAGED_CODE();

    fileContext = GetFileContext(WdfRequestGetFileObject(Request));

    /* The pipe must not be replaced between the check and the reset. */
    WdfWaitLockAcquire(DeviceContext->ConfigurationLock, NULL);
    status = CheckBoundPipe(DeviceContext, fileContext);
    if (NT_SUCCESS(status)) {
        status = ResetPipe(fileContext->BoundPipe);
    }
    ReleaseConfigurationLock(DeviceContext);

    WdfRequestCompleteWithInformation(Request, NT_SUCCESS(status) ? STATUS_SUCCESS : status, 0);
}

static VOID
ReportHighSpeed(
    _In_ WDFREQUEST Request,
    _In_ PDEVICE_CONTEXT DeviceContext)
{
    PULONG outputBuffer;
    NTSTATUS status;

    PAGED_CODE();

    status = WdfRequestRetrieveOutputBuffer(Request, sizeof(ULONG), (PVOID*)&outputBuffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }

    *outputBuffer = DeviceContext->HighSpeed ? 1 : 0;
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(ULONG));
}

static VOID
EnablePacketRecords(
    _In_ WDFREQUEST Request)
{
    PFILE_CONTEXT fileContext;

    PAGED_CODE();

    fileContext = GetFileContext(WdfRequestGetFileObject(Request));
    if (fileContext->BoundPipe == NULL) {
        WdfRequestCompleteWithInformation(Request, STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }

    fileContext->PacketRecords = 1;
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
}

static VOID
ReportDriverVersion(
    _In_ WDFREQUEST Request)
{
    static const CHAR version[] = CORVANE_DRIVER_VERSION;
    PVOID outputBuffer;
    NTSTATUS status;

    PAGED_CODE();

    status = WdfRequestRetrieveOutputBuffer(Request, DRIVER_VERSION_BUFFER_SIZE, &outputBuffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }

    RtlCopyMemory(outputBuffer, version, sizeof(version));
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(version));
}

VOID
SendVendorRequestIn(
    _In_ WDFREQUEST Request,
    _In_ WDFDEVICE Device,
    _In_ size_t InputBufferLength,
    _In_ size_t OutputBufferLength)
{
    PVENDOR_REQUEST_HEADER header;
    PVOID outputBuffer;
    size_t outputLength;
    WDF_USB_CONTROL_SETUP_PACKET setupPacket;
    WDF_MEMORY_DESCRIPTOR dataStage;
    NTSTATUS status;

    PAGED_CODE();
    UNREFERENCED_PARAMETER(InputBufferLength);

    status = WdfRequestRetrieveInputBuffer(Request, sizeof(VENDOR_REQUEST_HEADER),
                                           (PVOID*)&header, NULL);
    if (status != STATUS_SUCCESS) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }

    status = WdfRequestRetrieveOutputBuffer(Request, OutputBufferLength, &outputBuffer,
                                            &outputLength);
    if (status != STATUS_SUCCESS) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }

    /* Input and output share one buffer: take the header before data lands on it. */
    BuildVendorSetupPacket(&setupPacket, BmRequestDeviceToHost, header);

    /* A header asking for no bytes gets no data stage. */
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&dataStage, outputBuffer, (ULONG)outputLength);
    SendVendorTransfer(Request, Device, &setupPacket,
                       (setupPacket.Packet.wLength != 0) ? &dataStage : NULL, outputLength);
}

VOID
SendVendorRequestOut(
    _In_ WDFREQUEST Request,
    _In_ WDFDEVICE Device,
    _In_ size_t InputBufferLength,
    _In_ size_t OutputBufferLength)
{
    PUCHAR inputBuffer;
    size_t inputLength;
    WDF_USB_CONTROL_SETUP_PACKET setupPacket;
    WDF_MEMORY_DESCRIPTOR dataStage;
    NTSTATUS status;

    PAGED_CODE();
    UNREFERENCED_PARAMETER(InputBufferLength);

    status = WdfRequestRetrieveInputBuffer(Request, sizeof(VENDOR_REQUEST_HEADER),
                                           (PVOID*)&inputBuffer, &inputLength);
    if (status != STATUS_SUCCESS) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }

    BuildVendorSetupPacket(&setupPacket, BmRequestHostToDevice,
                           (PVENDOR_REQUEST_HEADER)inputBuffer);

    /* The data stage is whatever follows the header, possibly nothing. */
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&dataStage, inputBuffer + sizeof(VENDOR_REQUEST_HEADER),
                                      (ULONG)(inputLength - sizeof(VENDOR_REQUEST_HEADER)));
    SendVendorTransfer(Request, Device, &setupPacket, &dataStage, OutputBufferLength);
}

/* Vendor request to the device; direction from the control code, never from the header. */
static VOID
BuildVendorSetupPacket(
    _Out_ PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
    _In_ WDF_USB_BMREQUEST_DIRECTION Direction,
    _In_ PVENDOR_REQUEST_HEADER Header)
{
    PAGED_CODE();

    WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(SetupPacket, Direction, BmRequestToDevice,
                                             Header->Request, Header->Value, Header->Index);
    SetupPacket->Packet.wLength = Header->Length;
}

/*
 * Synchronous and without a time-out: the caller's thread waits for the device.
 * The byte count becomes the information value, which the I/O manager copies
 * back for a buffered code with an output buffer; an OUT transfer's count can
 * exceed the caller's output buffer, so it is never reported above that
 * buffer's length when there is one.
 */
static VOID
SendVendorTransfer(
    _In_ WDFREQUEST Request,
    _In_ WDFDEVICE Device,
    _In_ PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
    _In_opt_ PWDF_MEMORY_DESCRIPTOR DataStage,
    _In_ size_t OutputBufferLength)
{
    PDEVICE_CONTEXT deviceContext;
    ULONG bytesTransferred;
    NTSTATUS status;

    PAGED_CODE();

    deviceContext = GetDeviceContext(Device);
    bytesTransferred = 0;

    status = WdfUsbTargetDeviceSendControlTransferSynchronously(deviceContext->UsbDevice,
                                                                WDF_NO_HANDLE,
                                                                NULL,
                                                                SetupPacket,
                                                                DataStage,
                                                                &bytesTransferred);

    if (OutputBufferLength != 0 && bytesTransferred > OutputBufferLength) {
        bytesTransferred = (ULONG)OutputBufferLength;
    }

    WdfRequestCompleteWithInformation(Request, status, bytesTransferred);
}

NTSTATUS
ResetDevicePort(
    _In_ WDFDEVICE Device)
{
    PDEVICE_CONTEXT deviceContext;
    NTSTATUS status;

    PAGED_CODE();

    deviceContext = GetDeviceContext(Device);

    /*
     * One reset at a time: a pipe's I/O target must not be stopped and
     * started at once. One asked for meanwhile waits and then runs in full.
     * A selection under way replaces the pipes first; the one after this
     * waits. A recovery that asked before a power-down or a surprise
     * removal finds the device out of D0 or gone and resets nothing; the
     * control code always runs in D0.
     */
    WdfWaitLockAcquire(deviceContext->ConfigurationLock, NULL);
    if (DeviceIsUsable(deviceContext)) {
        status = ResetPortWithPipesStopped(deviceContext);
    } else {
        status = STATUS_INVALID_DEVICE_STATE;
    }
    ReleaseConfigurationLock(deviceContext);

    return status;
}

/* Under ConfigurationLock, in D0. */
static NTSTATUS
ResetPortWithPipesStopped(
    _In_ PDEVICE_CONTEXT DeviceContext)
{
    NTSTATUS status;

    PAGED_CODE();

    StopConfiguredPipes(DeviceContext);

    status = QueryPortConnected(DeviceContext->UsbDevice);
    if (NT_SUCCESS(status)) {
        status = ResetUpstreamPort(DeviceContext->UsbDevice);
    }

    /* The pipes run again whatever became of the reset. */
    StartConfiguredPipes(DeviceContext);

    return status;
}

/*
 * What WdfUsbTargetDeviceIsConnectedSynchronous answers, asked of the hub
 * with a time-out: that call takes none, and this one runs under
 * ConfigurationLock.
 */
static NTSTATUS
QueryPortConnected(
    _In_ WDFUSBDEVICE UsbDevice)
{
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_MEMORY_DESCRIPTOR portStatusDescriptor;
    ULONG portStatus;
    NTSTATUS status;

    PAGED_CODE();

    portStatus = 0;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&portStatusDescriptor, &portStatus, sizeof(portStatus));
    InitSendTimeout(&options, PORT_STATUS_TIMEOUT_MS);
    status = WdfIoTargetSendInternalIoctlOthersSynchronously(WdfUsbTargetDeviceGetIoTarget(UsbDevice),
                                                             WDF_NO_HANDLE,
                                                             IOCTL_INTERNAL_USB_GET_PORT_STATUS,
                                                             &portStatusDescriptor, NULL, NULL,
                                                             &options, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return (portStatus & USBD_PORT_CONNECTED) ? STATUS_SUCCESS : STATUS_DEVICE_DOES_NOT_EXIST;
}

/* WdfUsbTargetDeviceResetPortSynchronously with a time-out, for the same reason. */
static NTSTATUS
ResetUpstreamPort(
    _In_ WDFUSBDEVICE UsbDevice)
{
    WDF_REQUEST_SEND_OPTIONS options;

    PAGED_CODE();

    InitSendTimeout(&options, PORT_RESET_TIMEOUT_MS);
    return WdfIoTargetSendInternalIoctlOthersSynchronously(WdfUsbTargetDeviceGetIoTarget(UsbDevice),
                                                           WDF_NO_HANDLE,
                                                           IOCTL_INTERNAL_USB_RESET_PORT,
                                                           NULL, NULL, NULL, &options, NULL);
}

VOID
StopConfiguredPipes(
    _In_ PDEVICE_CONTEXT DeviceContext)
{
    UCHAR index;

    PAGED_CODE();

    for (index = 0; index < DeviceContext->PipeCount; index++) {
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(DeviceContext->ActiveInterface,
                                                           index, NULL);
        WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(pipe), WdfIoTargetCancelSentIo);
    }
}

VOID
StartConfiguredPipes(
    _In_ PDEVICE_CONTEXT DeviceContext)
{
    UCHAR index;

    PAGED_CODE();

    for (index = 0; index < DeviceContext->PipeCount; index++) {
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(DeviceContext->ActiveInterface,
                                                           index, NULL);
        (VOID) WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(pipe));
    }
}
