/*
 * open.cpp - pipe selection on open: the name after the interface path ends
 * in the decimal endpoint address (direction bit included) of the pipe that
 * the new handle is bound to; an empty name gives a handle bound to no pipe.
 */

#include "corvane.h"

extern "C" {
static BOOLEAN IsDecimalDigit(_In_ WCHAR Character);
static NTSTATUS CreateScheduleLock(_In_ WDFFILEOBJECT FileObject, _In_ WDFUSBPIPE Pipe,
                                   _Out_ WDFSPINLOCK* ScheduleLock);
static NTSTATUS BindToPipe(_In_ PDEVICE_CONTEXT DeviceContext, _In_ WDFFILEOBJECT FileObject,
                           _In_ PCUNICODE_STRING FileName);
static VOID ResetBoundPipe(_In_ WDFFILEOBJECT FileObject);
}

#ifdef ALLOC_PRAGMA
#pragma alloc_text(PAGE, EvtDeviceFileCreate)
#pragma alloc_text(PAGE, FindPipeByEndpoint)
#pragma alloc_text(PAGE, IsDecimalDigit)
#pragma alloc_text(PAGE, CreateScheduleLock)
#pragma alloc_text(PAGE, BindToPipe)
#pragma alloc_text(PAGE, ResetBoundPipe)
#pragma alloc_text(PAGE, ResetPipe)
#pragma alloc_text(PAGE, InitSendTimeout)
#endif

VOID
EvtDeviceFileCreate(
    _In_ WDFDEVICE Device,
    _In_ WDFREQUEST Request,
    _In_ WDFFILEOBJECT FileObject)
{
    PDEVICE_CONTEXT deviceContext;
    PUNICODE_STRING fileName;
    NTSTATUS powerStatus;
    NTSTATUS status;

    PAGED_CODE();

    deviceContext = GetDeviceContext(Device);
    fileName = WdfFileObjectGetFileName(FileObject);

    if (fileName == NULL || fileName->Length == 0) {
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    }

    /*
     * File create is not power-managed: a selectively suspended device is
     * brought back to D0 for the pipe's reset, and kept there until it is
     * done. Taken before ConfigurationLock, so that no user of the lock
     * waits for a power-up. When it fails (the device is going away), the
     * reset would fail too: skipped.
     */
    powerStatus = WdfDeviceStopIdle(Device, TRUE);

    /* A restart's selection must not replace the pipes while they are looked up and reset. */
    WdfWaitLockAcquire(deviceContext->ConfigurationLock, NULL);
    status = BindToPipe(deviceContext, FileObject, fileName);
    if (NT_SUCCESS(status) && NT_SUCCESS(powerStatus)) {
        ResetBoundPipe(FileObject);
    }
    ReleaseConfigurationLock(deviceContext);

    if (NT_SUCCESS(powerStatus)) {
        WdfDeviceResumeIdle(Device);
    }

    WdfRequestComplete(Request, status);
}

static NTSTATUS
BindToPipe(
    _In_ PDEVICE_CONTEXT DeviceContext,
    _In_ WDFFILEOBJECT FileObject,
    _In_ PCUNICODE_STRING FileName)
{
    PFILE_CONTEXT fileContext;
    WDFUSBPIPE pipe;
    WDFSPINLOCK scheduleLock;
    NTSTATUS status;

    PAGED_CODE();

    fileContext = GetFileContext(FileObject);

    pipe = FindPipeByEndpoint(DeviceContext, FileName);
    if (pipe == NULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    status = CreateScheduleLock(FileObject, pipe, &scheduleLock);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    /* Dropped at close; the handle is bound to this object until then. */
    WdfObjectReference(pipe);
    fileContext->BoundPipe = pipe;
    fileContext->PacketRecords = 0;
    fileContext->NextStartFrame = 0;
    fileContext->SubRequestCount = 0;
    fileContext->ScheduleLock = scheduleLock;
    fileContext->OutstandingSubRequests = 0;
    fileContext->HeldRequests = 0;
    fileContext->ScheduleClaimed = FALSE;
    fileContext->ReleaseAgain = FALSE;
    fileContext->PipeInformation = QueryPipeInformation(pipe);
    fileContext->AtHighSpeed = DeviceContext->HighSpeed;

    /* Reads need not be a multiple of the packet size; this holds for every handle on the pipe. */
    WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);

    return STATUS_SUCCESS;
}

/*
 * A pipe left halted by an earlier user must not fail this one. Called in
 * D0, under ConfigurationLock; the open succeeds whatever the reset answers.
 */
static VOID
ResetBoundPipe(
    _In_ WDFFILEOBJECT FileObject)
{
    PAGED_CODE();

    (VOID) ResetPipe(GetFileContext(FileObject)->BoundPipe);
}

/*
 * The pipe reset every holder of ConfigurationLock makes: bounded, so that
 * the lock is never held for longer than a device that stopped answering is
 * given. At passive level.
 */
NTSTATUS
ResetPipe(
    _In_ WDFUSBPIPE Pipe)
{
    WDF_REQUEST_SEND_OPTIONS options;

    PAGED_CODE();

    InitSendTimeout(&options, PIPE_RESET_TIMEOUT_MS);
    return WdfUsbTargetPipeResetSynchronously(Pipe, WDF_NO_HANDLE, &options);
}

/* Send options with a time-out relative to now. */
VOID
InitSendTimeout(
    _Out_ PWDF_REQUEST_SEND_OPTIONS Options,
    _In_ ULONG Milliseconds)
{
    PAGED_CODE();

    WDF_REQUEST_SEND_OPTIONS_INIT(Options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(Options, WDF_REL_TIMEOUT_IN_MS(Milliseconds));
}

/*
 * The handle's last request is done: the pipe it was bound to may go now,
 * if a restart has replaced it.
 */
VOID
EvtDeviceFileClose(
    _In_ WDFFILEOBJECT FileObject)
{
    PFILE_CONTEXT fileContext;

    fileContext = GetFileContext(FileObject);
    if (fileContext->BoundPipe != NULL) {
        WdfObjectDereference(fileContext->BoundPipe);
    }
}

/*
 * An isochronous handle's schedule is planned from both isochronous queues
 * (a read and a write on one handle), so it gets a lock of its own; it goes
 * with the file object. Other pipes need none.
 */
static NTSTATUS
CreateScheduleLock(
    _In_ WDFFILEOBJECT FileObject,
    _In_ WDFUSBPIPE Pipe,
    _Out_ WDFSPINLOCK* ScheduleLock)
{
    WDF_OBJECT_ATTRIBUTES attributes;

    PAGED_CODE();

    *ScheduleLock = NULL;

    if (QueryPipeInformation(Pipe).PipeType != WdfUsbPipeTypeIsochronous) {
        return STATUS_SUCCESS;
    }

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = FileObject;
    return WdfSpinLockCreate(&attributes, ScheduleLock);
}

WDFUSBPIPE
FindPipeByEndpoint(
    _In_ PDEVICE_CONTEXT DeviceContext,
    _In_ PCUNICODE_STRING FileName)
{
    ULONG position;
    ULONG value;
    ULONG weight;
    UCHAR index;

    PAGED_CODE();

    position = FileName->Length / sizeof(WCHAR);
    if (position == 0) {
        return NULL;
    }

    /* Only the last run of digits names the endpoint. */
    while (position > 0 && !IsDecimalDigit(FileName->Buffer[position - 1])) {
        position--;
    }
    if (position == 0) {
        return NULL;
    }

    value = 0;
    weight = 1;
    while (position > 0 && IsDecimalDigit(FileName->Buffer[position - 1])) {
        value += (ULONG)(FileName->Buffer[position - 1] - 0x30) * weight;
        weight *= 10;
        position--;
    }

    if ((LONG)value < 0) {
        return NULL;
    }

    for (index = 0; index < DeviceContext->PipeCount; index++) {
        WDFUSBPIPE pipe;
        WDF_USB_PIPE_INFORMATION pipeInformation;

        pipe = WdfUsbInterfaceGetConfiguredPipe(DeviceContext->ActiveInterface, index, NULL);

        WDF_USB_PIPE_INFORMATION_INIT(&pipeInformation);
        WdfUsbInterfaceGetEndpointInformation(DeviceContext->ActiveInterface, 0, index,
                                              &pipeInformation);

        if (pipeInformation.EndpointAddress == value) {
            return pipe;
        }
    }

    return NULL;
}

/*
 * Every start selects the configuration again, and the framework replaces
 * the pipes of the earlier selection: a handle opened before a restart, or a
 * recovery queued before it, holds a pipe that is gone. Only the handle value
 * is compared; the pipe itself is not touched. Not pageable: callable at up
 * to DISPATCH_LEVEL.
 */
BOOLEAN
IsConfiguredPipe(
    _In_ PDEVICE_CONTEXT DeviceContext,
    _In_ WDFUSBPIPE Pipe)
{
    UCHAR index;

    for (index = 0; index < DeviceContext->PipeCount; index++) {
        if (WdfUsbInterfaceGetConfiguredPipe(DeviceContext->ActiveInterface, index, NULL) == Pipe) {
            return TRUE;
        }
    }

    return FALSE;
}

/*
 * Whether a request's handle has a pipe it may use: none bound is an invalid
 * parameter, one bound before a restart went with the earlier selection.
 */
NTSTATUS
CheckBoundPipe(
    _In_ PDEVICE_CONTEXT DeviceContext,
    _In_ PFILE_CONTEXT FileContext)
{
    if (FileContext->BoundPipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsConfiguredPipe(DeviceContext, FileContext->BoundPipe)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

/*
 * The type, packet size and interval the selection gave the pipe. Not
 * pageable: the isochronous engine asks at DISPATCH_LEVEL.
 */
WDF_USB_PIPE_INFORMATION
QueryPipeInformation(
    _In_ WDFUSBPIPE Pipe)
{
    WDF_USB_PIPE_INFORMATION pipeInformation;

    WDF_USB_PIPE_INFORMATION_INIT(&pipeInformation);
    WdfUsbTargetPipeGetInformation(Pipe, &pipeInformation);
    return pipeInformation;
}

static BOOLEAN
IsDecimalDigit(
    _In_ WCHAR Character)
{
    PAGED_CODE();

    return (Character >= 0x30 && Character <= 0x39) ? TRUE : FALSE;
}
