/*
 * isoch_completion.cpp - the end of an isochronous transfer: each
 * sub-request's completion (byte count, packet records), the completion of
 * the caller's request by the last of them, and cancellation.
 *
 * The cancel reference. Before the caller's request becomes cancelable the
 * engine references the request, its collection of sub-requests and the
 * collection's lock. Whoever unmarks the request drops them; if unmarking
 * fails, the cancel routine drops them when it ends. The request can be
 * completed (and its children deleted) while the cancel routine is still
 * running, so the collection and the lock need a reference of their own:
 * the request's reference keeps only the request and its context.
 *
 * Once unmarking has failed, the request must not be completed before the
 * framework has called the cancel routine, and a reference does not make
 * that safe. The engine's last word (the last sub-request's completion, or
 * the cleanup) and the cancel routine then meet at CancelRendezvous: the one
 * that arrives second completes the request.
 */

#include "isoch_internal.h"

PPACKET_RECORD
MapRecordArea(_In_ PMDL RecordMdl)
{
    if ((RecordMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
        return (PPACKET_RECORD)RecordMdl->MappedSystemVa;
    }
    return (PPACKET_RECORD)MmMapLockedPagesSpecifyCache(RecordMdl, KernelMode, MmCached, NULL,
                                                        FALSE, HighPagePriority);
}

/* Freeing the partial MDL also releases a mapping of its own. */
VOID
FreeRecordMdl(_Inout_ PREQUEST_CONTEXT RequestContext)
{
    if (RequestContext->RecordMdl != NULL) {
        IoFreeMdl(RequestContext->RecordMdl);
        RequestContext->RecordMdl = NULL;
    }
}

VOID
TakeCancelReferences(_In_ WDFREQUEST Request, _In_ PREQUEST_CONTEXT RequestContext)
{
    WdfObjectReferenceActual(Request, NULL, __LINE__, __FILE__);
    WdfObjectReferenceActual(RequestContext->SubRequests, NULL, __LINE__, __FILE__);
    WdfObjectReferenceActual(RequestContext->SubRequestsLock, NULL, __LINE__, __FILE__);
}

/* The handles are passed in: the context must not be read after the request's reference goes. */
VOID
DropCancelReferences(_In_ WDFREQUEST Request, _In_opt_ WDFCOLLECTION SubRequests,
                     _In_opt_ WDFSPINLOCK SubRequestsLock)
{
    if (SubRequestsLock != NULL) {
        WdfObjectDereferenceActual(SubRequestsLock, NULL, __LINE__, __FILE__);
    }
    if (SubRequests != NULL) {
        WdfObjectDereferenceActual(SubRequests, NULL, __LINE__, __FILE__);
    }
    WdfObjectDereferenceActual(Request, NULL, __LINE__, __FILE__);
}

/* Arriving second at the rendezvous: the request is complete now. */
static VOID
CompleteAtRendezvous(_In_ WDFREQUEST Request, _In_ PREQUEST_CONTEXT RequestContext)
{
    WdfRequestCompleteWithPriorityBoost(Request, RequestContext->FinalStatus, RequestContext->FinalBoost);
}

/*
 * The engine's last word on a request it marked cancelable. If the cancel
 * routine has run or is about to, the request is left to whichever of the
 * two finishes second, and is not touched here after that.
 */
VOID
FinishCancelableRequest(_In_ WDFREQUEST Request, _Inout_ PREQUEST_CONTEXT RequestContext,
                        _In_ NTSTATUS Status, _In_ CCHAR PriorityBoost)
{
    WdfRequestSetInformation(Request, RequestContext->BytesMoved);
    FreeRecordMdl(RequestContext);

    if (NT_SUCCESS(WdfRequestUnmarkCancelable(Request))) {
        DropCancelReferences(Request, RequestContext->SubRequests, RequestContext->SubRequestsLock);
        WdfRequestCompleteWithPriorityBoost(Request, Status, PriorityBoost);
        return;
    }

    RequestContext->FinalStatus = Status;
    RequestContext->FinalBoost = PriorityBoost;
    if (InterlockedIncrement(&RequestContext->CancelRendezvous) == 2) {
        CompleteAtRendezvous(Request, RequestContext);
    }
}

/* The frames of sub-requests that completed or were never sent go back to the handle. */
VOID
ReleaseScheduledFrames(_Inout_ PFILE_CONTEXT Schedule, _In_ LONG SubRequests)
{
    if (SubRequests != 0) {
        InterlockedExchangeAdd(&Schedule->OutstandingSubRequests, -SubRequests);
    }
}

/* Microseconds of the performance counter, split so that the product cannot overflow. */
static LONGLONG
ReadTimeUs(VOID)
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);

    return (counter.QuadPart / frequency.QuadPart) * 1000000LL +
           ((counter.QuadPart % frequency.QuadPart) * 1000000LL) / frequency.QuadPart;
}

/*
 * Length, (micro)frame and time of each packet. The last packet carries the
 * time of the completion; each one before it is one packet spacing earlier.
 */
static BOOLEAN
WritePacketRecords(_In_ PREQUEST_CONTEXT RequestContext,
                   _In_ PSUB_REQUEST_CONTEXT SubContext, _In_ LONGLONG NowUs)
{
    struct _URB_ISOCH_TRANSFER* isoch = &SubContext->IsochUrb->UrbIsochronousTransfer;
    PUSBD_ISO_PACKET_DESCRIPTOR descriptors = isoch->IsoPacket;
    PPACKET_RECORD records = MapRecordArea(RequestContext->RecordMdl);
    ULONG spacing = RequestContext->PacketSpacing;
    PPACKET_RECORD record;
    LONGLONG stepUs;
    ULONG baseFrame;
    ULONG packet;

    if (records == NULL) {
        return FALSE;
    }

    if (RequestContext->AtHighSpeed) {
        stepUs = (LONGLONG)MICROFRAME_STEP_US * spacing;
        baseFrame = isoch->StartFrame * 8;
    } else {
        stepUs = FRAME_STEP_US;
        baseFrame = isoch->StartFrame;
    }

    for (packet = 0; packet < isoch->NumberOfPackets; packet++) {
        record = &records[SubContext->FirstPacket + packet];
        record->PacketLength = descriptors[packet].Length;
        record->TimestampUs = NowUs - (LONGLONG)(isoch->NumberOfPackets - 1 - packet) * stepUs;
        record->FrameNumber = baseFrame + packet * spacing;
    }
    return TRUE;
}

/* Counts the bytes and takes the sub-request off the request; returns how many remain. */
static ULONG
RetireSubRequest(_Inout_ PREQUEST_CONTEXT RequestContext, _In_ WDFREQUEST SubRequest,
                 _In_ ULONG BytesMoved)
{
    ULONG remaining;

    WdfSpinLockAcquire(RequestContext->SubRequestsLock);
    RequestContext->BytesMoved += BytesMoved;
    WdfCollectionRemove(RequestContext->SubRequests, SubRequest);
    remaining = WdfCollectionGetCount(RequestContext->SubRequests);
    WdfSpinLockRelease(RequestContext->SubRequestsLock);

    return remaining;
}

static VOID
CompleteIsochRequest(_Inout_ PREQUEST_CONTEXT RequestContext, _In_ NTSTATUS Status)
{
    WDFREQUEST request = (WDFREQUEST)WdfObjectContextGetObject(RequestContext);

    FinishCancelableRequest(request, RequestContext, Status, IO_SOUND_INCREMENT);
}

/*
 * The outcome of one sub-request: STATUS_SUCCESS, or the failure that the
 * caller's request reports if this sub-request completes last. A failed URB
 * is a failure even when no packet carries an error (a bad start frame, a
 * device that is gone), so that such a request never reports success.
 */
static NTSTATUS
SubRequestOutcome(_In_ NTSTATUS CompletionStatus, _In_ struct _URB_ISOCH_TRANSFER* Isoch)
{
    if (!NT_SUCCESS(CompletionStatus)) {
        return CompletionStatus;
    }
    if (USBD_ERROR(Isoch->Hdr.Status)) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

VOID
EvtIsochSubRequestCompletion(_In_ WDFREQUEST Request, _In_ WDFIOTARGET Target,
                             _In_ PWDF_REQUEST_COMPLETION_PARAMS Params,
                             _In_ WDFCONTEXT Context)
{
    PREQUEST_CONTEXT requestContext = (PREQUEST_CONTEXT)Context;
    PSUB_REQUEST_CONTEXT subContext = GetSubRequestContext(Request);
    struct _URB_ISOCH_TRANSFER* isoch = &subContext->IsochUrb->UrbIsochronousTransfer;
    LONGLONG nowUs = ReadTimeUs();
    NTSTATUS outcome;
    ULONG bytesMoved = 0;

    IoFreeMdl(subContext->DataMdl);
    subContext->DataMdl = NULL;

    /*
     * Its frame has passed: a request held behind the handle's schedule may
     * fit now. The caller's request is not complete before this one retires,
     * so the handle is there.
     */
    ReleaseScheduledFrames(subContext->Schedule, 1);
    ReleaseHeldRequests(GetDeviceContext(WdfIoTargetGetDevice(Target)), subContext->Schedule);

    /* A failed sub-request's bytes are not counted. */
    outcome = SubRequestOutcome(Params->IoStatus.Status, isoch);
    if (NT_SUCCESS(outcome)) {
        bytesMoved = isoch->TransferBufferLength;
    }

    if (requestContext->RecordMdl != NULL &&
        !WritePacketRecords(requestContext, subContext, nowUs) &&
        NT_SUCCESS(outcome)) {
        outcome = STATUS_INSUFFICIENT_RESOURCES;
    }

    /* Once retired, only the last sub-request may touch the caller's request. */
    if (RetireSubRequest(requestContext, Request, bytesMoved) == 0) {
        CompleteIsochRequest(requestContext, outcome);
    }

    WdfObjectDelete(Request);
}

/*
 * References every sub-request that has been taken off the send list and
 * links it on the cancel list; the ones still on the send list belong to the
 * engine, which drains them itself.
 */
static VOID
CollectSentSubRequests(_In_ WDFCOLLECTION SubRequests, _In_ WDFSPINLOCK SubRequestsLock,
                       _Out_ PLIST_ENTRY CancelList)
{
    PSUB_REQUEST_CONTEXT subContext;
    WDFREQUEST subRequest;
    ULONG index;

    InitializeListHead(CancelList);

    WdfSpinLockAcquire(SubRequestsLock);
    for (index = 0; index < WdfCollectionGetCount(SubRequests); index++) {
        subRequest = (WDFREQUEST)WdfCollectionGetItem(SubRequests, index);
        subContext = GetSubRequestContext(subRequest);
        if (!IsListEmpty(&subContext->Link)) {
            continue;
        }
        WdfObjectReferenceActual(subRequest, NULL, __LINE__, __FILE__);
        InsertTailList(CancelList, &subContext->Link);
    }
    WdfSpinLockRelease(SubRequestsLock);
}

static VOID
CancelCollectedSubRequests(_Inout_ PLIST_ENTRY CancelList)
{
    PSUB_REQUEST_CONTEXT subContext;
    WDFREQUEST subRequest;

    while (!IsListEmpty(CancelList)) {
        subContext = CONTAINING_RECORD(RemoveHeadList(CancelList), SUB_REQUEST_CONTEXT, Link);
        subRequest = (WDFREQUEST)WdfObjectContextGetObject(subContext);
        WdfRequestCancelSentRequest(subRequest);
        WdfObjectDereferenceActual(subRequest, NULL, __LINE__, __FILE__);
    }
}

/*
 * Cancels the sub-requests in flight; they come back through their
 * completion routine. The request is completed here only when the engine
 * has already had its last word on it, that is, when no sub-request is out.
 */
VOID
EvtIsochRequestCancel(_In_ WDFREQUEST Request)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    WDFCOLLECTION subRequests = requestContext->SubRequests;
    WDFSPINLOCK subRequestsLock = requestContext->SubRequestsLock;
    LIST_ENTRY cancelList;

    if (subRequests != NULL && subRequestsLock != NULL) {
        CollectSentSubRequests(subRequests, subRequestsLock, &cancelList);
        CancelCollectedSubRequests(&cancelList);
    }

    if (InterlockedIncrement(&requestContext->CancelRendezvous) == 2) {
        CompleteAtRendezvous(Request, requestContext);
    }

    /* The cancel reference keeps the request valid here even once it is completed. */
    DropCancelReferences(Request, subRequests, subRequestsLock);
}
