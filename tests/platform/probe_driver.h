/* A driver that writes down the framework's callbacks in the order they
   come, for the tests of the framework's orders: the power-down and power-up
   sequence, cancel routines under a queue's synchronization scope, file
   cleanup before the queues are flushed, requeueing to a manual queue. It is
   written as kernel code, like the toy driver.

   Its queues: the default queue is not power-managed and routes each read by
   Probe.ReadRoute; PowerQueue is a parallel power-managed queue that holds its
   reads; SyncQueue holds its reads cancelable under queue-level
   synchronization; ManualQueue keeps what is forwarded to it until the driver
   retrieves it; LimitedQueue presents one request at a time and completes it
   inside its callback; NoticeQueue is manual and is told of a request
   cancelled in it. */
#ifndef PROBE_DRIVER_H
#define PROBE_DRIVER_H

#include <ntddk.h>
#include <wdf.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum _PROBE_ROUTE {
    ProbeRouteHold,    /* held in the default queue, which is not power-managed */
    ProbeRoutePower,   /* forwarded to PowerQueue, which holds it */
    ProbeRouteSync,    /* forwarded to SyncQueue, which holds it cancelable */
    ProbeRouteManual,  /* forwarded to ManualQueue, where it waits */
    ProbeRouteLimited, /* forwarded to LimitedQueue, which completes it inside its callback */
    ProbeRouteRequeue, /* WdfRequestRequeue on the default (parallel) queue, completed with what it answered */
    ProbeRouteNotice   /* forwarded to NoticeQueue, a manual queue that hands a cancelled request to the driver */
} PROBE_ROUTE;

/* What PowerQueue's EvtIoStop does with the request. */
typedef enum _PROBE_STOP {
    ProbeStopAcknowledge, /* WdfRequestStopAcknowledge(FALSE): kept, resumed later */
    ProbeStopComplete,    /* completed with STATUS_CANCELLED */
    ProbeStopRequeue      /* WdfRequestStopAcknowledge(TRUE), tried first even while it is cancelable
                             (refused), then again once it is unmarked: back in the queue, presented on resume */
} PROBE_STOP;

/* Device controls, served by the default queue (not power-managed: also in Dx). */
#define PROBE_IOCTL_START_POWER_QUEUE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Retrieves from ManualQueue, requeues what it got, retrieves again; completes the
   second one with information 1 and the rest stay. */
#define PROBE_IOCTL_RETRIEVE_REQUEUE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Completes every request the default queue and PowerQueue hold. */
#define PROBE_IOCTL_COMPLETE_HELD CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* WdfIoQueueStop and WdfIoQueueStart on LimitedQueue. */
#define PROBE_IOCTL_STOP_LIMITED CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define PROBE_IOCTL_START_LIMITED CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* WdfIoQueueFindRequest in ManualQueue for the control code's own file, behind the request
   found last (from the head when none is kept): logs "Found" with the read's length, or
   "FindFailed" with the status; the request found is kept, referenced, in Probe.Found. */
#define PROBE_IOCTL_FIND_OWN CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* WdfIoQueueRetrieveFoundRequest of Probe.Found: logs "TakeFound" with the status, completes
   what it took with its length as information, and drops the reference. */
#define PROBE_IOCTL_TAKE_FOUND CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Forwards what the default queue holds to NoticeQueue. */
#define PROBE_IOCTL_FORWARD_HELD CTL_CODE(FILE_DEVICE_UNKNOWN, 0x907, METHOD_BUFFERED, FILE_ANY_ACCESS)

#define PROBE_LOG_SIZE 96
#define PROBE_HELD_SIZE 16

typedef struct _PROBE_EVENT {
    const char* Name;
    ULONG_PTR Detail;
} PROBE_EVENT;

typedef struct _PROBE_STATE {
    PROBE_ROUTE ReadRoute;
    PROBE_STOP StopAction;
    /* SyncQueue's EvtIoRead makes a fault-injectable call (a WdfMemoryCreate)
       before it marks the request cancelable, so that a test's fault observer
       can let time pass inside the callback. */
    BOOLEAN SyncReadAllocates;
    /* SyncQueue marks with WdfRequestMarkCancelableEx, and completes a request it
       says is cancelled already itself. */
    BOOLEAN SyncMarksEx;
    ULONG IdleTimeoutMs; /* non-zero: prepare hardware assigns S0 idle settings */
    PROBE_EVENT Log[PROBE_LOG_SIZE];
    LONG volatile LogLength;
    WDFQUEUE PowerQueue;
    WDFQUEUE SyncQueue;
    WDFQUEUE ManualQueue;
    WDFQUEUE LimitedQueue;
    WDFQUEUE NoticeQueue; /* manual; EvtIoCanceledOnQueue logs "CanceledOnQueue", completes with information 9 */
    WDFREQUEST Found;
    WDFREQUEST Held[PROBE_HELD_SIZE]; /* the default queue's and PowerQueue's, by slot */
    LONG volatile SyncDepth;          /* SyncQueue callbacks running now */
    LONG volatile LimitedDepth;
    LONG LimitedMostDepth;
    ULONG Adds;
    ULONG RegistryMismatches; /* device adds that read back another value than they wrote */
} PROBE_STATE;

extern PROBE_STATE Probe;
extern const GUID GUID_DEVINTERFACE_PROBE;

void ProbeReset(void);
void ProbeLog(const char* name, ULONG_PTR detail);
NTSTATUS ProbeDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

#ifdef __cplusplus
}
#endif

#endif
