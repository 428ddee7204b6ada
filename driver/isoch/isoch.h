/*
 * isoch.h - the isochronous engine: routing check, the two isochronous
 * queues' callbacks, and the frame-scheduled sub-requests that carry a
 * caller's request to the pipe.
 */

#ifndef CORVANE_ISOCH_H
#define CORVANE_ISOCH_H

#include "../corvane.h"

/*
 * A planned start frame this far or further behind the bus restarts the
 * schedule. The USB stack refuses a start frame this far from the bus in
 * either direction, so no sub-request is sent for a frame that lies this far
 * ahead: the window a handle may plan into ends FRAME_RESYNC_DISTANCE - 1
 * frames after the bus frame.
 */
#define FRAME_RESYNC_DISTANCE 1024

/* A restarted schedule begins this many frames ahead of the bus. */
#define FRAME_LEAD            5

/*
 * Most sub-requests of F frames one request may have: planned from a
 * restart, its last one still starts inside the window. 1019 of one frame,
 * 255 of four frames. It also bounds what one request allocates.
 */
#define MAX_SUB_REQUESTS(FramesPerSubRequest) \
    ((FRAME_RESYNC_DISTANCE - 1 - FRAME_LEAD) / (FramesPerSubRequest) + 1)

/* What corvane_public.h tells callers. */
C_ASSERT(MAX_SUB_REQUESTS(1) == CORVANE_ISOCH_MAX_FRAMES);
C_ASSERT(MAX_SUB_REQUESTS(4) * 4 == CORVANE_ISOCH_MAX_RECORD_READ_FRAMES);

/* Microseconds between two packets: high speed (one microframe), full speed. */
#define MICROFRAME_STEP_US 125
#define FRAME_STEP_US      1000

/* Context of every sub-request. */
typedef struct _SUB_REQUEST_CONTEXT {
    WDFREQUEST MainRequest;
    PURB IsochUrb;
    PMDL DataMdl;
    ULONG FirstPacket;
    LIST_ENTRY Link;
    /* The handle whose schedule holds the sub-request's frames. */
    PFILE_CONTEXT Schedule;
} SUB_REQUEST_CONTEXT, *PSUB_REQUEST_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(SUB_REQUEST_CONTEXT, GetSubRequestContext)

#ifdef __cplusplus
extern "C" {
#endif

VOID RouteIsochRequest(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request,
                       _In_ ULONG Length, _In_ WDF_REQUEST_TYPE Type);

EVT_WDF_IO_QUEUE_IO_READ EvtIsochIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE EvtIsochIoWrite;

VOID StartIsochTransfer(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request,
                        _In_ ULONG Length, _In_ WDF_REQUEST_TYPE Type);

EVT_WDF_REQUEST_COMPLETION_ROUTINE EvtIsochSubRequestCompletion;
EVT_WDF_REQUEST_CANCEL EvtIsochRequestCancel;

/* The isochronous queues' and the hold queue's EvtIoCanceledOnQueue. */
EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIsochRequestCanceledOnQueue;
EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIsochHeldRequestCanceled;

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_ISOCH_H */
