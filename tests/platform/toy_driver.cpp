// The toy driver: kernel code against the substitute's headers.
#include <initguid.h>

#include "toy_driver.h"

// Builds a driver whose behaviour a test chooses through the global Toy: the test sets modes and
// statuses there, sends I/O, and reads back the counters, IRQLs and handles that the callbacks
// recorded. ToyDriverEntry registers ToyDeviceAdd, which creates the device with its queues and
// locks; ToyPrepareHardware then supplies the target the sending modes use. Reads enter at
// ToyRead, which picks a function by mode; that function completes, holds, sends or forwards the
// request, and completion, cancel and stop callbacks finish what is left open. ToyReset belongs
// before a device is added, because it clears handles as well as settings.
DEFINE_GUID(GUID_DEVINTERFACE_TOY, 0x6b1c9a40, 0x1d2e, 0x4f3a, 0x9b, 0x51, 0x2c, 0x7e, 0x11, 0xa0, 0x42, 0x99);

// One instance serves all devices of the driver and is touched from several threads at once in
// threaded mode. Fields that concurrent callbacks update go through Interlocked or __atomic
// operations; a new field written from a parallel queue's callback needs the same.
TOY_STATE Toy;

typedef struct _TOY_DEVICE_CONTEXT {
    ULONG Magic;
    // Kept per device so that a second ToyPrepareHardware finds the target the first one created.
    WDFIOTARGET Target;
} TOY_DEVICE_CONTEXT;
// Generates the accessor ToyGetDeviceContext, which returns the context of a device created with
// this context type in its attributes. The same pattern serves the request, sub-request and work
// item contexts below.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TOY_DEVICE_CONTEXT, ToyGetDeviceContext)

typedef struct _TOY_REQUEST_CONTEXT {
    ULONG Touched;
    /* Cancel race: once unmarking failed, the later of completion and cancel routine completes. */
    LONG volatile Rendezvous;
    // Result of the sub-request, left here by ToyRaceFinish for ToyRaceCancel. It is valid once
    // Rendezvous has been raised by the completion side, so the cancel routine reads it only when
    // its own increment gives 2.
    NTSTATUS FinalStatus;
    ULONG_PTR FinalInformation;
} TOY_REQUEST_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TOY_REQUEST_CONTEXT, ToyGetRequestContext)

typedef struct _TOY_SUB_CONTEXT {
    // The read that waits for this sub-request. It is set before the send and read in
    // ToyRaceCompletion.
    WDFREQUEST Main;
} TOY_SUB_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TOY_SUB_CONTEXT, ToyGetSubContext)

typedef struct _TOY_WORK_CONTEXT {
    WDFDEVICE Device;
} TOY_WORK_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TOY_WORK_CONTEXT, ToyGetWorkContext)

extern "C" {
// The definitions further down take C linkage from these declarations as long as their signatures
// match. A definition with other parameters would be a separate C++ overload and leave the
// declared callback undefined.
EVT_WDF_DRIVER_DEVICE_ADD ToyDeviceAdd;
EVT_WDF_DEVICE_PREPARE_HARDWARE ToyPrepareHardware;
EVT_WDF_DEVICE_D0_ENTRY ToyD0Entry;
EVT_WDF_DEVICE_D0_EXIT ToyD0Exit;
EVT_WDF_DEVICE_FILE_CREATE ToyFileCreate;
EVT_WDF_FILE_CLEANUP ToyFileCleanup;
EVT_WDF_FILE_CLOSE ToyFileClose;
EVT_WDF_IO_QUEUE_IO_READ ToyRead;
EVT_WDF_IO_QUEUE_IO_READ ToySyncRead;
EVT_WDF_IO_QUEUE_IO_READ ToyLimitedRead;
EVT_WDF_IO_QUEUE_IO_READ ToyChainRead;
EVT_WDF_IO_QUEUE_IO_READ ToyNestRead;
EVT_WDF_REQUEST_COMPLETION_ROUTINE ToyChainCompletion;
EVT_WDF_IO_QUEUE_IO_WRITE ToyWrite;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL ToyDeviceControl;
EVT_WDF_IO_QUEUE_IO_STOP ToyStop;
EVT_WDF_IO_QUEUE_IO_RESUME ToyResume;
EVT_WDF_REQUEST_COMPLETION_ROUTINE ToyCompletion;
EVT_WDF_REQUEST_CANCEL ToyCancel;
EVT_WDF_REQUEST_CANCEL ToyCancelOnly;
EVT_WDF_WORKITEM ToyWorkItem;
EVT_WDF_REQUEST_COMPLETION_ROUTINE ToyRaceCompletion;
EVT_WDF_REQUEST_CANCEL ToyRaceCancel;
}

/* Completes the request now, or leaves it to the cancel routine if that has not been called yet. */
static void ToyRaceFinish(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    TOY_REQUEST_CONTEXT* context = ToyGetRequestContext(Request);
    // Any result but STATUS_CANCELLED means the cancel routine will not run, so this side gives
    // back the cancel reference in its place and then completes the request. The reference goes
    // first because the request is still held open by being uncompleted.
    if (WdfRequestUnmarkCancelable(Request) != STATUS_CANCELLED) {
        WdfObjectDereference(Request);
        WdfRequestCompleteWithInformation(Request, Status, Information);
        return;
    }
    // From here on the cancel routine has run, is running or is about to run. A test can compare
    // this count with CancelCalls to see that each claim led to one call.
    InterlockedIncrement((LONG volatile*)&Toy.UnmarkCancelled);
    // In this mode the completion side finishes the request without waiting for the cancel
    // routine; ToyRaceCancel tests the same mode and then only counts and drops its reference, so
    // the two do not both complete.
    if (Toy.ReadMode == ToyReadCompleteClaimed) {
        WdfRequestCompleteWithInformation(Request, Status, Information);
        return;
    }
    // Both results are stored before the increment. Once Rendezvous shows this side has arrived,
    // the cancel routine may read them at once on another thread.
    context->FinalStatus = Status;
    context->FinalInformation = Information;
    // Rendezvous starts at 0. If the completion comes first it makes 1 and leaves, and the cancel
    // routine makes 2 and completes with the stored result. If the cancel routine came first it
    // made 1, and this increment gives 2 and completes here. Either way one side completes.
    if (InterlockedIncrement(&context->Rendezvous) == 2) {
        WdfRequestCompleteWithInformation(Request, Status, Information);
    }
}

// Sends a driver-created sub-request while the read itself stays cancelable, so that its
// completion and a cancellation can meet. Both ends go through ToyRaceFinish or ToyRaceCancel,
// which agree on who completes the read.
static void StartCancelRace(WDFREQUEST Request)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TOY_SUB_CONTEXT);
    WDFREQUEST sub;
    NTSTATUS status = WdfRequestCreate(&attributes, Toy.Target, &sub);
    // Nothing has been referenced or marked cancelable yet, so the read can be completed directly.
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    // Set before the send: the completion routine may run on another thread before WdfRequestSend
    // returns, and it finds the read through this field.
    ToyGetSubContext(sub)->Main = Request;
    WdfObjectReference(Request); /* the cancel reference */
    // Follows the reference because a cancellation can call ToyRaceCancel as soon as the request
    // is marked, and that routine drops the reference.
    WdfRequestMarkCancelable(Request, ToyRaceCancel);
    WdfRequestSetCompletionRoutine(sub, ToyRaceCompletion, NULL);
    if (!WdfRequestSend(sub, Toy.Target, WDF_NO_SEND_OPTIONS)) {
        // A refused send does not call the completion routine, so this path plays its part. The
        // status is fetched before the sub-request is deleted, and the read goes through
        // ToyRaceFinish because it is already cancelable and a cancel may have claimed it.
        status = WdfRequestGetStatus(sub);
        WdfObjectDelete(sub);
        ToyRaceFinish(Request, status, 0);
    }
}

void ToyRaceCompletion(WDFREQUEST Sub, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context)
{
    UNREFERENCED_PARAMETER(Target);
    UNREFERENCED_PARAMETER(Context);
    // The read's handle and the result are copied out first, since the context and the parameters
    // belong to the sub-request that is deleted below.
    WDFREQUEST main = ToyGetSubContext(Sub)->Main;
    NTSTATUS status = Params->IoStatus.Status;
    ULONG_PTR information = Params->IoStatus.Information;
    WdfObjectDelete(Sub);
    ToyRaceFinish(main, status, information);
}

void ToyRaceCancel(WDFREQUEST Request)
{
    // The cancel routine's half of the rendezvous. Arriving first it leaves the read open for
    // ToyRaceFinish; arriving second it completes the read with the result stored there. The
    // status is thus that of the sub-request, not STATUS_CANCELLED, even for a cancelled read.
    TOY_REQUEST_CONTEXT* context = ToyGetRequestContext(Request);
    InterlockedIncrement((LONG volatile*)&Toy.CancelCalls);
    /* Second to arrive: the completion has already had its word. */
    if (Toy.ReadMode != ToyReadCompleteClaimed && InterlockedIncrement(&context->Rendezvous) == 2) {
        WdfRequestCompleteWithInformation(Request, context->FinalStatus, context->FinalInformation);
    }
    /* The cancel reference keeps the request valid even once it is completed. */
    WdfObjectDereference(Request);
}

void ToyReset(void)
{
    // Zero selects ToyReadComplete, which is row 0 of ToyReads, makes PrepareStatus a success, and
    // forgets the queues, locks and target that ToyDeviceAdd and ToyPrepareHardware store here.
    RtlZeroMemory(&Toy, sizeof(Toy));
    // The smallest buffer lengths the echo control code asks for; a test raises them to have the
    // retrieval turned down.
    Toy.InMinimum = 1;
    Toy.OutMinimum = 1;
    // All bits set stands for "not chosen": the echo control code then reports the input length.
    // Zero cannot serve as that mark because it is a result a test may want to report.
    Toy.EchoInformation = (ULONG_PTR)-1;
}

NTSTATUS ToyDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ToyDeviceAdd);
    config.DriverPoolTag = TOY_POOL_TAG;
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

/* One request at a time: each next one is presented when the previous one
   completes, which happens in a completion routine. */
static NTSTATUS CreateChainQueue(WDFDEVICE Device, WDF_EXECUTION_LEVEL Level, WDFQUEUE* Queue)
{
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
    // The limit counts requests presented and not yet completed, not callbacks under way. With
    // three requests queued, the second is presented after the first has been completed, even
    // though ToyChainRead returned long before.
    config.Settings.Parallel.NumberOfPresentedRequests = 1;
    config.EvtIoRead = ToyChainRead;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The level decides where the next ToyChainRead runs when a completion at DISPATCH_LEVEL frees
    // the slot. WdfExecutionLevelPassive obliges the framework to move the call to PASSIVE_LEVEL;
    // inheriting takes the level of the parent device.
    attributes.ExecutionLevel = Level;
    return WdfIoQueueCreate(Device, &config, &attributes, Queue);
}

static NTSTATUS CreateNestQueue(WDFDEVICE Device)
{
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
    config.EvtIoRead = ToyNestRead;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.SynchronizationScope = WdfSynchronizationScopeQueue;
    NTSTATUS status = WdfIoQueueCreate(Device, &config, &attributes, &Toy.NestQueue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Starts afresh so that the queue's synchronization scope is not carried over into the lock's
    // attributes. The device as parent makes the lock live as long as the queue whose callback
    // uses it.
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    return WdfSpinLockCreate(&attributes, &Toy.NestLock);
}

NTSTATUS ToyDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    PAGED_CODE();
    Toy.AddCount++;

    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = ToyPrepareHardware;
    pnp.EvtDeviceD0Entry = ToyD0Entry;
    pnp.EvtDeviceD0Exit = ToyD0Exit;
    // These settings and the three that follow go into DeviceInit, so they have to come before
    // WdfDeviceCreate, which takes that structure over.
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);

    WDF_OBJECT_ATTRIBUTES requestAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, TOY_REQUEST_CONTEXT);
    // Gives each request the framework presents for this device a TOY_REQUEST_CONTEXT. ToyRead
    // writes to it without a check, and the cancel race keeps its rendezvous there.
    WdfDeviceInitSetRequestAttributes(DeviceInit, &requestAttributes);

    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, ToyFileCreate, ToyFileClose, ToyFileCleanup);
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, WDF_NO_OBJECT_ATTRIBUTES);
    // Direct I/O describes read and write buffers by MDLs, which ToyWrite and the MDL read modes
    // retrieve and map.
    WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoDirect);

    WDF_OBJECT_ATTRIBUTES deviceAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&deviceAttributes, TOY_DEVICE_CONTEXT);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &deviceAttributes, &device);
    // Here and after the later steps a plain return is enough: queues and locks made so far are
    // children of the device, and the framework deletes the device when this callback fails.
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDFKEY key;
    status = WdfDriverOpenParametersRegistryKey(Driver, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"MaximumTransferSize");
    // A missing or unreadable value does not fail the device by itself. The status is kept for the
    // test and turned into a failure below only if RequireRegistry is set.
    Toy.RegistryStatus = WdfRegistryQueryULong(key, &name, &Toy.MaximumTransferSize);
    if (!Toy.LeaveKeyOpen) {
        WdfRegistryClose(key);
    }
    // Tested after the key has been dealt with, so that refusing the device takes the same path
    // through the close as accepting it.
    if (Toy.RequireRegistry && !NT_SUCCESS(Toy.RegistryStatus)) {
        return Toy.RegistryStatus;
    }

    WDF_IO_QUEUE_CONFIG queueConfig;
    // The default queue receives the reads, writes and control requests. Parallel dispatch means
    // that ToyRead can run on several threads at once, and that a held request does not keep later
    // ones from being presented.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoRead = ToyRead;
    queueConfig.EvtIoWrite = ToyWrite;
    queueConfig.EvtIoDeviceControl = ToyDeviceControl;
    queueConfig.EvtIoStop = ToyStop;
    queueConfig.EvtIoResume = ToyResume;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_IO_QUEUE_CONFIG syncConfig;
    // Parallel dispatch and queue scope are combined on purpose: a request need not be completed
    // before the next is presented, yet the framework runs one callback of this queue at a time.
    // The plain counters in ToySyncRead depend on the second part.
    WDF_IO_QUEUE_CONFIG_INIT(&syncConfig, WdfIoQueueDispatchParallel);
    syncConfig.EvtIoRead = ToySyncRead;
    WDF_OBJECT_ATTRIBUTES syncAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&syncAttributes);
    syncAttributes.SynchronizationScope = WdfSynchronizationScopeQueue;
    status = WdfIoQueueCreate(device, &syncConfig, &syncAttributes, &Toy.SyncQueue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG limitedConfig;
    WDF_IO_QUEUE_CONFIG_INIT(&limitedConfig, WdfIoQueueDispatchParallel);
    // With a limit of 1, a request that ToyLimitedRead keeps holds back the next one until
    // somebody completes it.
    limitedConfig.Settings.Parallel.NumberOfPresentedRequests = 1;
    limitedConfig.EvtIoRead = ToyLimitedRead;
    status = WdfIoQueueCreate(device, &limitedConfig, WDF_NO_OBJECT_ATTRIBUTES, &Toy.LimitedQueue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateChainQueue(device, WdfExecutionLevelInheritFromParent, &Toy.ChainQueue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateChainQueue(device, WdfExecutionLevelPassive, &Toy.PassiveChainQueue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateNestQueue(device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_OBJECT_ATTRIBUTES lockAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
    // ToyFileCreate takes this lock, so it must last as long as files can be opened on the device.
    lockAttributes.ParentObject = device;
    status = WdfSpinLockCreate(&lockAttributes, &Toy.FileLock);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_TOY, NULL);
}

NTSTATUS ToyPrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated)
{
    UNREFERENCED_PARAMETER(ResourcesRaw);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    PAGED_CODE();
    Toy.PrepareCount++;
    TOY_DEVICE_CONTEXT* context = ToyGetDeviceContext(Device);
    // Hardware can be prepared more than once in a device's life, after a stop and restart for
    // example. Creating the target only when none is stored keeps it to one per device.
    if (context->Target == NULL) {
        context->Target = ToyCreateLoopTarget(Device);
    }
    // The read functions send through the global, so they use the target of the device that was
    // prepared last.
    Toy.Target = context->Target;
    // Zero, the value after ToyReset, leaves the device without idle settings; any other value is
    // the timeout in milliseconds.
    if (Toy.IdleTimeoutMs != 0) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleUsbSelectiveSuspend);
        idle.IdleTimeout = Toy.IdleTimeoutMs;
        NTSTATUS status = WdfDeviceAssignS0IdleSettings(Device, &idle);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // A test puts a failure here to have the start of the device fail after the target exists.
    return Toy.PrepareStatus;
}

NTSTATUS ToyD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    UNREFERENCED_PARAMETER(PreviousState);
    Toy.D0Entries++;
    // InD0Exit is TRUE only while ToyD0Exit is on its way, so this counts power-ups that began
    // before the power-down had returned.
    if (Toy.InD0Exit) {
        Toy.D0EntriesDuringD0Exit++;
    }
    if (Toy.StopIdleInD0Entry) {
        // TRUE asks to wait until the device is in D0, and this callback is part of getting there.
        // The answer is recorded rather than returned, so the power-up succeeds whatever it is.
        Toy.D0EntryStopIdleStatus = WdfDeviceStopIdle(Device, TRUE);
        // A stop that failed took no power reference, so a resume is due only after a success.
        if (NT_SUCCESS(Toy.D0EntryStopIdleStatus)) {
            WdfDeviceResumeIdle(Device);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ToyD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(TargetState);
    // The flag spans the hook, which lets test code run inside the power-down and lets ToyD0Entry
    // notice a power-up started from there.
    Toy.InD0Exit = TRUE;
    if (Toy.D0ExitHook != NULL) {
        Toy.D0ExitHook();
    }
    Toy.InD0Exit = FALSE;
    return STATUS_SUCCESS;
}

void ToyFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject)
{
    UNREFERENCED_PARAMETER(Device);
    PUNICODE_STRING name = WdfFileObjectGetFileName(FileObject);
    // Several threads may open files at once. The lock keeps the length and the characters of one
    // name together, and it is released before the request is completed.
    WdfSpinLockAcquire(Toy.FileLock);
    Toy.FileNameLength = name->Length;
    // Both sides are in bytes. A name longer than the array leaves its length alone on record,
    // with the earlier characters still in FileName, so a reader has to check the length first.
    if (name->Length > 0 && name->Length <= sizeof(Toy.FileName)) {
        RtlCopyMemory(Toy.FileName, name->Buffer, name->Length);
    }
    WdfSpinLockRelease(Toy.FileLock);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

static void LogFileEvent(CHAR Event)
{
    // The increment hands each caller a slot of its own without a lock. The first event gets n = 1
    // and index 0. In an array of 8, n = 7 fills index 6 and later events are only counted, so the
    // last element keeps the zero from ToyReset and ends the text.
    ULONG n = InterlockedIncrement((LONG volatile*)&Toy.FileLogLength);
    if (n <= RTL_NUMBER_OF(Toy.FileLog) - 1) {
        Toy.FileLog[n - 1] = Event;
    }
    __atomic_store_n(&Toy.FileCallbackIrql, KeGetCurrentIrql(), __ATOMIC_RELAXED);
}

void ToyFileCleanup(WDFFILEOBJECT FileObject)
{
    UNREFERENCED_PARAMETER(FileObject);
    // For one file the framework calls cleanup before close, so 'c' precedes 'x'; events of
    // several files may mix.
    LogFileEvent('c');
}

void ToyFileClose(WDFFILEOBJECT FileObject)
{
    UNREFERENCED_PARAMETER(FileObject);
    LogFileEvent('x');
}

// Completes the request on both paths, so a caller must not touch it afterwards. Length is also
// the smallest buffer accepted: a shorter one gives the failure status and no bytes.
static void FillOutput(WDFREQUEST Request, size_t Length)
{
    PVOID buffer;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, Length, &buffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    RtlFillMemory(buffer, Length, 0xAB);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Length);
}

/* What ToyRead does in each mode: one function per behaviour, good or bad, in
   the table below. */

static void ReadComplete(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    FillOutput(Request, Length);
}

// Passes the read itself to the target rather than a sub-request. With UnderSpinLock the send is
// made while a lock is held, that is at DISPATCH_LEVEL.
static void SendToTarget(WDFREQUEST Request, BOOLEAN UnderSpinLock)
{
    WDFSPINLOCK lock = NULL;
    if (UnderSpinLock) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Request;
        WdfSpinLockCreate(&attributes, &lock);
        WdfSpinLockAcquire(lock);
    }
    WdfRequestSetCompletionRoutine(Request, ToyCompletion, NULL);
    BOOLEAN sent = WdfRequestSend(Request, Toy.Target, WDF_NO_SEND_OPTIONS);
    if (lock != NULL) {
        WdfSpinLockRelease(lock);
    }
    // After a successful send the request belongs to the target and ToyCompletion completes it. A
    // refused one is still the driver's, so its status is recorded and it is completed here.
    if (!sent) {
        Toy.SendRefused = TRUE;
        Toy.RefusedStatus = WdfRequestGetStatus(Request);
        WdfRequestComplete(Request, Toy.RefusedStatus);
    }
}

static void ReadSend(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    SendToTarget(Request, FALSE);
}

static void ReadSendWhileSpinLock(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    SendToTarget(Request, TRUE);
}

static void ReadPendCancelable(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    // Stored before the request is marked: ToyCancel may run at once after that and clears Held.
    // In the other order the store could come last and leave Held naming a completed request.
    __atomic_store_n(&Toy.Held, Request, __ATOMIC_RELAXED);
    WdfRequestMarkCancelable(Request, ToyCancel);
}

static void ReadPendForUnmark(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    Toy.Held = Request;
    // ToyCancelOnly neither completes the request nor drops this reference. Both are left to
    // whoever takes the request from Toy.Held, and the handle stays valid until then.
    WdfObjectReference(Request);
    WdfRequestMarkCancelable(Request, ToyCancelOnly);
}

/* The queue each of the forwarding modes forwards to. */
static WDFQUEUE ForwardDestination(void)
{
    switch (Toy.ReadMode) {
    case ToyReadForwardLimited: return Toy.LimitedQueue;
    case ToyReadForwardChain: return Toy.ChainQueue;
    case ToyReadForwardPassiveChain: return Toy.PassiveChainQueue;
    case ToyReadForwardNest: return Toy.NestQueue;
    // Reached for plain ToyReadForward, the one remaining mode whose row calls ReadForward.
    default: return Toy.SyncQueue;
    }
}

static void ReadForward(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    NTSTATUS status = WdfRequestForwardToIoQueue(Request, ForwardDestination());
    // A successful forward hands the request to the other queue, whose callback may already be
    // running with it. Only a failed one leaves it here to be completed.
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
    }
}

static void ReadHold(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    // Left open and not cancelable. When the queue is purged, ToyStop recognises the request by
    // this handle and completes it.
    Toy.Held = Request;
}

static void ReadDoubleComplete(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfRequestComplete(Request, STATUS_SUCCESS);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

static void ReadCompleteCancelable(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfRequestMarkCancelable(Request, ToyCancel);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

static void ReadLeakMdl(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    PMDL mdl;
    NTSTATUS status = WdfRequestRetrieveOutputWdmMdl(Request, &mdl);
    if (NT_SUCCESS(status)) {
        PMDL leaked = IoAllocateMdl(MmGetMdlVirtualAddress(mdl), (ULONG)Length, FALSE, FALSE, NULL);
        UNREFERENCED_PARAMETER(leaked);
    }
    WdfRequestComplete(Request, status);
}

static void ReadHoldSpinLock(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Length);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfIoQueueGetDevice(Queue);
    WDFSPINLOCK lock;
    if (NT_SUCCESS(WdfSpinLockCreate(&attributes, &lock))) {
        WdfSpinLockAcquire(lock);
    }
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

static void ReadSyncAtDispatch(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Request;
    WDFSPINLOCK lock;
    if (NT_SUCCESS(WdfSpinLockCreate(&attributes, &lock))) {
        WdfSpinLockAcquire(lock);
        WdfIoTargetStop(Toy.Target, WdfIoTargetCancelSentIo);
        WdfSpinLockRelease(lock);
    }
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

static void ReadDeleteRequest(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfObjectDelete(Request);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

static void ReadMdlAfterCompletion(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    PMDL mdl;
    NTSTATUS status = WdfRequestRetrieveOutputWdmMdl(Request, &mdl);
    WdfRequestCompleteWithInformation(Request, status, 0);
    if (NT_SUCCESS(status)) {
        PVOID late = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
        UNREFERENCED_PARAMETER(late);
    }
}

/* ToyReadCancelRace and ToyReadCompleteClaimed: the race's two paths tell them apart. */
static void ReadCancelRace(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    StartCancelRace(Request);
}

static void ReadSendTwice(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfRequestSetCompletionRoutine(Request, ToyCompletion, NULL);
    if (!WdfRequestSend(Request, Toy.Target, WDF_NO_SEND_OPTIONS)) {
        WdfRequestComplete(Request, WdfRequestGetStatus(Request));
        return;
    }
    /* Refused: the first send's completion routine completes it. */
    Toy.SendRefused = !WdfRequestSend(Request, Toy.Target, WDF_NO_SEND_OPTIONS);
}

static void ReadLeakDriverRequest(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WDFREQUEST forgotten;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, Toy.Target, &forgotten);
    WdfRequestComplete(Request, status);
}

static void ReadUseAfterCompletion(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    // The reference keeps the object alive past its completion, so the retrieval below works on a
    // valid handle and its answer can be recorded.
    WdfObjectReference(Request);
    WdfRequestComplete(Request, STATUS_SUCCESS);
    PVOID buffer;
    Toy.EchoRetrieveStatus = WdfRequestRetrieveOutputBuffer(Request, 1, &buffer, NULL);
    WdfObjectDereference(Request);
}

static void ReadTouchAfterCompletion(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfRequestComplete(Request, STATUS_SUCCESS);
    WdfRequestSetInformation(Request, 1);
}

static void ReadWrongHandleType(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    Toy.SendRefused = WdfIoQueueGetDevice((WDFQUEUE)Request) == NULL;
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

static void ReadLeakPool(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    PVOID forgotten = ExAllocatePool2(POOL_FLAG_NON_PAGED, 24, TOY_POOL_TAG);
    WdfRequestComplete(Request, forgotten != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
}

static void ReadLeakReference(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Length);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfIoQueueGetDevice(Queue);
    WDFMEMORY memory;
    NTSTATUS status = WdfMemoryCreate(&attributes, NonPagedPoolNx, TOY_POOL_TAG, 16, &memory, NULL);
    if (NT_SUCCESS(status)) {
        WdfObjectReference(memory);
    }
    WdfRequestComplete(Request, status);
}

static void ReadLeakMappedMdl(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    PMDL mdl;
    NTSTATUS status = WdfRequestRetrieveOutputWdmMdl(Request, &mdl);
    if (NT_SUCCESS(status)) {
        PVOID va = MmGetMdlVirtualAddress(mdl);
        PMDL partial = IoAllocateMdl(va, (ULONG)Length, FALSE, FALSE, NULL);
        if (partial != NULL) {
            IoBuildPartialMdl(mdl, partial, va, (ULONG)Length);
            PVOID mapped = MmMapLockedPagesSpecifyCache(partial, KernelMode, MmCached, NULL, FALSE, NormalPagePriority);
            UNREFERENCED_PARAMETER(mapped);
        }
    }
    WdfRequestComplete(Request, status);
}

static void ReadMapUnbuiltMdl(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    PMDL mdl;
    NTSTATUS status = WdfRequestRetrieveOutputWdmMdl(Request, &mdl);
    if (NT_SUCCESS(status)) {
        PMDL unbuilt = IoAllocateMdl(MmGetMdlVirtualAddress(mdl), (ULONG)Length, FALSE, FALSE, NULL);
        if (unbuilt != NULL) {
            PVOID mapped = MmMapLockedPagesSpecifyCache(unbuilt, KernelMode, MmCached, NULL, FALSE, NormalPagePriority);
            if (mapped != NULL) {
                MmUnmapLockedPages(mapped, unbuilt);
            }
            IoFreeMdl(unbuilt);
        }
    }
    WdfRequestComplete(Request, status);
}

static void ReadSendSynchronously(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WDF_REQUEST_SEND_OPTIONS options;
    // A synchronous send returns once the target is done and runs no completion routine, so none
    // is set and this function completes the request itself.
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    Toy.SendRefused = !WdfRequestSend(Request, Toy.Target, &options);
    Toy.RefusedStatus = WdfRequestGetStatus(Request);
    // One line covers both outcomes: the request's status is the target's result after a finished
    // send, and the reason for the refusal if it was not sent.
    WdfRequestCompleteWithInformation(Request, WdfRequestGetStatus(Request), WdfRequestGetInformation(Request));
}

static void ReadDeleteFrameworkObject(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    WDFOBJECT victim = NULL;
    switch (Toy.DeleteWhich) {
    case ToyDeleteDevice: victim = device; break;
    case ToyDeleteDriver: victim = WdfDeviceGetDriver(device); break;
    case ToyDeleteFile: victim = WdfRequestGetFileObject(Request); break;
    case ToyDeleteDefaultQueue: victim = WdfDeviceGetDefaultQueue(device); break;
    case ToyDeleteOwnQueue:
        victim = Toy.LimitedQueue;
        // The global is cleared before the queue is deleted, so that a later ToyReadForwardLimited
        // cannot pick up the old handle.
        Toy.LimitedQueue = NULL;
        break;
    }
    WdfObjectDelete(victim);
    FillOutput(Request, Length);
}

static void ReadDoubleCompleteReferenced(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfObjectReference(Request);
    WdfRequestComplete(Request, STATUS_SUCCESS);
    WdfRequestComplete(Request, STATUS_SUCCESS);
    WdfObjectDereference(Request);
}

static void ReadCompleteWhileSent(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfRequestSetCompletionRoutine(Request, ToyCompletion, NULL);
    if (!WdfRequestSend(Request, Toy.Target, WDF_NO_SEND_OPTIONS)) {
        WdfRequestComplete(Request, WdfRequestGetStatus(Request));
        return;
    }
    WdfRequestComplete(Request, STATUS_SUCCESS); /* refused: the completion routine completes it */
}

static void ReadCompleteDriverRequest(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WDFREQUEST own;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, Toy.Target, &own);
    if (NT_SUCCESS(status)) {
        WdfRequestComplete(own, STATUS_SUCCESS);
        WdfObjectDelete(own);
    }
    WdfRequestComplete(Request, status);
}

static void ReadSendCompleted(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    // Keeps the handle valid after the completion, so that the send below reaches the framework
    // with a live object and its answer can be recorded.
    WdfObjectReference(Request);
    WdfRequestComplete(Request, STATUS_SUCCESS);
    Toy.SendRefused = !WdfRequestSend(Request, Toy.Target, WDF_NO_SEND_OPTIONS);
    WdfObjectDereference(Request);
}

static void ReadSendCancelable(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfRequestMarkCancelable(Request, ToyCancel);
    WdfRequestSetCompletionRoutine(Request, ToyCompletion, NULL);
    if (!WdfRequestSend(Request, Toy.Target, WDF_NO_SEND_OPTIONS)) {
        // The request was marked before the send, so a refusal does not yet make it this
        // function's to complete. STATUS_CANCELLED means ToyCancel has it and will complete it.
        if (WdfRequestUnmarkCancelable(Request) != STATUS_CANCELLED) {
            WdfRequestComplete(Request, WdfRequestGetStatus(Request));
        }
        return;
    }
    WdfRequestUnmarkCancelable(Request);
}

static void ReadUnmarkNeverMarked(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfRequestUnmarkCancelable(Request);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

static void ReadAcknowledgeNoStop(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfRequestStopAcknowledge(Request, FALSE);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

static void ReadAssertFails(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    // Holds for a read of zero bytes and fails for any longer one.
    ASSERT(Length == 0);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

typedef struct _TOY_READ_BEHAVIOUR {
    TOY_READ_MODE Mode;
    // The EVT name is a function type, so the pointer is written out.
    EVT_WDF_IO_QUEUE_IO_READ* Read;
} TOY_READ_BEHAVIOUR;

/* In the order of TOY_READ_MODE, so that a mode is its row's index (checked below). */
static constexpr TOY_READ_BEHAVIOUR ToyReads[] = {
    {ToyReadComplete, ReadComplete},
    {ToyReadSend, ReadSend},
    {ToyReadPendCancelable, ReadPendCancelable},
    {ToyReadPendForUnmark, ReadPendForUnmark},
    {ToyReadForward, ReadForward},
    {ToyReadHold, ReadHold},
    {ToyReadDoubleComplete, ReadDoubleComplete},
    {ToyReadCompleteCancelable, ReadCompleteCancelable},
    {ToyReadLeakMdl, ReadLeakMdl},
    {ToyReadHoldSpinLock, ReadHoldSpinLock},
    {ToyReadSyncAtDispatch, ReadSyncAtDispatch},
    {ToyReadDeleteRequest, ReadDeleteRequest},
    {ToyReadSendWhileSpinLock, ReadSendWhileSpinLock},
    {ToyReadMdlAfterCompletion, ReadMdlAfterCompletion},
    {ToyReadCancelRace, ReadCancelRace},
    {ToyReadForwardLimited, ReadForward},
    {ToyReadSendTwice, ReadSendTwice},
    {ToyReadLeakDriverRequest, ReadLeakDriverRequest},
    {ToyReadUseAfterCompletion, ReadUseAfterCompletion},
    {ToyReadTouchAfterCompletion, ReadTouchAfterCompletion},
    {ToyReadWrongHandleType, ReadWrongHandleType},
    {ToyReadLeakPool, ReadLeakPool},
    {ToyReadLeakReference, ReadLeakReference},
    {ToyReadLeakMappedMdl, ReadLeakMappedMdl},
    {ToyReadMapUnbuiltMdl, ReadMapUnbuiltMdl},
    {ToyReadSendSynchronously, ReadSendSynchronously},
    {ToyReadForwardChain, ReadForward},
    {ToyReadForwardPassiveChain, ReadForward},
    {ToyReadForwardNest, ReadForward},
    {ToyReadDeleteFrameworkObject, ReadDeleteFrameworkObject},
    {ToyReadDoubleCompleteReferenced, ReadDoubleCompleteReferenced},
    {ToyReadCompleteWhileSent, ReadCompleteWhileSent},
    {ToyReadCompleteDriverRequest, ReadCompleteDriverRequest},
    {ToyReadSendCompleted, ReadSendCompleted},
    {ToyReadSendCancelable, ReadSendCancelable},
    {ToyReadUnmarkNeverMarked, ReadUnmarkNeverMarked},
    {ToyReadAcknowledgeNoStop, ReadAcknowledgeNoStop},
    {ToyReadAssertFails, ReadAssertFails},
    {ToyReadCompleteClaimed, ReadCancelRace},
};

// Evaluated at compile time. A row out of place would otherwise make ToyRead, which indexes by
// mode and does not look at Mode, run another mode's function.
static constexpr bool EveryModeInItsRow()
{
    for (size_t i = 0; i < RTL_NUMBER_OF(ToyReads); ++i) {
        if (ToyReads[i].Mode != (TOY_READ_MODE)i) {
            return false;
        }
    }
    // The loop alone would accept a table that stops early. This relies on ToyReadCompleteClaimed
    // being the last mode: one added after it must be named here instead.
    return RTL_NUMBER_OF(ToyReads) == ToyReadCompleteClaimed + 1;
}
static_assert(EveryModeInItsRow(), "ToyReads lists every TOY_READ_MODE, in order");

void ToyRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    // Interlocked because the default queue presents reads in parallel; the IRQL store below is
    // atomic for the same reason.
    InterlockedIncrement((LONG volatile*)&Toy.ReadCallbacks);
    __atomic_store_n(&Toy.ReadIrql, KeGetCurrentIrql(), __ATOMIC_RELAXED);
    ToyGetRequestContext(Request)->Touched = 1;
    size_t mode = (size_t)Toy.ReadMode;
    // A mode beyond the table calls nothing and leaves the request uncompleted.
    if (mode < RTL_NUMBER_OF(ToyReads)) {
        ToyReads[mode].Read(Queue, Request, Length);
    }
}

void ToyLimitedRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    // Requests past the end of the array are still counted but not kept. None is completed here:
    // the test takes them from LimitedHeld, and the queue's limit holds the next one back until it
    // does.
    if (Toy.LimitedPresented < RTL_NUMBER_OF(Toy.LimitedHeld)) {
        Toy.LimitedHeld[Toy.LimitedPresented] = Request;
    }
    Toy.LimitedPresented++;
}

/* Pageable in a real driver: it relies on PASSIVE_LEVEL. */
void ToyChainRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    InterlockedIncrement((LONG volatile*)&Toy.ChainPresented);
    // Counted before PAGED_CODE, so that a call at too high an IRQL is on record whatever that
    // macro does about it.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        InterlockedIncrement((LONG volatile*)&Toy.ChainAbovePassive);
    }
    PAGED_CODE();
    WdfRequestSetCompletionRoutine(Request, ToyChainCompletion, NULL);
    // A refused request has to be completed at once, both for its caller and because an open one
    // would block the queue's single slot.
    if (!WdfRequestSend(Request, Toy.Target, WDF_NO_SEND_OPTIONS)) {
        WdfRequestComplete(Request, WdfRequestGetStatus(Request));
    }
}

void ToyChainCompletion(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                        WDFCONTEXT Context)
{
    UNREFERENCED_PARAMETER(Target);
    UNREFERENCED_PARAMETER(Context);
    // This completion frees the slot, so the framework may present the next request from within
    // this call, at the completion's IRQL, unless the queue's execution level prevents it.
    WdfRequestCompleteWithInformation(Request, Params->IoStatus.Status, Params->IoStatus.Information);
}

/* Holds the first request; completes every later one at once, holding the
   driver's own spin lock, which is correct as long as the framework never
   calls this callback from inside itself. */
void ToyNestRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    // Counts callbacks under way, so 2 would mean that one began inside or beside another. It is
    // recorded before the lock is taken because a nested call on the same thread would spin there
    // for good.
    LONG depth = InterlockedIncrement(&Toy.NestDepth);
    if (depth > Toy.NestMostDepth) {
        Toy.NestMostDepth = depth;
    }
    WdfSpinLockAcquire(Toy.NestLock);
    // The old value is tested, so the first request after ToyReset sees 0 and is kept.
    // TOY_IOCTL_COMPLETE_NEST_HELD completes it later, which lets the sequential queue present the
    // next.
    if (Toy.NestPresented++ == 0) {
        Toy.NestHeld = Request;
    } else {
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Length);
    }
    WdfSpinLockRelease(Toy.NestLock);
    InterlockedDecrement(&Toy.NestDepth);
}

/* Relies on the queue's synchronization: nothing here is locked. */
void ToySyncRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    // The depth is atomic although the rest is not, so that the measurement holds even if
    // callbacks do overlap.
    LONG depth = InterlockedIncrement(&Toy.SyncDepth);
    LONG most = __atomic_load_n(&Toy.SyncMostDepth, __ATOMIC_RELAXED);
    // Raises the maximum without a lock. A failed exchange reloads most: with depth 2 and most 1
    // it stores 2, but if another thread has stored 3 meanwhile, 2 > 3 ends the loop.
    while (depth > most &&
           !__atomic_compare_exchange_n(&Toy.SyncMostDepth, &most, depth, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    Toy.ForwardedIrql = KeGetCurrentIrql();
    Toy.SyncPresented++;
    /* Long enough for another thread to arrive while it runs. */
    for (ULONG i = 0; i < 20000; i++) {
        *(volatile ULONG*)&Toy.SyncWork += 1;
    }
    // Leaves the count before completing, so that a callback started by the completion does not
    // look like an overlap.
    InterlockedDecrement(&Toy.SyncDepth);
    FillOutput(Request, Length);
}

// Reads the first byte of each half of the written data through one partial MDL that is built
// twice, and records how its mapping relates to that of the source.
void ToyWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    Toy.WriteCallbacks++;
    PMDL source;
    NTSTATUS status = WdfRequestRetrieveInputWdmMdl(Request, &source);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    PUCHAR start = (PUCHAR)MmGetMdlVirtualAddress(source);
    // Rounds down, and the second half takes the rest: 5 bytes give 2 at offset 0 and 3 at offset
    // 2.
    ULONG half = (ULONG)(Length / 2);
    PUCHAR sourceMapping = NULL;
    if (Toy.WriteMode == ToyWritePartialOfMapped) {
        // Mapping the source before the partial MDL is built lets the partial take its address
        // from that mapping instead of getting one of its own.
        sourceMapping = (PUCHAR)MmGetSystemAddressForMdlSafe(source, NormalPagePriority);
        if (sourceMapping == NULL) {
            WdfRequestComplete(Request, STATUS_INSUFFICIENT_RESOURCES);
            return;
        }
    }
    // Allocated for the whole length, so that the same MDL has room for the pages of either half.
    PMDL partial = IoAllocateMdl(start, (ULONG)Length, FALSE, FALSE, NULL);
    if (partial == NULL) {
        WdfRequestComplete(Request, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    IoBuildPartialMdl(source, partial, start, half);
    PUCHAR mapped = (PUCHAR)MmGetSystemAddressForMdlSafe(partial, NormalPagePriority);
    // Noted now, because preparing the MDL for reuse and building it again change its flags.
    Toy.PartialMappedFlag = (partial->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) != 0;
    Toy.FirstHalfByte = mapped ? mapped[0] : 0;
    Toy.PartialSharesMapping =
        sourceMapping != NULL && mapped == sourceMapping && (partial->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0;
    if (Toy.WriteMode == ToyWritePartialMdls) {
        // The first half has a mapping of its own in this mode. It has to be released before the
        // MDL describes the second half, or the old mapping would be lost or taken for the new
        // one.
        MmPrepareMdlForReuse(partial);
    }
    IoBuildPartialMdl(source, partial, start + half, (ULONG)Length - half);
    mapped = (PUCHAR)MmGetSystemAddressForMdlSafe(partial, NormalPagePriority);
    Toy.SecondHalfByte = mapped ? mapped[0] : 0;
    // Sharing has to hold for both halves: the second must lie exactly half bytes into the
    // source's mapping.
    if (sourceMapping != NULL && mapped != sourceMapping + half) {
        Toy.PartialSharesMapping = FALSE;
    }
    IoFreeMdl(partial);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Length);
}

void ToyDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                      ULONG IoControlCode)
{
    UNREFERENCED_PARAMETER(OutputBufferLength);
    switch (IoControlCode) {
    case TOY_IOCTL_ECHO: {
        PUCHAR in;
        PUCHAR out;
        size_t inLength;
        size_t outLength;
        NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, Toy.InMinimum, (PVOID*)&in, &inLength);
        if (NT_SUCCESS(status)) {
            // Asked for only once the input is there, so the status kept below is that of the
            // first retrieval to fail. On that path neither pointer is used.
            status = WdfRequestRetrieveOutputBuffer(Request, Toy.OutMinimum, (PVOID*)&out, &outLength);
        }
        Toy.EchoRetrieveStatus = status;
        if (!NT_SUCCESS(status)) {
            WdfRequestCompleteWithInformation(Request, status, 0);
            return;
        }
        // A buffered control request has one system buffer for input and output, so the pointers
        // are then equal. The loop works in place because each byte is read before it is
        // overwritten.
        Toy.SharedBuffer = in == out;
        size_t n = inLength < outLength ? inLength : outLength;
        for (size_t i = 0; i < n; i++) {
            out[i] = (UCHAR)(in[i] ^ 0xFF);
        }
        ULONG_PTR information = Toy.EchoInformation == (ULONG_PTR)-1 ? InputBufferLength : Toy.EchoInformation;
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, information);
        return;
    }
    case TOY_IOCTL_WORK_ITEM: {
        WDF_WORKITEM_CONFIG config;
        WDF_WORKITEM_CONFIG_INIT(&config, ToyWorkItem);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TOY_WORK_CONTEXT);
        // The device is the parent because the work item may run after this request has been
        // completed and is gone.
        attributes.ParentObject = WdfIoQueueGetDevice(Queue);
        WDFWORKITEM item;
        NTSTATUS status = WdfWorkItemCreate(&config, &attributes, &item);
        if (NT_SUCCESS(status)) {
            // Filled before the item is queued, since a worker may start it at once.
            ToyGetWorkContext(item)->Device = WdfIoQueueGetDevice(Queue);
            WdfWorkItemEnqueue(item);
        }
        WdfRequestComplete(Request, status);
        return;
    }
    case TOY_IOCTL_COMPLETE_NEST_HELD: {
        // Taken out of the global before it is completed, so a second call finds NULL and reports
        // STATUS_NOT_FOUND.
        WDFREQUEST held = Toy.NestHeld;
        Toy.NestHeld = NULL;
        if (held != NULL) {
            WdfRequestComplete(held, STATUS_SUCCESS);
        }
        WdfRequestComplete(Request, held != NULL ? STATUS_SUCCESS : STATUS_NOT_FOUND);
        return;
    }
    case TOY_IOCTL_STOP_IDLE_WAIT: {
        WDFDEVICE device = WdfIoQueueGetDevice(Queue);
        // TRUE makes the call wait for the device to reach D0. The resume gives back the power
        // reference that a successful stop took.
        NTSTATUS status = WdfDeviceStopIdle(device, TRUE);
        if (NT_SUCCESS(status)) {
            WdfDeviceResumeIdle(device);
        }
        WdfRequestComplete(Request, status);
        return;
    }
    case TOY_IOCTL_INFORMATION: WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Toy.EchoInformation); return;
    case TOY_IOCTL_ECHO_MDLS: {
        PMDL inMdl;
        PMDL outMdl;
        NTSTATUS status = WdfRequestRetrieveInputWdmMdl(Request, &inMdl);
        if (NT_SUCCESS(status)) {
            status = WdfRequestRetrieveOutputWdmMdl(Request, &outMdl);
        }
        PUCHAR in = NULL;
        PUCHAR out = NULL;
        if (NT_SUCCESS(status)) {
            in = (PUCHAR)MmGetSystemAddressForMdlSafe(inMdl, NormalPagePriority);
            out = (PUCHAR)MmGetSystemAddressForMdlSafe(outMdl, NormalPagePriority);
            // Mapping can fail for lack of resources even though both MDLs were retrieved, so a
            // NULL address becomes a failure status before any byte is touched.
            status = in != NULL && out != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        }
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(Request, status);
            return;
        }
        Toy.SharedBuffer = in == out;
        // The lengths come from the MDLs themselves, and the smaller one bounds the loop: 8 bytes
        // in and 4 out convert and report 4.
        size_t n =
            MmGetMdlByteCount(inMdl) < MmGetMdlByteCount(outMdl) ? MmGetMdlByteCount(inMdl) : MmGetMdlByteCount(outMdl);
        for (size_t i = 0; i < n; i++) {
            out[i] = (UCHAR)(in[i] ^ 0xFF);
        }
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, n);
        return;
    }
    case TOY_IOCTL_POOL: {
        PVOID p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, TOY_POOL_TAG);
        if (p != NULL) {
            ExFreePoolWithTag(p, TOY_POOL_TAG);
        }
        WDFMEMORY memory;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // The request owns the memory object, so completing the request is enough to have it
        // deleted.
        attributes.ParentObject = Request;
        NTSTATUS status = WdfMemoryCreate(&attributes, NonPagedPoolNx, 0x6B6F6F42 /* 'Book' */, 32, &memory, NULL);
        WdfRequestComplete(Request, status);
        return;
    }
    default: WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST); return;
    }
}

void ToyStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    UNREFERENCED_PARAMETER(Queue);
    Toy.StopCount++;
    Toy.StopFlags = ActionFlags;
    if (ActionFlags & WdfRequestStopRequestCancelable) {
        /* Its cancel routine completes it when the framework cancels it. */
        return;
    }
    if (ActionFlags & WdfRequestStopActionSuspend) {
        // FALSE keeps the request with the driver instead of returning it to the queue. The
        // framework may power down meanwhile and calls ToyResume afterwards.
        WdfRequestStopAcknowledge(Request, FALSE);
    } else if (ActionFlags & WdfRequestStopActionPurge) {
        // A request that is out at the target is cancelled there, and ToyCompletion then completes
        // it. If nothing was cancelled, the request is completed here only when it is the one in
        // Held; any other has somebody else to complete it.
        if (!WdfRequestCancelSentRequest(Request) && Request == Toy.Held) {
            Toy.Held = NULL;
            WdfRequestComplete(Request, STATUS_CANCELLED);
        }
    }
}

void ToyResume(WDFQUEUE Queue, WDFREQUEST Request)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Request);
    // The request stayed with the driver through the suspend, so there is nothing to restart.
    Toy.ResumeCount++;
}

void ToyCompletion(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context)
{
    UNREFERENCED_PARAMETER(Target);
    UNREFERENCED_PARAMETER(Context);
    // The returned value is this call's own slot: the first gets 1 and writes index 0. Calls
    // beyond the log are counted but not listed.
    LONG n = InterlockedIncrement((LONG volatile*)&Toy.CompletionCalls);
    if (n <= (LONG)RTL_NUMBER_OF(Toy.CompletionLog)) {
        Toy.CompletionLog[n - 1] = Request;
    }
    __atomic_store_n(&Toy.CompletionIrql, KeGetCurrentIrql(), __ATOMIC_RELAXED);
    // Comes last because the driver may not use the request after completing it. The handles in
    // the log serve to compare the order, not to be used.
    WdfRequestCompleteWithInformation(Request, Params->IoStatus.Status, Params->IoStatus.Information);
}

void ToyCancel(WDFREQUEST Request)
{
    InterlockedIncrement((LONG volatile*)&Toy.CancelCalls);
    __atomic_store_n(&Toy.CancelIrql, KeGetCurrentIrql(), __ATOMIC_RELAXED);
    // A copy, because a failed exchange overwrites it with the value found. Held is cleared only
    // if it still names this request: a later read may have put its own handle there, and that one
    // must stay.
    WDFREQUEST expected = Request;
    __atomic_compare_exchange_n(&Toy.Held, &expected, (WDFREQUEST)NULL, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    WdfRequestComplete(Request, STATUS_CANCELLED);
}

void ToyCancelOnly(WDFREQUEST Request)
{
    UNREFERENCED_PARAMETER(Request);
    // The request stays uncompleted, which leaves the test free to unmark and complete it.
    InterlockedIncrement((LONG volatile*)&Toy.CancelCalls);
    __atomic_store_n(&Toy.CancelIrql, KeGetCurrentIrql(), __ATOMIC_RELAXED);
}

void ToyWorkItem(WDFWORKITEM WorkItem)
{
    Toy.WorkItemRuns++;
    Toy.WorkItemIrql = KeGetCurrentIrql();
    // The item deletes itself because its creator kept no handle to it; without this each work
    // item request would leave one object on the device until removal.
    WdfObjectDelete(WorkItem);
}
