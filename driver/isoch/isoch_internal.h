/*
 * isoch_internal.h - what the files of the isochronous engine share among
 * themselves: the frame geometry of a request, the request being built, the
 * record-area mapping, the references that keep a cancelable request's
 * bookkeeping alive, and the handle's schedule.
 */

#ifndef CORVANE_ISOCH_INTERNAL_H
#define CORVANE_ISOCH_INTERNAL_H

#include "isoch.h"

/* How a request on an isochronous pipe is cut into packets and sub-requests. */
typedef struct _ISOCH_GEOMETRY {
    ULONG MaxPacketSize;        /* M: data slot of one packet */
    ULONG PacketSpacing;        /* (micro)frames from one packet to the next */
    ULONG PacketsPerFrame;      /* K */
    ULONG FramesPerSubRequest;  /* F */
    ULONG PacketsPerSubRequest; /* P = K x F */
    ULONG RecordSize;           /* R: 16 in packet-record mode, else 0 */
    ULONG Unit;                 /* (M + R) x P: a request is a multiple of it */
} ISOCH_GEOMETRY, *PISOCH_GEOMETRY;

/* What the engine knows about the request it is building; lives on its stack. */
typedef struct _ISOCH_TRANSFER {
    WDFREQUEST Request;
    PREQUEST_CONTEXT RequestContext;
    PDEVICE_CONTEXT DeviceContext;
    PFILE_CONTEXT FileContext;
    WDFUSBPIPE Pipe;
    BOOLEAN PacketRecords;
    ISOCH_GEOMETRY Geometry;
    ULONG PacketCount;     /* N */
    ULONG SubRequestTotal; /* S */
    PMDL RequestMdl;
    PUCHAR DataAddress;      /* start of the next sub-request's slice */
    PPACKET_RECORD Records;  /* mapped record area, packet-record mode only */
    LIST_ENTRY SendList;     /* built, not yet sent */
    BOOLEAN ScheduleClaimed; /* it owns the handle's schedule (FILE_CONTEXT.ScheduleClaimed) */
    BOOLEAN Planned;         /* its sub-requests hold frames of the handle's schedule */
    BOOLEAN MarkedCancelable;
} ISOCH_TRANSFER, *PISOCH_TRANSFER;

#ifdef __cplusplus
extern "C" {
#endif

NTSTATUS ComputeIsochGeometry(_In_ BOOLEAN HighSpeed,
                              _In_ PWDF_USB_PIPE_INFORMATION PipeInfo,
                              _In_ BOOLEAN PacketRecords,
                              _In_ BOOLEAN IsRead,
                              _Out_ PISOCH_GEOMETRY Geometry);

NTSTATUS CheckIsochLength(_In_ PISOCH_GEOMETRY Geometry, _In_ ULONG Length);

PPACKET_RECORD MapRecordArea(_In_ PMDL RecordMdl);

VOID FreeRecordMdl(_Inout_ PREQUEST_CONTEXT RequestContext);

VOID TakeCancelReferences(_In_ WDFREQUEST Request, _In_ PREQUEST_CONTEXT RequestContext);

VOID DropCancelReferences(_In_ WDFREQUEST Request, _In_opt_ WDFCOLLECTION SubRequests,
                          _In_opt_ WDFSPINLOCK SubRequestsLock);

VOID FinishCancelableRequest(_In_ WDFREQUEST Request, _Inout_ PREQUEST_CONTEXT RequestContext,
                             _In_ NTSTATUS Status, _In_ CCHAR PriorityBoost);

VOID ReleaseScheduledFrames(_Inout_ PFILE_CONTEXT Schedule, _In_ LONG SubRequests);

/* isoch_schedule.cpp: the handle's schedule, held requests and their release. */
NTSTATUS AdmitIsochTransfer(_Inout_ PISOCH_TRANSFER Transfer, _In_ BOOLEAN Released);
NTSTATUS PlanSchedule(_Inout_ PISOCH_TRANSFER Transfer);
VOID GiveUpSchedule(_Inout_ PISOCH_TRANSFER Transfer);
VOID ReleaseHeldRequests(_In_ PDEVICE_CONTEXT DeviceContext, _In_ PFILE_CONTEXT Schedule);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_ISOCH_INTERNAL_H */
