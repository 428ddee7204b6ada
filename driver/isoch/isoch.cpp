/*
 * isoch.cpp - starting an isochronous transfer: the caller's request is cut
 * into sub-requests of one frame (four for a read in packet-record mode),
 * each with its own URB and an explicit start frame from the handle's
 * schedule. The whole request is built before anything is sent, so that the
 * USB stack holds the whole schedule at once.
 */

#include "isoch_internal.h"

/* The collection of outstanding sub-requests and its lock, both children of the request. */
static NTSTATUS
CreateSubRequestBookkeeping(_In_ WDFREQUEST Request,
                            _Out_ WDFCOLLECTION* SubRequests,
                            _Out_ WDFSPINLOCK* SubRequestsLock)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;

    *SubRequests = NULL;
    *SubRequestsLock = NULL;

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Request;
    status = WdfCollectionCreate(&attributes, SubRequests);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = *SubRequests;
    status = WdfSpinLockCreate(&attributes, SubRequestsLock);
    if (!NT_SUCCESS(status)) {
        /* The collection goes with the request when it is completed. */
        *SubRequests = NULL;
        return status;
    }

    return STATUS_SUCCESS;
}

/* The first N x 16 bytes of the buffer, described by their own MDL and mapped. */
static NTSTATUS
MapPacketRecords(_Inout_ PISOCH_TRANSFER Transfer)
{
    PREQUEST_CONTEXT requestContext = Transfer->RequestContext;
    PVOID bufferAddress = MmGetMdlVirtualAddress(Transfer->RequestMdl);
    ULONG recordBytes = Transfer->PacketCount * Transfer->Geometry.RecordSize;
    ULONG packet;

    requestContext->RecordMdl = IoAllocateMdl(bufferAddress, recordBytes, FALSE, FALSE, NULL);
    if (requestContext->RecordMdl == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoBuildPartialMdl(Transfer->RequestMdl, requestContext->RecordMdl, bufferAddress, recordBytes);

    Transfer->Records = MapRecordArea(requestContext->RecordMdl);
    if (Transfer->Records == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    if (requestContext->IsRead) {
        for (packet = 0; packet < Transfer->PacketCount; packet++) {
            Transfer->Records[packet].PacketLength = 0;
        }
    }

    Transfer->DataAddress += recordBytes;
    return STATUS_SUCCESS;
}

/*
 * How the request is cut, worked out before anything is made: its pipe
 * (still configured: a request that waited across a restart is refused as
 * routing refuses one), the handle's mode as it stands, the geometry and the
 * numbers of packets and sub-requests.
 */
static NTSTATUS
ShapeIsochTransfer(_Inout_ PISOCH_TRANSFER Transfer, _In_ ULONG Length)
{
    WDF_USB_PIPE_INFORMATION pipeInfo;
    NTSTATUS status;

    status = CheckBoundPipe(Transfer->DeviceContext, Transfer->FileContext);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Transfer->Pipe = Transfer->FileContext->BoundPipe;
    pipeInfo = QueryPipeInformation(Transfer->Pipe);

    /* Read again: the handle may have switched mode since the routing check. */
    Transfer->PacketRecords = (BOOLEAN)(Transfer->FileContext->PacketRecords != 0);

    status = ComputeIsochGeometry(Transfer->RequestContext->AtHighSpeed, &pipeInfo,
                                  Transfer->PacketRecords, Transfer->RequestContext->IsRead,
                                  &Transfer->Geometry);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Transfer->RequestContext->PacketSpacing = Transfer->Geometry.PacketSpacing;

    Transfer->PacketCount = Length / (Transfer->Geometry.MaxPacketSize + Transfer->Geometry.RecordSize);
    Transfer->SubRequestTotal = Transfer->PacketCount / Transfer->Geometry.PacketsPerSubRequest;

    /*
     * Cut for another mode than the one it was tested in: the mode only ever
     * goes from plain to packet records, which leaves fewer sub-requests (of
     * four frames for a read), so the window the routing checked still holds
     * the request; it may hold none.
     */
    if (Transfer->SubRequestTotal == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

/* The caller's buffer, and in packet-record mode its record area, mapped. */
static NTSTATUS
MapIsochBuffer(_Inout_ PISOCH_TRANSFER Transfer)
{
    NTSTATUS status;

    status = RetrieveTransferMdl(Transfer->Request, Transfer->RequestContext->IsRead,
                                 &Transfer->RequestMdl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Transfer->DataAddress = (PUCHAR)MmGetMdlVirtualAddress(Transfer->RequestMdl);

    if (Transfer->PacketRecords) {
        return MapPacketRecords(Transfer);
    }
    return STATUS_SUCCESS;
}

/*
 * A write outside packet-record mode has no lengths from the caller: every
 * packet is its full slot.
 */
static ULONG
WritePacketLength(_In_ PISOCH_TRANSFER Transfer, _In_ ULONG Packet)
{
    if (Transfer->PacketRecords) {
        return Transfer->Records[Packet].PacketLength;
    }
    return Transfer->Geometry.MaxPacketSize;
}

/* Everything but the start frame, which the plan gives once the whole request is built. */
static VOID
FillIsochUrb(_Inout_ PISOCH_TRANSFER Transfer, _In_ PSUB_REQUEST_CONTEXT SubContext)
{
    PISOCH_GEOMETRY geometry = &Transfer->Geometry;
    struct _URB_ISOCH_TRANSFER* isoch = &SubContext->IsochUrb->UrbIsochronousTransfer;
    PUSBD_ISO_PACKET_DESCRIPTOR descriptors = isoch->IsoPacket;
    ULONG packet;

    isoch->Hdr.Length = (USHORT)GET_ISO_URB_SIZE(geometry->PacketsPerSubRequest);
    isoch->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    isoch->PipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(Transfer->Pipe);
    isoch->TransferFlags = Transfer->RequestContext->IsRead ? USBD_TRANSFER_DIRECTION_IN : 0;
    isoch->TransferBufferLength = geometry->PacketsPerSubRequest * geometry->MaxPacketSize;
    isoch->TransferBuffer = NULL;
    isoch->TransferBufferMDL = SubContext->DataMdl;
    isoch->UrbLink = NULL;
    isoch->NumberOfPackets = geometry->PacketsPerSubRequest;

    for (packet = 0; packet < geometry->PacketsPerSubRequest; packet++) {
        descriptors[packet].Offset = packet * geometry->MaxPacketSize;
        descriptors[packet].Length = Transfer->RequestContext->IsRead
                                         ? 0
                                         : WritePacketLength(Transfer, SubContext->FirstPacket + packet);
    }
}

static NTSTATUS
CreateSubRequest(_In_ PISOCH_TRANSFER Transfer, _Out_ WDFREQUEST* SubRequest)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;

    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, SUB_REQUEST_CONTEXT);
    status = WdfRequestCreate(&attributes,
                              WdfUsbTargetDeviceGetIoTarget(Transfer->DeviceContext->UsbDevice),
                              SubRequest);
    if (!NT_SUCCESS(status)) {
        *SubRequest = NULL;
        return status;
    }
    GetSubRequestContext(*SubRequest)->MainRequest = Transfer->Request;
    GetSubRequestContext(*SubRequest)->Schedule = Transfer->FileContext;
    return STATUS_SUCCESS;
}

/* GET_ISO_URB_SIZE(P) holds one descriptor more than the P that are filled. */
static NTSTATUS
CreateIsochUrb(_In_ PISOCH_TRANSFER Transfer, _In_ WDFREQUEST SubRequest,
               _Out_ WDFMEMORY* UrbMemory)
{
    PSUB_REQUEST_CONTEXT subContext = GetSubRequestContext(SubRequest);
    WDF_OBJECT_ATTRIBUTES attributes;
    size_t urbSize = GET_ISO_URB_SIZE(Transfer->Geometry.PacketsPerSubRequest);
    PVOID urb;
    NTSTATUS status;

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = SubRequest;
    status = WdfMemoryCreate(&attributes, NonPagedPool, CORVANE_POOL_TAG, urbSize, UrbMemory, &urb);
    if (!NT_SUCCESS(status)) {
        *UrbMemory = NULL;
        return status;
    }
    RtlZeroMemory(urb, urbSize);
    subContext->IsochUrb = (PURB)urb;
    return STATUS_SUCCESS;
}

/* The sub-request's slice of the data area, as a partial MDL of the caller's buffer. */
static NTSTATUS
DescribeDataSlice(_Inout_ PISOCH_TRANSFER Transfer, _Inout_ PSUB_REQUEST_CONTEXT SubContext,
                  _In_ ULONG FirstPacket)
{
    ULONG sliceBytes = Transfer->Geometry.PacketsPerSubRequest * Transfer->Geometry.MaxPacketSize;

    SubContext->DataMdl = IoAllocateMdl(Transfer->DataAddress, sliceBytes, FALSE, FALSE, NULL);
    if (SubContext->DataMdl == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoBuildPartialMdl(Transfer->RequestMdl, SubContext->DataMdl, Transfer->DataAddress, sliceBytes);
    SubContext->FirstPacket = FirstPacket;
    Transfer->DataAddress += sliceBytes;
    return STATUS_SUCCESS;
}

static VOID
MarkRecordsPending(_In_ PISOCH_TRANSFER Transfer, _In_ ULONG FirstPacket)
{
    ULONG packet;

    for (packet = 0; packet < Transfer->Geometry.PacketsPerSubRequest; packet++) {
        Transfer->Records[FirstPacket + packet].PacketLength = 0xFFFFFFFF;
    }
}

/* A sub-request that was never sent; its data MDL, once it has one, goes with it. */
static VOID
DeleteUnsentSubRequest(_In_ WDFREQUEST SubRequest)
{
    PSUB_REQUEST_CONTEXT subContext = GetSubRequestContext(SubRequest);

    if (subContext->DataMdl != NULL) {
        IoFreeMdl(subContext->DataMdl);
        subContext->DataMdl = NULL;
    }
    WdfObjectDelete(SubRequest);
}

static NTSTATUS
BuildSubRequest(_Inout_ PISOCH_TRANSFER Transfer, _In_ ULONG FirstPacket)
{
    WDFREQUEST subRequest;
    WDFMEMORY urbMemory;
    PSUB_REQUEST_CONTEXT subContext;
    NTSTATUS status;

    status = CreateSubRequest(Transfer, &subRequest);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    subContext = GetSubRequestContext(subRequest);

    status = CreateIsochUrb(Transfer, subRequest, &urbMemory);
    if (NT_SUCCESS(status)) {
        status = DescribeDataSlice(Transfer, subContext, FirstPacket);
    }
    if (NT_SUCCESS(status)) {
        FillIsochUrb(Transfer, subContext);
        status = WdfUsbTargetPipeFormatRequestForUrb(Transfer->Pipe, subRequest, urbMemory, NULL);
    }
    if (NT_SUCCESS(status)) {
        WdfRequestSetCompletionRoutine(subRequest, EvtIsochSubRequestCompletion,
                                       Transfer->RequestContext);
        /* Nothing else can see the collection yet: no lock. */
        status = WdfCollectionAdd(Transfer->RequestContext->SubRequests, subRequest);
    }
    if (!NT_SUCCESS(status)) {
        DeleteUnsentSubRequest(subRequest);
        return status;
    }

    InsertTailList(&Transfer->SendList, &subContext->Link);

    if (Transfer->RequestContext->IsRead && Transfer->PacketRecords) {
        MarkRecordsPending(Transfer, FirstPacket);
    }
    return STATUS_SUCCESS;
}

static NTSTATUS
BuildSubRequests(_Inout_ PISOCH_TRANSFER Transfer)
{
    ULONG subRequestIndex;
    NTSTATUS status;

    for (subRequestIndex = 0; subRequestIndex < Transfer->SubRequestTotal; subRequestIndex++) {
        status = BuildSubRequest(Transfer,
                                 subRequestIndex * Transfer->Geometry.PacketsPerSubRequest);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

/*
 * Off the send list under the lock, self-linked: from then on the cancel
 * routine may relink it, and it never sees one that is still on the list.
 */
static WDFREQUEST
TakeNextToSend(_Inout_ PISOCH_TRANSFER Transfer, _Out_ PBOOLEAN LastToSend)
{
    PSUB_REQUEST_CONTEXT subContext;
    PLIST_ENTRY entry;

    WdfSpinLockAcquire(Transfer->RequestContext->SubRequestsLock);
    entry = RemoveHeadList(&Transfer->SendList);
    InitializeListHead(entry);
    *LastToSend = IsListEmpty(&Transfer->SendList);
    WdfSpinLockRelease(Transfer->RequestContext->SubRequestsLock);

    subContext = CONTAINING_RECORD(entry, SUB_REQUEST_CONTEXT, Link);
    return (WDFREQUEST)WdfObjectContextGetObject(subContext);
}

/*
 * A refused sub-request was never sent: it goes back to the cleanup. Its link
 * is free: the queue's synchronization keeps the cancel routine from running
 * while the engine does, so nothing has relinked it since it was taken off.
 */
static VOID
ReturnToSendList(_Inout_ PISOCH_TRANSFER Transfer, _In_ WDFREQUEST SubRequest)
{
    PSUB_REQUEST_CONTEXT subContext = GetSubRequestContext(SubRequest);

    WdfSpinLockAcquire(Transfer->RequestContext->SubRequestsLock);
    InsertHeadList(&Transfer->SendList, &subContext->Link);
    WdfSpinLockRelease(Transfer->RequestContext->SubRequestsLock);
}

/*
 * While a sub-request is still unsent the caller's request cannot complete,
 * so the request and its lock may be touched up to the last send, and not
 * after it: the last sub-request may complete, and with it the request,
 * before WdfRequestSend returns.
 */
static NTSTATUS
SendSubRequests(_Inout_ PISOCH_TRANSFER Transfer)
{
    WDFIOTARGET pipeTarget = WdfUsbTargetPipeGetIoTarget(Transfer->Pipe);
    WDFREQUEST subRequest;
    BOOLEAN lastToSend;
    NTSTATUS status;

    TakeCancelReferences(Transfer->Request, Transfer->RequestContext);
    WdfRequestMarkCancelable(Transfer->Request, EvtIsochRequestCancel);
    Transfer->MarkedCancelable = TRUE;

    for (;;) {
        /* A cancelled request sends nothing more; the cleanup takes the rest. */
        if (WdfRequestIsCanceled(Transfer->Request)) {
            return STATUS_CANCELLED;
        }

        subRequest = TakeNextToSend(Transfer, &lastToSend);

        if (!WdfRequestSend(subRequest, pipeTarget, WDF_NO_SEND_OPTIONS)) {
            status = WdfRequestGetStatus(subRequest);
            ReturnToSendList(Transfer, subRequest);
            return status;
        }

        if (lastToSend) {
            return STATUS_SUCCESS;
        }
    }
}

/* Deletes every sub-request that was never sent; returns how many are still in flight. */
static ULONG
DrainUnsentSubRequests(_Inout_ PISOCH_TRANSFER Transfer)
{
    PREQUEST_CONTEXT requestContext = Transfer->RequestContext;
    PSUB_REQUEST_CONTEXT subContext;
    WDFREQUEST subRequest;
    ULONG inFlight;
    LONG drained = 0;

    WdfSpinLockAcquire(requestContext->SubRequestsLock);
    while (!IsListEmpty(&Transfer->SendList)) {
        subContext = CONTAINING_RECORD(RemoveHeadList(&Transfer->SendList), SUB_REQUEST_CONTEXT, Link);
        subRequest = (WDFREQUEST)WdfObjectContextGetObject(subContext);
        WdfCollectionRemove(requestContext->SubRequests, subRequest);
        DeleteUnsentSubRequest(subRequest);
        drained++;
    }
    inFlight = WdfCollectionGetCount(requestContext->SubRequests);
    WdfSpinLockRelease(requestContext->SubRequestsLock);

    /* Frames planned for sub-requests that were never sent are free again. */
    if (Transfer->Planned) {
        ReleaseScheduledFrames(Transfer->FileContext, drained);
    }
    return inFlight;
}

/*
 * After a failure: sub-requests already sent finish the request when the
 * last of them completes; with none in flight, the request ends here. The
 * schedule goes to the handle's next request, and the frames of what was
 * never sent with it: the file and its schedule lock are referenced for
 * that, since the request may complete on another thread once its unsent
 * sub-requests are gone.
 */
static VOID
FinishAfterFailure(_Inout_ PISOCH_TRANSFER Transfer, _In_ NTSTATUS FailureStatus)
{
    PREQUEST_CONTEXT requestContext = Transfer->RequestContext;
    WDFFILEOBJECT fileObject = WdfRequestGetFileObject(Transfer->Request);
    WDFSPINLOCK scheduleLock = Transfer->FileContext->ScheduleLock;
    ULONG inFlight;
    ULONG bytesMoved;

    WdfObjectReference(fileObject);
    WdfObjectReference(scheduleLock);
    inFlight = DrainUnsentSubRequests(Transfer);
    GiveUpSchedule(Transfer);
    WdfObjectDereference(scheduleLock);
    WdfObjectDereference(fileObject);

    if (inFlight != 0) {
        return;
    }

    bytesMoved = requestContext->BytesMoved;
    if (Transfer->MarkedCancelable) {
        FinishCancelableRequest(Transfer->Request, requestContext,
                                (bytesMoved != 0) ? STATUS_SUCCESS : FailureStatus, IO_NO_INCREMENT);
        return;
    }

    FreeRecordMdl(requestContext);
    WdfRequestCompleteWithInformation(Transfer->Request,
                                      (bytesMoved != 0) ? STATUS_SUCCESS : FailureStatus,
                                      bytesMoved);
}

/*
 * A request that does not fit the window behind its handle's earlier ones
 * (or comes behind held ones) is held before anything is made for it, and
 * comes back here when it fits, with the handle's schedule (Released).
 */
VOID
StartIsochTransfer(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request,
                   _In_ ULONG Length, _In_ WDF_REQUEST_TYPE Type)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    PDEVICE_CONTEXT deviceContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
    BOOLEAN released = requestContext->Released;
    WDFCOLLECTION subRequests;
    WDFSPINLOCK subRequestsLock;
    ISOCH_TRANSFER transfer;
    NTSTATUS status;

    requestContext->Released = FALSE;
    requestContext->IsRead = (BOOLEAN)(Type == WdfRequestTypeRead);
    requestContext->RecordMdl = NULL;
    requestContext->AtHighSpeed = deviceContext->HighSpeed;
    requestContext->BytesMoved = 0;
    requestContext->CancelRendezvous = 0;

    RtlZeroMemory(&transfer, sizeof(transfer));
    transfer.Request = Request;
    transfer.RequestContext = requestContext;
    transfer.DeviceContext = deviceContext;
    transfer.FileContext = GetFileContext(WdfRequestGetFileObject(Request));
    transfer.ScheduleClaimed = released;
    InitializeListHead(&transfer.SendList);

    status = ShapeIsochTransfer(&transfer, Length);
    if (NT_SUCCESS(status)) {
        status = AdmitIsochTransfer(&transfer, released);
        if (status == STATUS_PENDING) {
            return;
        }
    }
    if (NT_SUCCESS(status)) {
        status = CreateSubRequestBookkeeping(Request, &subRequests, &subRequestsLock);
    }
    if (!NT_SUCCESS(status)) {
        GiveUpSchedule(&transfer);
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }
    requestContext->SubRequests = subRequests;
    requestContext->SubRequestsLock = subRequestsLock;

    status = MapIsochBuffer(&transfer);
    if (NT_SUCCESS(status)) {
        status = BuildSubRequests(&transfer);
    }
    if (NT_SUCCESS(status)) {
        status = PlanSchedule(&transfer);
    }
    if (NT_SUCCESS(status)) {
        /* Planned: the next request of the handle may plan behind it. Nothing is sent yet. */
        GiveUpSchedule(&transfer);
        status = SendSubRequests(&transfer);
    }
    if (!NT_SUCCESS(status)) {
        FinishAfterFailure(&transfer, status);
    }
}
