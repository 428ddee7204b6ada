/*
 * isoch_schedule.cpp - a handle's isochronous schedule: which frames a
 * request is planned on, whether it fits the window the USB stack accepts
 * behind the handle's earlier requests, and the requests that wait, pending
 * and cancelable, in DEVICE_CONTEXT.IsochHoldQueue until they fit.
 *
 * One request of a handle at a time owns the schedule
 * (FILE_CONTEXT.ScheduleClaimed): from its admission, or from its release
 * out of the hold queue, until it has been planned or has ended. Every other
 * request of the handle that comes meanwhile, or finds held requests before
 * it, is held too, behind them: the handle's requests are planned in the
 * order they came, reads and writes alike (they share the schedule). A held
 * request is released, and handed back to its isochronous queue to be built
 * and planned, as soon as it fits: a sub-request's completion frees frames,
 * the end of a plan or of a request gives the schedule up, a cancel takes a
 * held request out of the way. Its plan then continues the handle's schedule
 * from the frame after the last one held, with no restart.
 */

#include "isoch_internal.h"

/* The later of two frames of the wrapping 32-bit frame counter. */
static ULONG
LaterFrame(_In_ ULONG First, _In_ ULONG Second)
{
    return ((LONG)(First - Second) > 0) ? First : Second;
}

/* The stack takes a start frame fewer than FRAME_RESYNC_DISTANCE frames ahead of the bus. */
static BOOLEAN
StartsInWindow(_In_ ULONG StartFrame, _In_ ULONG CurrentFrame)
{
    return ((LONG)(StartFrame - CurrentFrame) < FRAME_RESYNC_DISTANCE) ? TRUE : FALSE;
}

/*
 * Under ScheduleLock. The first start frame of a request whose last
 * sub-request starts LastOffset frames after its first. The schedule
 * continues from NextStartFrame; it restarts FRAME_LEAD frames ahead of the
 * bus for the handle's first request, for a plan FRAME_RESYNC_DISTANCE
 * frames or more from the bus, and for a plan left ahead by requests that
 * ended early (nothing holds those frames), but a restart never goes back
 * onto frames that outstanding sub-requests hold. RestartFrame is where a
 * packet-record writer's restart goes.
 *
 * A writer's restarts move frames later, never past the bus + FRAME_LEAD +
 * LastOffset, which a request the routing admitted always fits: whether the
 * request fits is the same with and without them.
 */
static ULONG
ChooseFirstStart(_In_ PFILE_CONTEXT Schedule, _In_ ULONG CurrentFrame, _In_ ULONG LastOffset,
                 _Out_ PULONG RestartFrame)
{
    BOOLEAN framesHeld;
    LONG drift;
    ULONG firstStart;

    framesHeld = (InterlockedCompareExchange(&Schedule->OutstandingSubRequests, 0, 0) != 0) ? TRUE : FALSE;
    *RestartFrame = CurrentFrame + FRAME_LEAD;
    if (framesHeld) {
        *RestartFrame = LaterFrame(*RestartFrame, Schedule->NextStartFrame);
    }

    drift = (LONG)(CurrentFrame - Schedule->NextStartFrame);
    if (Schedule->SubRequestCount == 0 ||
        drift >= FRAME_RESYNC_DISTANCE || drift <= -FRAME_RESYNC_DISTANCE) {
        return *RestartFrame;
    }

    firstStart = Schedule->NextStartFrame;
    if (!framesHeld && !StartsInWindow(firstStart + LastOffset, CurrentFrame)) {
        firstStart = *RestartFrame;
    }
    return firstStart;
}

/* Under ScheduleLock: whether a request whose last sub-request starts LastOffset frames after its first fits now. */
static BOOLEAN
FitsBehindSchedule(_In_ PFILE_CONTEXT Schedule, _In_ ULONG CurrentFrame, _In_ ULONG LastOffset)
{
    ULONG restartFrame;

    return StartsInWindow(ChooseFirstStart(Schedule, CurrentFrame, LastOffset, &restartFrame) + LastOffset,
                          CurrentFrame);
}

/* A packet-record writer asks for a restart with a non-zero frame in a sub-request's first record. */
static BOOLEAN
RestartAsked(_In_ PISOCH_TRANSFER Transfer, _In_ ULONG FirstPacket)
{
    return (!Transfer->RequestContext->IsRead && Transfer->PacketRecords &&
            Transfer->Records[FirstPacket].FrameNumber != 0)
               ? TRUE
               : FALSE;
}

/*
 * Writes the start frame of every sub-request, one after the other from
 * FirstStart; a restart asked for moves on to RestartFrame, never back onto
 * frames given before it. Returns the last start frame.
 */
static ULONG
AssignStartFrames(_Inout_ PISOCH_TRANSFER Transfer, _In_ ULONG FirstStart,
                  _In_ ULONG RestartFrame)
{
    PSUB_REQUEST_CONTEXT subContext;
    PLIST_ENTRY entry;
    ULONG startFrame = FirstStart;
    BOOLEAN first = TRUE;

    for (entry = Transfer->SendList.Flink; entry != &Transfer->SendList; entry = entry->Flink) {
        subContext = CONTAINING_RECORD(entry, SUB_REQUEST_CONTEXT, Link);
        if (!first) {
            startFrame += Transfer->Geometry.FramesPerSubRequest;
        }
        if (RestartAsked(Transfer, subContext->FirstPacket)) {
            startFrame = first ? RestartFrame : LaterFrame(RestartFrame, startFrame);
        }
        subContext->IsochUrb->UrbIsochronousTransfer.StartFrame = startFrame;
        first = FALSE;
    }
    return startFrame;
}

/* Frames from a request's first start frame to its last. */
static ULONG
LastStartOffset(_In_ ULONG SubRequests, _In_ ULONG FramesPerSubRequest)
{
    return (SubRequests - 1) * FramesPerSubRequest;
}

/*
 * Gives the built request its frames in the handle's schedule, all at once,
 * under the handle's schedule lock. The request owns the schedule since it
 * was found to fit, and frames only pass since: it fits.
 */
NTSTATUS
PlanSchedule(_Inout_ PISOCH_TRANSFER Transfer)
{
    PFILE_CONTEXT schedule = Transfer->FileContext;
    ULONG currentFrame;
    ULONG restartFrame;
    ULONG firstStart;
    ULONG lastStart;
    NTSTATUS status;

    status = WdfUsbTargetDeviceRetrieveCurrentFrameNumber(Transfer->DeviceContext->UsbDevice,
                                                          &currentFrame);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WdfSpinLockAcquire(schedule->ScheduleLock);

    firstStart = ChooseFirstStart(schedule, currentFrame,
                                  LastStartOffset(Transfer->SubRequestTotal,
                                                  Transfer->Geometry.FramesPerSubRequest),
                                  &restartFrame);
    lastStart = AssignStartFrames(Transfer, firstStart, restartFrame);
    NT_ASSERT(StartsInWindow(lastStart, currentFrame));

    schedule->NextStartFrame = lastStart + Transfer->Geometry.FramesPerSubRequest;
    schedule->SubRequestCount += Transfer->SubRequestTotal;
    InterlockedExchangeAdd(&schedule->OutstandingSubRequests, (LONG)Transfer->SubRequestTotal);
    Transfer->Planned = TRUE;

    WdfSpinLockRelease(schedule->ScheduleLock);
    return STATUS_SUCCESS;
}

/*
 * The request goes to the hold queue. Once it is there a cancel can complete
 * it at once, and with it the handle's last request: the file object and its
 * schedule lock are referenced until the release below has looked, which
 * catches a schedule that freed up while the request was on its way.
 */
static VOID
HoldIsochRequest(_In_ PISOCH_TRANSFER Transfer)
{
    PFILE_CONTEXT schedule = Transfer->FileContext;
    WDFFILEOBJECT fileObject = WdfRequestGetFileObject(Transfer->Request);
    WDFSPINLOCK scheduleLock = schedule->ScheduleLock;
    NTSTATUS status;

    WdfObjectReference(fileObject);
    WdfObjectReference(scheduleLock);

    status = WdfRequestForwardToIoQueue(Transfer->Request, Transfer->DeviceContext->IsochHoldQueue);
    if (!NT_SUCCESS(status)) {
        WdfSpinLockAcquire(scheduleLock);
        schedule->HeldRequests--;
        WdfSpinLockRelease(scheduleLock);
    }

    ReleaseHeldRequests(Transfer->DeviceContext, schedule);

    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Transfer->Request, status, 0);
    }
    WdfObjectDereference(scheduleLock);
    WdfObjectDereference(fileObject);
}

/*
 * Decides, for a request the engine was given and has shaped, whether it
 * goes on now: STATUS_SUCCESS when it owns the schedule (it fits, and
 * nothing of the handle is held or claimed before it, or the release handed
 * it back with the claim), STATUS_PENDING when it is held (it is then in the
 * hold queue, not to be touched), or the failure of the frame query.
 */
NTSTATUS
AdmitIsochTransfer(_Inout_ PISOCH_TRANSFER Transfer, _In_ BOOLEAN Released)
{
    PFILE_CONTEXT schedule = Transfer->FileContext;
    ULONG currentFrame;
    BOOLEAN admitted;
    NTSTATUS status;

    if (Released) {
        return STATUS_SUCCESS;
    }

    status = WdfUsbTargetDeviceRetrieveCurrentFrameNumber(Transfer->DeviceContext->UsbDevice,
                                                          &currentFrame);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WdfSpinLockAcquire(schedule->ScheduleLock);
    admitted = (!schedule->ScheduleClaimed && schedule->HeldRequests == 0 &&
                FitsBehindSchedule(schedule, currentFrame,
                                   LastStartOffset(Transfer->SubRequestTotal,
                                                   Transfer->Geometry.FramesPerSubRequest)))
                   ? TRUE
                   : FALSE;
    if (admitted) {
        schedule->ScheduleClaimed = TRUE;
        Transfer->ScheduleClaimed = TRUE;
    } else {
        schedule->HeldRequests++;
    }
    WdfSpinLockRelease(schedule->ScheduleLock);

    if (admitted) {
        return STATUS_SUCCESS;
    }
    HoldIsochRequest(Transfer);
    return STATUS_PENDING;
}

/*
 * The request is planned, or ends, or gave frames back: the schedule (if it
 * has it) goes to the handle's next request, and held ones that fit now are
 * released. Called while the handle's file is sure to be there.
 */
VOID
GiveUpSchedule(_Inout_ PISOCH_TRANSFER Transfer)
{
    PFILE_CONTEXT schedule = Transfer->FileContext;

    if (Transfer->ScheduleClaimed) {
        Transfer->ScheduleClaimed = FALSE;
        WdfSpinLockAcquire(schedule->ScheduleLock);
        schedule->ScheduleClaimed = FALSE;
        WdfSpinLockRelease(schedule->ScheduleLock);
    }
    ReleaseHeldRequests(Transfer->DeviceContext, schedule);
}

/*
 * Whether a held read or write (its parameters as the hold queue gives them)
 * fits the window now. With no sub-request of the handle outstanding every
 * request fits (the schedule restarts). A request that cannot be cut fits:
 * the engine ends it with the routing's status. One for which the bus frame
 * cannot be had while the handle's frames are held does not: it waits for the
 * next completion.
 */
static BOOLEAN
HeldRequestFits(_In_ PDEVICE_CONTEXT DeviceContext, _In_ PFILE_CONTEXT Schedule,
                _In_ PWDF_REQUEST_PARAMETERS Parameters)
{
    ISOCH_GEOMETRY geometry;
    BOOLEAN isRead = (Parameters->Type == WdfRequestTypeRead) ? TRUE : FALSE;
    size_t length = isRead ? Parameters->Parameters.Read.Length : Parameters->Parameters.Write.Length;
    ULONG subRequests;
    ULONG currentFrame;
    BOOLEAN fits;

    if (InterlockedCompareExchange(&Schedule->OutstandingSubRequests, 0, 0) == 0) {
        return TRUE;
    }
    if (!NT_SUCCESS(ComputeIsochGeometry(Schedule->AtHighSpeed, &Schedule->PipeInformation,
                                         (BOOLEAN)(Schedule->PacketRecords != 0), isRead, &geometry))) {
        return TRUE;
    }
    subRequests = (ULONG)(length / (geometry.MaxPacketSize + geometry.RecordSize)) /
                  geometry.PacketsPerSubRequest;
    if (subRequests == 0) {
        return TRUE;
    }
    if (!NT_SUCCESS(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(DeviceContext->UsbDevice, &currentFrame))) {
        return FALSE;
    }

    WdfSpinLockAcquire(Schedule->ScheduleLock);
    fits = FitsBehindSchedule(Schedule, currentFrame,
                              LastStartOffset(subRequests, geometry.FramesPerSubRequest));
    WdfSpinLockRelease(Schedule->ScheduleLock);
    return fits;
}

/*
 * The handle's first held request, taken out of the hold queue if it fits;
 * NULL when none is there (one on its way in is looked at by its engine
 * once it is in), when the first does not fit, or when it was cancelled
 * meanwhile (its cancel looks again).
 */
static WDFREQUEST
TakeHeldRequestThatFits(_In_ PDEVICE_CONTEXT DeviceContext, _In_ PFILE_CONTEXT Schedule)
{
    WDF_REQUEST_PARAMETERS parameters;
    WDFREQUEST found;
    WDFREQUEST request = NULL;

    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    if (!NT_SUCCESS(WdfIoQueueFindRequest(DeviceContext->IsochHoldQueue, NULL,
                                          (WDFFILEOBJECT)WdfObjectContextGetObject(Schedule),
                                          &parameters, &found))) {
        return NULL;
    }
    if (HeldRequestFits(DeviceContext, Schedule, &parameters) &&
        !NT_SUCCESS(WdfIoQueueRetrieveFoundRequest(DeviceContext->IsochHoldQueue, found, &request))) {
        request = NULL;
    }
    WdfObjectDereference(found);
    return request;
}

/*
 * Hands the handle's held requests back to their isochronous queues, the
 * first first, as long as each fits and the schedule is free. A released
 * request carries the schedule's claim to its engine, which plans it and
 * then calls here again. Whoever finds the schedule claimed leaves a note
 * (ReleaseAgain) for its holder, who looks again as it gives the claim up.
 * Callers keep the handle's file there: they hold one of its requests, or a
 * reference.
 */
VOID
ReleaseHeldRequests(_In_ PDEVICE_CONTEXT DeviceContext, _In_ PFILE_CONTEXT Schedule)
{
    WDFREQUEST request;
    BOOLEAN again;
    NTSTATUS status;

    for (;;) {
        WdfSpinLockAcquire(Schedule->ScheduleLock);
        if (Schedule->HeldRequests == 0 || Schedule->ScheduleClaimed) {
            Schedule->ReleaseAgain = (Schedule->HeldRequests != 0) ? TRUE : FALSE;
            WdfSpinLockRelease(Schedule->ScheduleLock);
            return;
        }
        Schedule->ScheduleClaimed = TRUE;
        Schedule->ReleaseAgain = FALSE;
        WdfSpinLockRelease(Schedule->ScheduleLock);

        request = TakeHeldRequestThatFits(DeviceContext, Schedule);

        WdfSpinLockAcquire(Schedule->ScheduleLock);
        if (request == NULL) {
            Schedule->ScheduleClaimed = FALSE;
            again = Schedule->ReleaseAgain;
            Schedule->ReleaseAgain = FALSE;
            WdfSpinLockRelease(Schedule->ScheduleLock);
            if (!again) {
                return;
            }
            continue;
        }
        Schedule->HeldRequests--;
        WdfSpinLockRelease(Schedule->ScheduleLock);

        GetRequestContext(request)->Released = TRUE;
        status = WdfRequestForwardToIoQueue(request, GetRequestContext(request)->IsRead
                                                         ? DeviceContext->IsochReadQueue
                                                         : DeviceContext->IsochWriteQueue);
        if (NT_SUCCESS(status)) {
            return;
        }

        WdfSpinLockAcquire(Schedule->ScheduleLock);
        Schedule->ScheduleClaimed = FALSE;
        WdfSpinLockRelease(Schedule->ScheduleLock);
        WdfRequestCompleteWithInformation(request, status, 0);
    }
}

/*
 * A held request cancelled in the hold queue (a cancel, a close): the
 * requests behind it may fit now.
 */
VOID
EvtIsochHeldRequestCanceled(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request)
{
    PDEVICE_CONTEXT deviceContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
    PFILE_CONTEXT schedule = GetFileContext(WdfRequestGetFileObject(Request));

    WdfSpinLockAcquire(schedule->ScheduleLock);
    schedule->HeldRequests--;
    WdfSpinLockRelease(schedule->ScheduleLock);

    ReleaseHeldRequests(deviceContext, schedule);
    WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
}

/*
 * A request cancelled while it waits in an isochronous queue. One the
 * release handed back carries the handle's schedule, which goes to the next.
 */
VOID
EvtIsochRequestCanceledOnQueue(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    PFILE_CONTEXT schedule;

    if (requestContext->Released) {
        requestContext->Released = FALSE;
        schedule = GetFileContext(WdfRequestGetFileObject(Request));

        WdfSpinLockAcquire(schedule->ScheduleLock);
        schedule->ScheduleClaimed = FALSE;
        WdfSpinLockRelease(schedule->ScheduleLock);

        ReleaseHeldRequests(GetDeviceContext(WdfIoQueueGetDevice(Queue)), schedule);
    }
    WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
}
