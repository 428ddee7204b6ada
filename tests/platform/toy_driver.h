/* A small driver for testing the substitute itself. It is written as kernel
   code (compiled with the kernel code flags) and does, on request, what a
   good driver does or one of the classic mistakes, so that the tests can see
   the framework's behaviour and the checker's verdicts. */
#ifndef TOY_DRIVER_H
#define TOY_DRIVER_H

#include <ntddk.h>
#include <wdf.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum _TOY_READ_MODE {
    ToyReadComplete,       /* fill the buffer, complete with its length */
    ToyReadSend,           /* send to the loop target, complete in the completion routine */
    ToyReadPendCancelable, /* mark cancelable; the cancel routine completes it */
    ToyReadPendForUnmark,  /* mark cancelable; the cancel routine does not complete it */
    ToyReadForward,        /* forward to the synchronized queue */
    ToyReadHold,           /* keep it, not cancelable (stop callback decides) */
    ToyReadDoubleComplete,
    ToyReadCompleteCancelable,
    ToyReadLeakMdl,
    ToyReadHoldSpinLock,
    ToyReadSyncAtDispatch,
    ToyReadDeleteRequest,
    ToyReadSendWhileSpinLock,
    ToyReadMdlAfterCompletion,
    ToyReadCancelRace,     /* cancelable while a sub-request of its own is at the target */
    ToyReadForwardLimited, /* forward to a queue that presents one request at a time */
    ToyReadSendTwice,
    ToyReadLeakDriverRequest,
    ToyReadUseAfterCompletion,   /* holds a reference, so the object is still there */
    ToyReadTouchAfterCompletion, /* no reference: the object is gone */
    ToyReadWrongHandleType,
    ToyReadLeakPool,
    ToyReadLeakReference,
    ToyReadLeakMappedMdl,            /* a partial MDL mapped into system space, never unmapped or freed */
    ToyReadMapUnbuiltMdl,            /* maps an MDL from IoAllocateMdl that was never built */
    ToyReadSendSynchronously,        /* sends it to the loop target synchronously, then completes it */
    ToyReadForwardChain,             /* to a one-at-a-time queue whose requests complete in a completion routine */
    ToyReadForwardPassiveChain,      /* the same, with the queue at passive execution level */
    ToyReadForwardNest,              /* to a sequential, queue-synchronized queue (see ToyNestRead) */
    ToyReadDeleteFrameworkObject,    /* WdfObjectDelete on Toy.DeleteWhich's object, then completes it */
    ToyReadDoubleCompleteReferenced, /* completes twice while holding a reference (the object is still there) */
    ToyReadCompleteWhileSent,        /* sends it, then completes it while it is at the target */
    ToyReadCompleteDriverRequest,    /* completes a request it created itself */
    ToyReadSendCompleted,            /* completes it (holding a reference), then sends it */
    ToyReadSendCancelable,           /* marks it cancelable, sends it, then unmarks it */
    ToyReadUnmarkNeverMarked,        /* unmarks a request it never marked cancelable */
    ToyReadAcknowledgeNoStop,        /* acknowledges a stop that is not in progress */
    ToyReadAssertFails,              /* an ASSERT that does not hold */
    ToyReadCompleteClaimed           /* as ToyReadCancelRace, but completes as soon as unmarking says cancelled */
} TOY_READ_MODE;

typedef enum _TOY_DELETE_WHICH {
    ToyDeleteDevice,
    ToyDeleteDriver,
    ToyDeleteFile,
    ToyDeleteDefaultQueue,
    ToyDeleteOwnQueue /* a queue the driver created besides the default one: allowed */
} TOY_DELETE_WHICH;

typedef enum _TOY_WRITE_MODE {
    ToyWritePartialMdls,    /* partial MDLs, mapped and unmapped as they should be */
    ToyWritePartialLeak,    /* rebuilds a mapped partial MDL without unmapping it */
    ToyWritePartialOfMapped /* maps the source first: its partial MDLs share that mapping */
} TOY_WRITE_MODE;

#define TOY_IOCTL_ECHO CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define TOY_IOCTL_WORK_ITEM CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define TOY_IOCTL_INFORMATION CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define TOY_IOCTL_POOL CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Like the echo, but through the request's input and output MDLs. */
#define TOY_IOCTL_ECHO_MDLS CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
/* Completes the request the nest queue holds. */
#define TOY_IOCTL_COMPLETE_NEST_HELD CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Takes a power reference waiting for D0 (and drops it again) from the default queue, which is power-managed. */
#define TOY_IOCTL_STOP_IDLE_WAIT CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS)

#define TOY_POOL_TAG 0x53425355

typedef struct _TOY_STATE {
    TOY_READ_MODE ReadMode;
    TOY_WRITE_MODE WriteMode;
    NTSTATUS PrepareStatus;
    BOOLEAN RequireRegistry;
    BOOLEAN LeaveKeyOpen;
    ULONG IdleTimeoutMs; /* non-zero: prepare hardware assigns S0 idle settings */
    ULONG AddCount;
    ULONG PrepareCount;
    ULONG ReadCallbacks;
    ULONG WriteCallbacks;
    KIRQL ReadIrql;
    KIRQL ForwardedIrql;
    KIRQL CompletionIrql;
    KIRQL CancelIrql;
    KIRQL WorkItemIrql;
    ULONG CompletionCalls;
    WDFREQUEST CompletionLog[32]; /* requests in the order their completion routines ran */
    ULONG CancelCalls;
    ULONG UnmarkCancelled;
    ULONG StopCount;
    ULONG StopFlags;
    ULONG ResumeCount;
    ULONG WorkItemRuns;
    ULONG MaximumTransferSize;
    NTSTATUS RegistryStatus;
    WDFIOTARGET Target;
    WDFQUEUE SyncQueue;
    WDFQUEUE LimitedQueue;
    ULONG LimitedPresented;
    WDFREQUEST LimitedHeld[4];
    WDFREQUEST Held;
    TOY_DELETE_WHICH DeleteWhich;
    BOOLEAN SendRefused;
    NTSTATUS RefusedStatus;
    /* device control echo */
    size_t InMinimum;
    size_t OutMinimum;
    ULONG_PTR EchoInformation;
    BOOLEAN SharedBuffer;
    NTSTATUS EchoRetrieveStatus;
    /* write (MDL) results */
    BOOLEAN PartialMappedFlag;
    BOOLEAN PartialSharesMapping; /* the partial's address lies in the source's mapping */
    UCHAR FirstHalfByte;
    UCHAR SecondHalfByte;
    /* presentations from a completion routine (the chain queues) */
    WDFQUEUE ChainQueue;
    WDFQUEUE PassiveChainQueue;
    ULONG ChainPresented;
    ULONG ChainAbovePassive;
    /* the nest queue: its first request is held, later ones complete inside
       EvtIoRead under the driver's own spin lock */
    WDFQUEUE NestQueue;
    WDFSPINLOCK NestLock;
    WDFREQUEST NestHeld;
    ULONG NestPresented;
    LONG NestDepth;
    LONG NestMostDepth;
    /* the synchronized queue: callbacks so far, how many ran at once */
    ULONG SyncPresented;
    LONG SyncDepth;
    LONG SyncMostDepth;
    ULONG SyncWork;
    /* file create: opens may come from several threads at once */
    WDFSPINLOCK FileLock;
    USHORT FileNameLength;
    WCHAR FileName[64];
    /* file cleanup and close: 'c' and 'x' in the order they came */
    CHAR FileLog[16];
    ULONG FileLogLength;
    KIRQL FileCallbackIrql;
    /* D0 entry: takes a power reference waiting for D0 (and drops it) when set; what that answered */
    BOOLEAN StopIdleInD0Entry;
    NTSTATUS D0EntryStopIdleStatus;
    /* D0 exit calls the test's hook while it runs, when set; D0 entries, and those begun during a D0 exit */
    void (*D0ExitHook)(void);
    BOOLEAN InD0Exit;
    ULONG D0Entries;
    ULONG D0EntriesDuringD0Exit;
} TOY_STATE;

extern TOY_STATE Toy;
extern const GUID GUID_DEVINTERFACE_TOY;

void ToyReset(void);
NTSTATUS ToyDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

/* The test side's loop target, created by prepare hardware. */
WDFIOTARGET ToyCreateLoopTarget(WDFDEVICE Device);

#ifdef __cplusplus
}
#endif

#endif
