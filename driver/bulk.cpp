/*
 * bulk.cpp - bulk and interrupt transfers in stages of at most
 * BULK_STAGE_SIZE bytes: the caller's own request is sent to the pipe once
 * per stage, with one URB and one partial MDL reused for every stage. A
 * failed stage fails the request and queues a pipe recovery that runs at
 * passive level. Also the default queue's stop and resume callbacks.
 *
 * Not pageable: the stage path runs at up to DISPATCH_LEVEL.
 */

#include "corvane.h"

extern "C" {
static NTSTATUS CheckBulkRequest(_In_ PDEVICE_CONTEXT DeviceContext, _In_ WDFUSBPIPE Pipe,
                                 _In_ ULONG Length, _In_ WDF_REQUEST_TYPE Type);
static NTSTATUS PrepareFirstStage(_In_ WDFREQUEST Request, _In_ PREQUEST_CONTEXT RequestContext,
                                  _In_ WDFUSBPIPE Pipe, _In_ ULONG Length, _In_ BOOLEAN IsRead);
static ULONG StageLengthFor(_In_ ULONG BytesLeft);
static VOID FailBulkTransfer(_In_ WDFREQUEST Request, _In_ NTSTATUS Status);
static VOID FinishBulkTransfer(_In_ WDFREQUEST Request, _In_ PREQUEST_CONTEXT RequestContext,
                               _In_ NTSTATUS Status);
static VOID FillStageUrb(_Out_ PURB Urb, _In_ WDFUSBPIPE Pipe, _In_ BOOLEAN IsRead,
                         _In_ PMDL StageMdl, _In_ ULONG StageLength);
static VOID StartNextStage(_In_ WDFREQUEST Request, _In_ WDFIOTARGET Target,
                           _In_ PREQUEST_CONTEXT RequestContext, _In_ PURB Urb);
static BOOLEAN SendStage(_In_ WDFREQUEST Request, _In_ WDFIOTARGET Target,
                         _In_ PREQUEST_CONTEXT RequestContext);
static VOID MarkStageBack(_In_ PDEVICE_CONTEXT DeviceContext, _In_ PREQUEST_CONTEXT RequestContext);
static BOOLEAN StageMustNotGoOut(_In_ WDFREQUEST Request, _In_ PREQUEST_CONTEXT RequestContext);
static BOOLEAN ResetMarkedPipes(_In_ PDEVICE_CONTEXT DeviceContext);
}

static ULONG
StageLengthFor(
    _In_ ULONG BytesLeft)
{
    return (BytesLeft < BULK_STAGE_SIZE) ? BytesLeft : BULK_STAGE_SIZE;
}

VOID
StartBulkTransfer(
    _In_ WDFQUEUE Queue,
    _In_ WDFREQUEST Request,
    _In_ ULONG Length,
    _In_ WDF_REQUEST_TYPE Type)
{
    PDEVICE_CONTEXT deviceContext;
    PREQUEST_CONTEXT requestContext;
    WDFUSBPIPE pipe;
    NTSTATUS status;

    deviceContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
    requestContext = GetRequestContext(Request);
    pipe = GetFileContext(WdfRequestGetFileObject(Request))->BoundPipe;

    status = CheckBulkRequest(deviceContext, pipe, Length, Type);
    if (!NT_SUCCESS(status)) {
        FailBulkTransfer(Request, status);
        return;
    }

    /* The request type alone decides the direction. */
    status = PrepareFirstStage(Request, requestContext, pipe, Length,
                               (Type == WdfRequestTypeRead) ? TRUE : FALSE);
    if (!NT_SUCCESS(status)) {
        FailBulkTransfer(Request, status);
        return;
    }

    /* A purge or a cancel while the request was being routed found nothing at the pipe. */
    if (StageMustNotGoOut(Request, requestContext)) {
        QueuePipeRecovery(WdfIoQueueGetDevice(Queue), pipe);
        FinishBulkTransfer(Request, requestContext, STATUS_CANCELLED);
        return;
    }

    if (!SendStage(Request, WdfUsbTargetPipeGetIoTarget(pipe), requestContext)) {
        status = WdfRequestGetStatus(Request);
        IoFreeMdl(requestContext->StageMdl);
        requestContext->StageMdl = NULL;
        FailBulkTransfer(Request, status);
        return;
    }
}

static NTSTATUS
CheckBulkRequest(
    _In_ PDEVICE_CONTEXT DeviceContext,
    _In_ WDFUSBPIPE Pipe,
    _In_ ULONG Length,
    _In_ WDF_REQUEST_TYPE Type)
{
    WDF_USB_PIPE_TYPE pipeType;

    if (Length > DeviceContext->MaximumTransferSize) {
        return STATUS_INVALID_PARAMETER;
    }

    if (Type != WdfRequestTypeRead && Type != WdfRequestTypeWrite) {
        return STATUS_INVALID_PARAMETER;
    }

    pipeType = QueryPipeInformation(Pipe).PipeType;
    if (pipeType != WdfUsbPipeTypeBulk && pipeType != WdfUsbPipeTypeInterrupt) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    return STATUS_SUCCESS;
}

/*
 * Builds the stage MDL and the URB for the first stage and formats the
 * request for the pipe. On failure nothing of it is left but the URB memory,
 * which goes with the request.
 */
static NTSTATUS
PrepareFirstStage(
    _In_ WDFREQUEST Request,
    _In_ PREQUEST_CONTEXT RequestContext,
    _In_ WDFUSBPIPE Pipe,
    _In_ ULONG Length,
    _In_ BOOLEAN IsRead)
{
    WDF_OBJECT_ATTRIBUTES urbAttributes;
    WDFMEMORY urbMemory;
    PURB urb;
    PMDL requestMdl;
    PMDL stageMdl;
    PUCHAR virtualAddress;
    ULONG stageLength;
    NTSTATUS status;

    RequestContext->IsRead = IsRead;
    status = RetrieveTransferMdl(Request, IsRead, &requestMdl);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    virtualAddress = (PUCHAR)MmGetMdlVirtualAddress(requestMdl);
    stageLength = StageLengthFor(Length);

    /* Sized for the whole buffer so that every later stage can be rebuilt in it. */
    stageMdl = IoAllocateMdl(virtualAddress, Length, FALSE, FALSE, NULL);
    if (stageMdl == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoBuildPartialMdl(requestMdl, stageMdl, virtualAddress, stageLength);

    WDF_OBJECT_ATTRIBUTES_INIT(&urbAttributes);
    urbAttributes.ParentObject = Request;
    status = WdfMemoryCreate(&urbAttributes, NonPagedPool, CORVANE_POOL_TAG,
                             sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                             &urbMemory, (PVOID*)&urb);
    if (!NT_SUCCESS(status)) {
        IoFreeMdl(stageMdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    FillStageUrb(urb, Pipe, IsRead, stageMdl, stageLength);

    status = WdfUsbTargetPipeFormatRequestForUrb(Pipe, Request, urbMemory, NULL);
    if (!NT_SUCCESS(status)) {
        IoFreeMdl(stageMdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    WdfRequestSetCompletionRoutine(Request, EvtBulkStageCompletion, WDF_NO_CONTEXT);

    RequestContext->BulkUrb = urbMemory;
    RequestContext->StageMdl = stageMdl;
    RequestContext->BytesToStage = Length - stageLength;
    RequestContext->NextStageAddress = virtualAddress + stageLength;
    RequestContext->BytesMoved = 0;

    return STATUS_SUCCESS;
}

VOID
EvtBulkStageCompletion(
    _In_ WDFREQUEST Request,
    _In_ WDFIOTARGET Target,
    _In_ PWDF_REQUEST_COMPLETION_PARAMS Params,
    _In_ WDFCONTEXT Context)
{
    PREQUEST_CONTEXT requestContext;
    PURB urb;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(Context);

    requestContext = GetRequestContext(Request);
    status = Params->IoStatus.Status;
    MarkStageBack(GetDeviceContext(WdfIoTargetGetDevice(Target)), requestContext);

    if (!NT_SUCCESS(status)) {
        QueuePipeRecovery(WdfIoTargetGetDevice(Target), (WDFUSBPIPE)Target);
        FinishBulkTransfer(Request, requestContext, status);
        return;
    }

    urb = (PURB)WdfMemoryGetBuffer(requestContext->BulkUrb, NULL);
    requestContext->BytesMoved += urb->UrbBulkOrInterruptTransfer.TransferBufferLength;

    if (requestContext->BytesToStage == 0) {
        WdfRequestSetInformation(Request, requestContext->BytesMoved);
        FinishBulkTransfer(Request, requestContext, status);
        return;
    }

    if (StageMustNotGoOut(Request, requestContext)) {
        QueuePipeRecovery(WdfIoTargetGetDevice(Target), (WDFUSBPIPE)Target);
        FinishBulkTransfer(Request, requestContext, STATUS_CANCELLED);
        return;
    }

    StartNextStage(Request, Target, requestContext, urb);
}

/*
 * A purge or a cancel that came while no stage was at the pipe (the request
 * being routed, or a stage's completion routine running) found nothing to
 * cancel there; the request ends as a cancelled stage would, recovery
 * included. At most the stage being sent at that moment still goes out, and
 * its completion ends the request.
 */
static BOOLEAN
StageMustNotGoOut(
    _In_ WDFREQUEST Request,
    _In_ PREQUEST_CONTEXT RequestContext)
{
    if (InterlockedCompareExchange(&RequestContext->PurgeRequested, 0, 0) != 0) {
        return TRUE;
    }
    return WdfRequestIsCanceled(Request);
}

/*
 * Stages advance by the length asked for, not by the bytes moved: a short
 * stage leaves the rest of its slot untouched.
 */
static VOID
StartNextStage(
    _In_ WDFREQUEST Request,
    _In_ WDFIOTARGET Target,
    _In_ PREQUEST_CONTEXT RequestContext,
    _In_ PURB Urb)
{
    PMDL stageMdl;
    PMDL requestMdl;
    ULONG stageLength;
    NTSTATUS status;

    stageMdl = RequestContext->StageMdl;
    stageLength = StageLengthFor(RequestContext->BytesToStage);

    /* Rebuilding a mapped partial MDL without unmapping it would leak the mapping. */
    if (stageMdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
        MmUnmapLockedPages(stageMdl->MappedSystemVa, stageMdl);
    }

    status = RetrieveTransferMdl(Request, RequestContext->IsRead, &requestMdl);
    if (!NT_SUCCESS(status)) {
        FinishBulkTransfer(Request, RequestContext, status);
        return;
    }

    IoBuildPartialMdl(requestMdl, stageMdl, RequestContext->NextStageAddress, stageLength);
    Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = stageLength;
    RequestContext->BytesToStage -= stageLength;
    RequestContext->NextStageAddress += stageLength;

    status = WdfUsbTargetPipeFormatRequestForUrb((WDFUSBPIPE)Target, Request,
                                                 RequestContext->BulkUrb, NULL);
    if (!NT_SUCCESS(status)) {
        FinishBulkTransfer(Request, RequestContext, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }

    WdfRequestSetCompletionRoutine(Request, EvtBulkStageCompletion, WDF_NO_CONTEXT);

    if (!SendStage(Request, Target, RequestContext)) {
        FinishBulkTransfer(Request, RequestContext, WdfRequestGetStatus(Request));
        return;
    }
}

/*
 * A suspend that found the request in the driver's hands is acknowledged
 * here: the stop waits for the request, and the stage may wait for the
 * device for as long as it likes. The stage's completion routine may run
 * before WdfRequestSend returns.
 */
static BOOLEAN
SendStage(
    _In_ WDFREQUEST Request,
    _In_ WDFIOTARGET Target,
    _In_ PREQUEST_CONTEXT RequestContext)
{
    PDEVICE_CONTEXT deviceContext;

    deviceContext = GetDeviceContext(WdfIoTargetGetDevice(Target));

    WdfSpinLockAcquire(deviceContext->StopLock);
    RequestContext->StageAtPipe = TRUE;
    if (RequestContext->StopPending) {
        RequestContext->StopPending = FALSE;
        WdfRequestStopAcknowledge(Request, FALSE);
    }
    WdfSpinLockRelease(deviceContext->StopLock);

    if (WdfRequestSend(Request, Target, WDF_NO_SEND_OPTIONS)) {
        return TRUE;
    }

    MarkStageBack(deviceContext, RequestContext);
    return FALSE;
}

/* Back from the pipe: from here until the next send the request may be completed. */
static VOID
MarkStageBack(
    _In_ PDEVICE_CONTEXT DeviceContext,
    _In_ PREQUEST_CONTEXT RequestContext)
{
    WdfSpinLockAcquire(DeviceContext->StopLock);
    RequestContext->StageAtPipe = FALSE;
    WdfSpinLockRelease(DeviceContext->StopLock);
}

/* The caller's buffer: the output MDL of a read, the input MDL of a write. */
NTSTATUS
RetrieveTransferMdl(
    _In_ WDFREQUEST Request,
    _In_ BOOLEAN IsRead,
    _Out_ PMDL* Mdl)
{
    if (IsRead) {
        return WdfRequestRetrieveOutputWdmMdl(Request, Mdl);
    }
    return WdfRequestRetrieveInputWdmMdl(Request, Mdl);
}

static VOID
FillStageUrb(
    _Out_ PURB Urb,
    _In_ WDFUSBPIPE Pipe,
    _In_ BOOLEAN IsRead,
    _In_ PMDL StageMdl,
    _In_ ULONG StageLength)
{
    struct _URB_BULK_OR_INTERRUPT_TRANSFER* transfer = &Urb->UrbBulkOrInterruptTransfer;

    RtlZeroMemory(transfer, sizeof(*transfer));
    transfer->Hdr.Length = (USHORT)sizeof(*transfer);
    transfer->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer->PipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(Pipe);
    transfer->TransferFlags = IsRead ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK)
                                     : USBD_SHORT_TRANSFER_OK;
    transfer->TransferBufferLength = StageLength;
    transfer->TransferBuffer = NULL;
    transfer->TransferBufferMDL = StageMdl;
    transfer->UrbLink = NULL;
}

/* Completes a request that never reached the pipe. */
static VOID
FailBulkTransfer(
    _In_ WDFREQUEST Request,
    _In_ NTSTATUS Status)
{
    WdfRequestCompleteWithInformation(Request, Status, 0);
}

/* Completes a request that has been staged; the stage MDL goes first. */
static VOID
FinishBulkTransfer(
    _In_ WDFREQUEST Request,
    _In_ PREQUEST_CONTEXT RequestContext,
    _In_ NTSTATUS Status)
{
    if (RequestContext->StageMdl != NULL) {
        IoFreeMdl(RequestContext->StageMdl);
        RequestContext->StageMdl = NULL;
    }
    WdfRequestComplete(Request, Status);
}

/*
 * Marks the pipe for the device's recovery work item, which resets every
 * marked pipe; queuing the work item again while it is queued does nothing.
 * Failures of a pipe before its recovery takes the mark share one reset.
 */
VOID
QueuePipeRecovery(
    _In_ WDFDEVICE Device,
    _In_ WDFUSBPIPE Pipe)
{
    InterlockedExchange(&GetPipeContext(Pipe)->RecoveryQueued, 1);
    WdfWorkItemEnqueue(GetDeviceContext(Device)->RecoveryWorkItem);
}

/*
 * Passive level: the synchronous resets cannot run in the completion
 * routine. The recovery only tries ConfigurationLock, since a work item
 * must not wait for it: its holder (an open resetting its pipe, a pipe or
 * device reset, a selection) may be waiting for the device. When the lock is
 * taken, RecoveryDeferred asks the holder to queue the recovery again as it
 * releases the lock (ReleaseConfigurationLock). Runs of the work item never
 * reset at once: each holds the lock.
 */
VOID
EvtPipeRecoveryWorkItem(
    _In_ WDFWORKITEM WorkItem)
{
    WDFDEVICE device;
    PDEVICE_CONTEXT deviceContext;
    LONGLONG noWait = 0;
    BOOLEAN resetDevice;

    device = GetWorkItemContext(WorkItem)->TargetDevice;
    deviceContext = GetDeviceContext(device);

    /* Before the try: a holder that releases after it sees this. */
    InterlockedExchange(&deviceContext->RecoveryDeferred, 1);
    if (WdfWaitLockAcquire(deviceContext->ConfigurationLock, &noWait) != STATUS_SUCCESS) {
        return;
    }
    InterlockedExchange(&deviceContext->RecoveryDeferred, 0);

    resetDevice = ResetMarkedPipes(deviceContext);
    ReleaseConfigurationLock(deviceContext);

    if (resetDevice) {
        (VOID) ResetDevicePort(device);
    }
}

/*
 * Under ConfigurationLock. Resets each configured pipe a failure marked,
 * clearing its mark first (a failure from then on marks it again); returns
 * whether one of the resets failed, which calls for a device reset. A pipe
 * a restart replaced since its failure is no longer configured, and its
 * successor needs none. Out of D0 or once removed, nothing is touched: a
 * reset would fail there and escalate, and a removal may have deleted the
 * pipes. The marks then wait for the next failure's recovery.
 */
static BOOLEAN
ResetMarkedPipes(
    _In_ PDEVICE_CONTEXT DeviceContext)
{
    BOOLEAN resetFailed = FALSE;
    UCHAR index;

    if (!DeviceIsUsable(DeviceContext)) {
        return FALSE;
    }
    for (index = 0; index < DeviceContext->PipeCount; index++) {
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(DeviceContext->ActiveInterface, index, NULL);

        if (InterlockedExchange(&GetPipeContext(pipe)->RecoveryQueued, 0) == 0) {
            continue;
        }
        if (!NT_SUCCESS(ResetPipe(pipe))) {
            resetFailed = TRUE;
        }
    }
    return resetFailed;
}

/*
 * Every holder of ConfigurationLock releases it here: a recovery that found
 * the lock taken runs again now.
 */
VOID
ReleaseConfigurationLock(
    _In_ PDEVICE_CONTEXT DeviceContext)
{
    WdfWaitLockRelease(DeviceContext->ConfigurationLock);
    if (InterlockedExchange(&DeviceContext->RecoveryDeferred, 0) != 0) {
        WdfWorkItemEnqueue(DeviceContext->RecoveryWorkItem);
    }
}

VOID
EvtDefaultIoStop(
    _In_ WDFQUEUE Queue,
    _In_ WDFREQUEST Request,
    _In_ ULONG ActionFlags)
{
    PDEVICE_CONTEXT deviceContext;
    PREQUEST_CONTEXT requestContext;

    deviceContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
    requestContext = GetRequestContext(Request);

    /*
     * Suspend: a stage at the pipe carries on, acknowledged. Anything else
     * the driver holds it is working on in another thread (a control code,
     * a read or write being routed, a stage's completion) and may complete
     * at any moment, so it is not acknowledged here: the framework waits for
     * its completion, or the engine acknowledges it as its next stage goes
     * out.
     */
    if (ActionFlags & WdfRequestStopActionSuspend) {
        WdfSpinLockAcquire(deviceContext->StopLock);
        if (requestContext->StageAtPipe) {
            WdfRequestStopAcknowledge(Request, FALSE);
        } else {
            requestContext->StopPending = TRUE;
        }
        WdfSpinLockRelease(deviceContext->StopLock);
        return;
    }

    /*
     * Purge: the cancelled stage fails and takes the failure path, recovery
     * included. Between two stages nothing is at the pipe; the flag stops the
     * next stage from going out. Neither completes the request here.
     */
    if (ActionFlags & WdfRequestStopActionPurge) {
        InterlockedExchange(&requestContext->PurgeRequested, 1);
        (VOID) WdfRequestCancelSentRequest(Request);
    }
}

VOID
EvtDefaultIoResume(
    _In_ WDFQUEUE Queue,
    _In_ WDFREQUEST Request)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Request);
}
