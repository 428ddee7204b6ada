/*
 * corvane.h - private declarations of the corvane driver: the contexts of
 * its framework objects, its constants and the routines its modules share.
 */

#ifndef CORVANE_H
#define CORVANE_H

#include <ntddk.h>
#include <wdf.h>
#include <usb.h>
#include <usbdlib.h>
#include <wdfusb.h>

#include "corvane_public.h"

/* Pool tag of every allocation of the driver; its bytes read "USBS". */
#define CORVANE_POOL_TAG              ((ULONG)0x53425355)

/* Largest piece of a bulk or interrupt transfer handed to the USB stack. */
#define BULK_STAGE_SIZE               256

/* Transfer limit used when "MaximumTransferSize" is 0. */
#define DEFAULT_MAXIMUM_TRANSFER_SIZE 0x10000

/*
 * Time-outs of the synchronous calls made while ConfigurationLock is held:
 * whoever waits for the lock (a start, an open, a reset) waits no longer
 * than these for a device that has stopped answering.
 *
 * A pipe reset is one CLEAR_FEATURE(ENDPOINT_HALT), a standard request
 * without data stage, which a device completes within 50 ms; ten times that
 * leaves room for the host controller and a busy hub.
 */
#define PIPE_RESET_TIMEOUT_MS         500

/* The port status is the hub's own answer; the device takes no part in it. */
#define PORT_STATUS_TIMEOUT_MS        500

/*
 * A port reset is the reset signalling (10 to 20 ms), the recovery after it
 * (10 ms) and the hub giving the device back its address and configuration
 * (a few standard requests, each within 500 ms).
 */
#define PORT_RESET_TIMEOUT_MS         5000

/*
 * Per device. Created zeroed with the device in EvtDeviceAdd. Fields marked
 * "start" are written by EvtDevicePrepareHardware at every start and read
 * without a lock unless the field says otherwise.
 *
 * A reader in a callback of the default queue, for the request it was
 * given, never meets a start: the queue is power-managed, and its stop
 * callback acknowledges only a bulk stage at the pipe, so a restart's
 * power-down waits until every control code and every read or write being
 * routed has completed before prepare hardware runs again, and the queue
 * presents nothing more until prepare hardware has returned. Such a reader
 * runs at passive level and could take ConfigurationLock, but the lock
 * would order nothing more.
 */
typedef struct _DEVICE_CONTEXT {
    /*
     * start; no routine reads it. Kept, as the context's first field, for a
     * debugger: the identity (vendor, product, release) of the device as it
     * last started.
     */
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    /*
     * start, under ConfigurationLock (each start stores a new block, a
     * child of UsbDevice, and the earlier ones stay allocated until the
     * device goes); read without it by the configuration-descriptor control
     * code, which the queue's stop orders against a start (above), so it
     * never sees a pointer and a length from two starts.
     */
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor;
    /* Created at the first start, kept across restarts; read by the control codes and device resets. */
    WDFUSBDEVICE UsbDevice;
    /* start; read there only, to decide on the power policy. */
    ULONG RemoteWakeCapable;
    /*
     * start, under ConfigurationLock; read by the speed control code and
     * copied into each isochronous request (REQUEST_CONTEXT.AtHighSpeed) as
     * it is presented, and under the lock into each handle a file create
     * binds (FILE_CONTEXT.AtHighSpeed).
     */
    BOOLEAN HighSpeed;
    /*
     * start, under ConfigurationLock (the selection replaces both); read
     * under it by a file create, a pipe reset, a device reset and a pipe
     * recovery (which only tries it), and without it by the bound-pipe
     * check of read and write routing, which the queue's stop orders
     * against a start (above).
     */
    WDFUSBINTERFACE ActiveInterface;
    UCHAR PipeCount;
    /* EvtDeviceAdd, from the registry; read by the bulk engine. */
    ULONG MaximumTransferSize;
    /* EvtDeviceAdd; read by routing, which forwards isochronous requests to them. */
    WDFQUEUE IsochReadQueue;
    WDFQUEUE IsochWriteQueue;
    /*
     * EvtDeviceAdd. A manual queue, not power-managed, where the isochronous
     * engine keeps the requests that do not fit the bus's window behind their
     * handle's earlier ones (FILE_CONTEXT.HeldRequests), in order, until their
     * frames come within the window; the framework cancels them there.
     */
    WDFQUEUE IsochHoldQueue;
    /*
     * Bytes actually held at ConfigDescriptor. The device's wTotalLength
     * inside the block may claim more than it delivered, so copies out of
     * the block are bounded by this, not by wTotalLength alone. Written
     * and read with ConfigDescriptor.
     */
    ULONG ConfigDescriptorLength;
    /*
     * Held by whatever walks or replaces the configured pipes at passive
     * level: the selection at every start (which deletes the old pipes), a
     * device reset (stop, port reset, start), a file create (pipe lookup and
     * its reset, inside its power reference), a pipe reset and a pipe
     * recovery, which only tries it. Every call to the device made under it
     * has a time-out (PIPE_RESET_TIMEOUT_MS and the ones after it). D0 entry
     * and exit do not take it. Released by ReleaseConfigurationLock, which
     * runs a recovery that found it taken. Created in EvtDeviceAdd.
     */
    WDFWAITLOCK ConfigurationLock;
    /*
     * The device's pipe recovery: resets the pipes whose failures marked them
     * (PIPE_CONTEXT.RecoveryQueued). A child of the device, created in
     * EvtDeviceAdd; the framework deletes it with the device, after D0 exit.
     */
    WDFWORKITEM RecoveryWorkItem;
    /*
     * Set by the recovery as it tries ConfigurationLock, cleared when it has
     * the lock or when a holder releases the lock and queues the recovery
     * again. Interlocked.
     */
    LONG volatile RecoveryDeferred;
    /*
     * Non-zero from EvtDeviceD0Entry to EvtDeviceD0Exit; read under
     * ConfigurationLock by a pipe recovery and a device reset, which touch
     * the hardware only in D0. The framework does not wait for the recovery
     * work items when the device leaves D0 (a suspend, a restart): one
     * queued before may run after D0 exit. D0 exit does not wait for a reset
     * under way, which may wait for the device: it only clears this, and a
     * reset that meets the powered-down device fails and goes no further.
     * Interlocked.
     */
    LONG volatile InD0;
    /*
     * Set by EvtDeviceSurpriseRemoval, never cleared: from then on no
     * recovery and no device reset touches the device, which is gone; D0
     * exit comes only later in a removal. Interlocked.
     */
    LONG volatile Removed;
    /*
     * Orders the default queue's stop callback against the bulk engine
     * (REQUEST_CONTEXT.StageAtPipe, StopPending): a suspend is acknowledged
     * only while a stage is at the pipe, never as the request completes.
     * Created in EvtDeviceAdd.
     */
    WDFSPINLOCK StopLock;
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, GetDeviceContext)

/*
 * Per handle. Every field is set, under ConfigurationLock, by a file create
 * that names a pipe, before the handle can carry a request; a handle on the
 * device itself keeps them zero.
 */
typedef struct _FILE_CONTEXT {
    /*
     * Referenced from open to close: a restart deletes the pipes it
     * replaces, and an unreferenced handle value could name a new object.
     * Dereferenced at close; read by routing, both engines and the
     * pipe-reset control code.
     */
    WDFUSBPIPE BoundPipe;
    /*
     * 0 at open; set to 1, never back, by the packet-records control code
     * (the default queue, parallel, at passive level). Read without a lock
     * by read and write routing and once more by the isochronous engine as
     * it prepares a request, which keeps that value for the whole request.
     * Nothing orders the two beyond the caller: a request sent after the
     * control code completed sees records; one sent while it runs may see
     * either mode, but always one mode throughout.
     */
    ULONG PacketRecords;
    /* 0 at open; then the isochronous engine's, under ScheduleLock. */
    ULONG NextStartFrame;
    ULONG SubRequestCount;
    /*
     * Guards NextStartFrame and SubRequestCount: a handle's reads and writes
     * reach the isochronous engine through two queues, each with its own
     * synchronization. Created at open for an isochronous pipe only.
     */
    WDFSPINLOCK ScheduleLock;
    /*
     * Sub-requests planned on the handle that have not completed: the frames
     * up to NextStartFrame belong to them and may not be given again.
     * Interlocked: added as a request is planned (under ScheduleLock),
     * taken off by the sub-requests' completions (without it).
     */
    LONG volatile OutstandingSubRequests;
    /*
     * Under ScheduleLock. The handle's requests in DEVICE_CONTEXT.IsochHoldQueue
     * or on their way into it: the engine adds one for each request it holds;
     * its release, its cancel there and a hold that fails take one off.
     */
    LONG HeldRequests;
    /*
     * Under ScheduleLock. One request of the handle owns its schedule, from
     * its admission (or its release from the hold queue) until it is planned
     * or ends, or a release is looking at the hold queue: the handle's other
     * requests wait behind it, in order.
     */
    BOOLEAN ScheduleClaimed;
    /*
     * Under ScheduleLock. Someone looked for a request to release while the
     * schedule was claimed: whoever gives the claim up looks again.
     */
    BOOLEAN ReleaseAgain;
    /*
     * Set at open with the binding, for an isochronous pipe: what the
     * selection gave the pipe, and the bus speed. A release works out from
     * them, at up to DISPATCH_LEVEL, how many frames a held request needs,
     * without touching a pipe a restart may be replacing.
     */
    WDF_USB_PIPE_INFORMATION PipeInformation;
    BOOLEAN AtHighSpeed;
} FILE_CONTEXT, *PFILE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FILE_CONTEXT, GetFileContext)

/*
 * Per request the framework presents; shared by the bulk and isochronous
 * engines. A request goes to one engine only, and that engine initialises
 * the fields it uses as it starts the request; IsRead and BytesMoved are
 * the only fields both use.
 */
typedef struct _REQUEST_CONTEXT {
    /*
     * Bulk: set by StartBulkTransfer, then advanced by each stage's
     * completion routine, one stage at a time (the next stage is sent
     * from the completion of the last).
     */
    WDFMEMORY BulkUrb;
    PMDL StageMdl;
    ULONG BytesToStage;
    /*
     * Both. Bulk: summed by the stage completions, one at a time.
     * Isochronous: zeroed as the request is presented, summed by the
     * sub-requests' completions under SubRequestsLock.
     */
    ULONG BytesMoved;
    PUCHAR NextStageAddress; /* Bulk, with BytesToStage. */
    /*
     * Isochronous: the packet-records area of the caller's buffer; built
     * while the request is prepared, read by the sub-requests' completions,
     * freed (FreeRecordMdl) before the request completes.
     */
    PMDL RecordMdl;
    /*
     * Isochronous: the request's outstanding sub-requests. Filled while the
     * request is prepared, before any is sent (no lock); afterwards under
     * SubRequestsLock (completions and the cancel routine take them off).
     */
    WDFCOLLECTION SubRequests;
    WDFSPINLOCK SubRequestsLock;
    /* Both: set by the engine that starts the request, read-only after. */
    BOOLEAN IsRead;
    /* Isochronous: DEVICE_CONTEXT.HighSpeed as the request was presented. */
    BOOLEAN AtHighSpeed;
    /*
     * Isochronous: released from DEVICE_CONTEXT.IsochHoldQueue and handed back
     * to its isochronous queue, carrying the handle's schedule claim. Set by
     * the release while it owns the request; cleared by the engine, or by the
     * queue's cancel, as they take the request again.
     */
    BOOLEAN Released;
    /*
     * Isochronous: (micro)frames from one packet to the next, from the
     * request's geometry; set as the request is prepared, before anything
     * is sent, and read by the sub-requests' completions for the records.
     */
    ULONG PacketSpacing;
    /*
     * Isochronous: once WdfRequestUnmarkCancelable has answered
     * STATUS_CANCELLED, the request may be completed only after its cancel
     * routine has been called. The cancel routine and the engine's last
     * word each count here; the second completes the request, with the
     * status and boost the engine left. FinalStatus and FinalBoost are
     * written before the engine's count and read after the second.
     */
    LONG volatile CancelRendezvous;
    NTSTATUS FinalStatus;
    CCHAR FinalBoost;
    /*
     * Bulk: set by a purge, never cleared (zero from the request's creation).
     * A purge that arrives while the request is routed or while a stage's
     * completion routine runs finds nothing at the pipe to cancel; the engine
     * sees this before it sends the next stage, the first one included.
     * Interlocked.
     */
    LONG volatile PurgeRequested;
    /*
     * Bulk, under DEVICE_CONTEXT.StopLock: a stage is at the pipe (the
     * request's completion waits for its completion routine); a suspend
     * found the request in the driver's hands and is acknowledged when its
     * next stage goes to the pipe. Written by the engine as a stage goes out
     * and comes back, and by the default queue's stop callback.
     */
    BOOLEAN StageAtPipe;
    BOOLEAN StopPending;
} REQUEST_CONTEXT, *PREQUEST_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(REQUEST_CONTEXT, GetRequestContext)

/* Of the recovery work item; written in EvtDeviceAdd before it can run. */
typedef struct _WORKITEM_CONTEXT {
    WDFDEVICE TargetDevice;
} WORKITEM_CONTEXT, *PWORKITEM_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WORKITEM_CONTEXT, GetWorkItemContext)

/* Per configured pipe, created zeroed with the pipe by every selection. */
typedef struct _PIPE_CONTEXT {
    /*
     * Non-zero from the failure that marks the pipe until a recovery in D0
     * takes the mark, just before it resets the pipe: further failures
     * meanwhile share that reset. Interlocked.
     */
    LONG volatile RecoveryQueued;
} PIPE_CONTEXT, *PPIPE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PIPE_CONTEXT, GetPipeContext)

/*
 * Routines have C linkage so that the section pragmas (INIT, PAGE) can name
 * them, which the compiler allows for C-linkage functions only.
 */
#ifdef __cplusplus
extern "C" {
#endif

/* device.cpp */
DRIVER_INITIALIZE DriverEntry;
EVT_WDF_DRIVER_DEVICE_ADD EvtDeviceAdd;

/* usbconfig.cpp */
EVT_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
EVT_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
EVT_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
EVT_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
NTSTATUS LoadConfiguration(_In_ WDFDEVICE Device);
BOOLEAN DeviceIsUsable(_In_ PDEVICE_CONTEXT DeviceContext);
NTSTATUS ApplyPowerPolicy(_In_ WDFDEVICE Device);

/* open.cpp */
EVT_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
EVT_WDF_FILE_CLOSE EvtDeviceFileClose;
WDFUSBPIPE FindPipeByEndpoint(_In_ PDEVICE_CONTEXT DeviceContext, _In_ PCUNICODE_STRING FileName);
BOOLEAN IsConfiguredPipe(_In_ PDEVICE_CONTEXT DeviceContext, _In_ WDFUSBPIPE Pipe);
NTSTATUS CheckBoundPipe(_In_ PDEVICE_CONTEXT DeviceContext, _In_ PFILE_CONTEXT FileContext);
WDF_USB_PIPE_INFORMATION QueryPipeInformation(_In_ WDFUSBPIPE Pipe);
NTSTATUS ResetPipe(_In_ WDFUSBPIPE Pipe);
VOID InitSendTimeout(_Out_ PWDF_REQUEST_SEND_OPTIONS Options, _In_ ULONG Milliseconds);

/* ioctl.cpp */
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtDefaultIoDeviceControl;
VOID SendVendorRequestIn(_In_ WDFREQUEST Request, _In_ WDFDEVICE Device,
                         _In_ size_t InputBufferLength, _In_ size_t OutputBufferLength);
VOID SendVendorRequestOut(_In_ WDFREQUEST Request, _In_ WDFDEVICE Device,
                          _In_ size_t InputBufferLength, _In_ size_t OutputBufferLength);
NTSTATUS ResetDevicePort(_In_ WDFDEVICE Device);
VOID StopConfiguredPipes(_In_ PDEVICE_CONTEXT DeviceContext);
VOID StartConfiguredPipes(_In_ PDEVICE_CONTEXT DeviceContext);

/* bulk.cpp */
VOID StartBulkTransfer(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request,
                       _In_ ULONG Length, _In_ WDF_REQUEST_TYPE Type);
EVT_WDF_REQUEST_COMPLETION_ROUTINE EvtBulkStageCompletion;
VOID QueuePipeRecovery(_In_ WDFDEVICE Device, _In_ WDFUSBPIPE Pipe);
EVT_WDF_WORKITEM EvtPipeRecoveryWorkItem;
VOID ReleaseConfigurationLock(_In_ PDEVICE_CONTEXT DeviceContext);
EVT_WDF_IO_QUEUE_IO_STOP EvtDefaultIoStop;
EVT_WDF_IO_QUEUE_IO_RESUME EvtDefaultIoResume;
NTSTATUS RetrieveTransferMdl(_In_ WDFREQUEST Request, _In_ BOOLEAN IsRead, _Out_ PMDL* Mdl);

/* routing.cpp */
EVT_WDF_IO_QUEUE_IO_READ EvtDefaultIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE EvtDefaultIoWrite;

#ifdef __cplusplus
}
#endif

/* isoch/ (the isochronous engine) declares its own entry points in isoch/isoch.h. */

#endif /* CORVANE_H */
