// The probe driver: kernel code that writes down the framework's callbacks in order.
#include <initguid.h>

#include "probe_driver.h"

// Each callback records its name and one detail in the Probe log, which the tests read back as an
// ordered list. The driver's entry routine registers the device add, which checks the registry,
// sets the power and file callbacks and creates six queues. A read arrives on the default queue,
// which holds it or passes it on as Probe.ReadRoute says; device control requests on the same
// queue then make the driver finish, find, requeue or forward what it keeps. Probe is the single
// state shared with the tests, so they must reset it before the driver loads and set a route
// before they send a read.
DEFINE_GUID(GUID_DEVINTERFACE_PROBE, 0x3f4e2c10, 0x8a7b, 0x4c55, 0x90, 0x1d, 0x6e, 0x2a, 0x4b, 0x73, 0x15, 0xc8);

PROBE_STATE Probe;

#define PROBE_POOL_TAG 0x53425355
#define PROBE_REGISTRY_ROUNDS 64

extern "C" {
EVT_WDF_DRIVER_DEVICE_ADD ProbeDeviceAdd;
EVT_WDF_DEVICE_PREPARE_HARDWARE ProbePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE ProbeReleaseHardware;
EVT_WDF_DEVICE_D0_ENTRY ProbeD0Entry;
EVT_WDF_DEVICE_D0_EXIT ProbeD0Exit;
EVT_WDF_DEVICE_FILE_CREATE ProbeFileCreate;
EVT_WDF_FILE_CLEANUP ProbeFileCleanup;
EVT_WDF_FILE_CLOSE ProbeFileClose;
EVT_WDF_IO_QUEUE_IO_READ ProbeDefaultRead;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL ProbeDeviceControl;
EVT_WDF_IO_QUEUE_IO_STOP ProbeDefaultStop;
EVT_WDF_IO_QUEUE_IO_READ ProbePowerRead;
EVT_WDF_IO_QUEUE_IO_STOP ProbePowerStop;
EVT_WDF_IO_QUEUE_IO_RESUME ProbePowerResume;
EVT_WDF_IO_QUEUE_IO_READ ProbeSyncRead;
EVT_WDF_REQUEST_CANCEL ProbeSyncCancel;
EVT_WDF_IO_QUEUE_IO_READ ProbeLimitedRead;
EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE ProbeNoticeCanceled;
}

// Clears the log, the held requests, the queue handles and the add counter together. The next
// device added then counts as the first again and publishes its queues.
void ProbeReset(void)
{
    RtlZeroMemory(&Probe, sizeof(Probe));
}

void ProbeLog(const char* name, ULONG_PTR detail)
{
    // The increment reserves a slot for one caller, so callbacks on several threads do not write
    // the same entry: the first call raises the length from 0 to 1 and takes slot 0. The length
    // goes on counting past the end of the array, so a reader must clamp it to PROBE_LOG_SIZE.
    LONG slot = InterlockedIncrement(&Probe.LogLength) - 1;
    if (slot < PROBE_LOG_SIZE) {
        Probe.Log[slot].Name = name;
        Probe.Log[slot].Detail = detail;
    }
}

// Keeps the request pending in the first free slot, so a lone held read is in Held[0], where the
// tests look for it. With the table full the request is completed with an error, since nothing
// would be left to finish it later.
static VOID HoldRequest(WDFREQUEST Request)
{
    for (ULONG i = 0; i < PROBE_HELD_SIZE; i++) {
        if (Probe.Held[i] == NULL) {
            Probe.Held[i] = Request;
            return;
        }
    }
    WdfRequestComplete(Request, STATUS_INSUFFICIENT_RESOURCES);
}

// Call this before giving up a request by completing or requeueing it; a stale handle in Held
// would be completed a second time by CompleteHeld. A request that is not in the table changes
// nothing.
static VOID ForgetRequest(WDFREQUEST Request)
{
    for (ULONG i = 0; i < PROBE_HELD_SIZE; i++) {
        if (Probe.Held[i] == Request) {
            Probe.Held[i] = NULL;
        }
    }
}

static NTSTATUS CheckRegistry(WDFDRIVER Driver, PULONG Add)
{
    WDFKEY key;
    NTSTATUS status = WdfDriverOpenParametersRegistryKey(Driver, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    /* Each add writes its own values under its own name and reads them back, round after
       round, so that adds on several threads at once write and read the key together. */
    static const PCWSTR names[] = {L"ProbeAdd0", L"ProbeAdd1", L"ProbeAdd2", L"ProbeAdd3"};
    // InterlockedIncrement returns the new value, so the first add is 1 and each concurrent add
    // gets its own number. ProbeDeviceAdd uses that number to recognize the first device.
    ULONG add = (ULONG)InterlockedIncrement((LONG volatile*)&Probe.Adds);
    *Add = add;
    UNICODE_STRING name;
    // Adds 1 to 5 use the names at 1, 2, 3, 0 and 1. The fifth shares a name with the first, which
    // does no harm when the first add has finished before the others start, as in the threaded
    // test. Two adds running together under one name could overwrite each other's value and count
    // as a mismatch.
    RtlInitUnicodeString(&name, names[add % 4]);
    for (ULONG round = 0; round < PROBE_REGISTRY_ROUNDS && NT_SUCCESS(status); round++) {
        // The value tells both the add and the round: add 2 in round 5 writes 2005. Rounds stay
        // below 1000, so the ranges of two adds do not overlap.
        ULONG value = add * 1000 + round;
        ULONG back = 0;
        status = WdfRegistryAssignULong(key, &name, value);
        if (NT_SUCCESS(status)) {
            status = WdfRegistryQueryULong(key, &name, &back);
        }
        // A wrong value is counted and does not fail the add, so the device still starts and the
        // test judges the counter. A failed call, by contrast, ends the loop and becomes the
        // status of the add.
        if (NT_SUCCESS(status) && back != value) {
            InterlockedIncrement((LONG volatile*)&Probe.RegistryMismatches);
        }
    }
    WdfRegistryClose(key);
    return status;
}

// Sets the scope explicitly because the initialized attributes would otherwise inherit it from the
// parent object.
static NTSTATUS CreateQueue(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, WDF_SYNCHRONIZATION_SCOPE Scope,
                            WDFQUEUE* Queue)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.SynchronizationScope = Scope;
    return WdfIoQueueCreate(Device, Config, &attributes, Queue);
}

/* The queues of the first device are the ones the tests look at; a device added later
   (several at once, on other threads) keeps its own to itself. */
static NTSTATUS CreateQueues(WDFDEVICE Device, BOOLEAN First)
{
    WDFQUEUE power;
    WDFQUEUE sync;
    WDFQUEUE manual;
    WDFQUEUE limited;
    WDFQUEUE notice;
    WDF_IO_QUEUE_CONFIG config;
    // Parallel dispatch lets device control requests through while the driver still holds reads
    // from this same queue. A sequential queue would keep PROBE_IOCTL_COMPLETE_HELD waiting behind
    // the very read it is meant to finish.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    // The tests steer the driver through this queue while the device is in Dx, so it must go on
    // presenting requests without D0.
    config.PowerManaged = WdfFalse;
    config.EvtIoRead = ProbeDefaultRead;
    config.EvtIoDeviceControl = ProbeDeviceControl;
    config.EvtIoStop = ProbeDefaultStop;
    NTSTATUS status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // PowerManaged stays at its default here, which means managed for a driver that is not a
    // filter. The other queues switch it off, so this is the one that a power-down stops and D0
    // entry starts again.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
    config.EvtIoRead = ProbePowerRead;
    config.EvtIoStop = ProbePowerStop;
    config.EvtIoResume = ProbePowerResume;
    status = CreateQueue(Device, &config, WdfSynchronizationScopeNone, &power);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
    config.PowerManaged = WdfFalse;
    config.EvtIoRead = ProbeSyncRead;
    // With queue scope the framework serializes this queue's callbacks and the cancel routines of
    // its requests under one lock. ProbeSyncCancel relies on that to see a depth of 0.
    status = CreateQueue(Device, &config, WdfSynchronizationScopeQueue, &sync);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // A manual queue has no read callback: requests wait in it until the driver retrieves them.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.PowerManaged = WdfFalse;
    status = CreateQueue(Device, &config, WdfSynchronizationScopeNone, &manual);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
    // With one request presented at a time, the next becomes due as soon as the current one is
    // completed, which ProbeLimitedRead does inside its callback. A depth above 1 would therefore
    // show that the framework entered the callback again from within.
    config.Settings.Parallel.NumberOfPresentedRequests = 1;
    config.PowerManaged = WdfFalse;
    config.EvtIoRead = ProbeLimitedRead;
    status = CreateQueue(Device, &config, WdfSynchronizationScopeNone, &limited);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.PowerManaged = WdfFalse;
    config.EvtIoCanceledOnQueue = ProbeNoticeCanceled;
    status = CreateQueue(Device, &config, WdfSynchronizationScopeNone, &notice);
    // The handles are published together, once the last queue exists, so a failure part way leaves
    // those in Probe untouched.
    if (NT_SUCCESS(status) && First) {
        Probe.PowerQueue = power;
        Probe.SyncQueue = sync;
        Probe.ManualQueue = manual;
        Probe.LimitedQueue = limited;
        Probe.NoticeQueue = notice;
    }
    return status;
}

VOID ProbeNoticeCanceled(WDFQUEUE Queue, WDFREQUEST Request)
{
    UNREFERENCED_PARAMETER(Queue);
    ProbeLog("CanceledOnQueue", 0);
    // The information value 9 lets a test tell a completion made here from a cancellation the
    // framework completes by itself.
    WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 9);
}

NTSTATUS ProbeDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ProbeDeviceAdd);
    config.DriverPoolTag = PROBE_POOL_TAG;
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

NTSTATUS ProbeDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    PAGED_CODE();
    ULONG add = 0;
    NTSTATUS status = CheckRegistry(Driver, &add);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = ProbePrepareHardware;
    pnp.EvtDeviceReleaseHardware = ProbeReleaseHardware;
    pnp.EvtDeviceD0Entry = ProbeD0Entry;
    pnp.EvtDeviceD0Exit = ProbeD0Exit;
    // Both this and the file object configuration must be set before WdfDeviceCreate, which
    // consumes DeviceInit.
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);

    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, ProbeFileCreate, ProbeFileClose, ProbeFileCleanup);
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, WDF_NO_OBJECT_ATTRIBUTES);

    WDFDEVICE device;
    status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateQueues(device, add == 1);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_PROBE, NULL);
}

NTSTATUS ProbePrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated)
{
    UNREFERENCED_PARAMETER(ResourcesRaw);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    ProbeLog("PrepareHardware", 0);
    // A timeout of 0 leaves the device without idle settings, so it stays in D0 until a test
    // suspends or stops it.
    if (Probe.IdleTimeoutMs == 0) {
        return STATUS_SUCCESS;
    }
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
    idle.IdleTimeout = Probe.IdleTimeoutMs;
    return WdfDeviceAssignS0IdleSettings(Device, &idle);
}

NTSTATUS ProbeReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    ProbeLog("ReleaseHardware", 0);
    return STATUS_SUCCESS;
}

NTSTATUS ProbeD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    UNREFERENCED_PARAMETER(Device);
    ProbeLog("D0Entry", PreviousState);
    return STATUS_SUCCESS;
}

NTSTATUS ProbeD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    UNREFERENCED_PARAMETER(Device);
    ProbeLog("D0Exit", TargetState);
    return STATUS_SUCCESS;
}

VOID ProbeFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(FileObject);
    // Once a file create callback is registered, the driver must complete the create request
    // itself, or the open would stay pending.
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

/* Whatever of the file still waits in ManualQueue is the driver's to finish here:
   the framework flushes the queues only after this returns. */
VOID ProbeFileCleanup(WDFFILEOBJECT FileObject)
{
    UNREFERENCED_PARAMETER(FileObject);
    ULONG retrieved = 0;
    WDFREQUEST request;
    while (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(Probe.ManualQueue, &request))) {
        // The value 7 marks reads finished by the cleanup. With two reads waiting, the loop
        // completes both, fails on the empty queue and logs 2.
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 7);
        retrieved++;
    }
    ProbeLog("FileCleanup", retrieved);
}

VOID ProbeFileClose(WDFFILEOBJECT FileObject)
{
    UNREFERENCED_PARAMETER(FileObject);
    ProbeLog("FileClose", 0);
}

// A forward that succeeds hands the request over, and it must not be touched afterwards. If it
// fails, the driver still owns the request and has to complete it.
static VOID ForwardOrFail(WDFREQUEST Request, WDFQUEUE Queue)
{
    NTSTATUS status = WdfRequestForwardToIoQueue(Request, Queue);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
    }
}

VOID ProbeDefaultRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    ProbeLog("Read", Probe.ReadRoute);
    switch (Probe.ReadRoute) {
    case ProbeRouteHold: HoldRequest(Request); return;
    case ProbeRoutePower: ForwardOrFail(Request, Probe.PowerQueue); return;
    case ProbeRouteSync: ForwardOrFail(Request, Probe.SyncQueue); return;
    case ProbeRouteManual: ForwardOrFail(Request, Probe.ManualQueue); return;
    case ProbeRouteLimited: ForwardOrFail(Request, Probe.LimitedQueue); return;
    case ProbeRouteNotice: ForwardOrFail(Request, Probe.NoticeQueue); return;
    case ProbeRouteRequeue: {
        NTSTATUS status = WdfRequestRequeue(Request);
        // The cast sign-extends the status: on a 64-bit build 0xC0000010 is logged as
        // 0xFFFFFFFFC0000010. Readers cast the detail back to NTSTATUS before comparing.
        ProbeLog("Requeue", (ULONG_PTR)status);
        if (NT_SUCCESS(status)) {
            /* Back in the queue, and presented again: then it is held. */
            Probe.ReadRoute = ProbeRouteHold;
            return;
        }
        WdfRequestComplete(Request, status);
        return;
    }
    }
}

// Shows where a requeued request lands by retrieving twice. With reads A and B waiting, it takes
// A, puts it back and takes the next: A again logs 1, B would log 0. The detail of RetrieveFailed
// tells which retrieval failed, 0 for the first and 1 for the second.
static VOID RetrieveAndRequeue(VOID)
{
    WDFREQUEST first;
    WDFREQUEST second;
    if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(Probe.ManualQueue, &first))) {
        ProbeLog("RetrieveFailed", 0);
        return;
    }
    ProbeLog("Requeue", (ULONG_PTR)WdfRequestRequeue(first));
    if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(Probe.ManualQueue, &second))) {
        ProbeLog("RetrieveFailed", 1);
        return;
    }
    // After the requeue, first serves as a value to compare and is not used as a request any more.
    ProbeLog("RetrievedAgain", second == first);
    WdfRequestCompleteWithInformation(second, STATUS_SUCCESS, 1);
}

static VOID FindOwn(WDFFILEOBJECT FileObject)
{
    WDF_REQUEST_PARAMETERS parameters;
    WDFREQUEST found;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    // A NULL Probe.Found starts the search at the head of the queue; otherwise it goes on behind
    // the request found last. The file object limits it to requests of the handle that sent the
    // control request. The request found comes back with a reference but stays in the queue.
    NTSTATUS status = WdfIoQueueFindRequest(Probe.ManualQueue, Probe.Found, FileObject, &parameters, &found);
    // The old reference is dropped after the search, which still needs the handle as its starting
    // point. Clearing Found even when the search fails makes the next one start from the head
    // again.
    if (Probe.Found != NULL) {
        WdfObjectDereference(Probe.Found);
        Probe.Found = NULL;
    }
    if (!NT_SUCCESS(status)) {
        ProbeLog("FindFailed", (ULONG_PTR)status);
        return;
    }
    Probe.Found = found;
    ProbeLog("Found", parameters.Parameters.Read.Length);
}

// Needs an earlier FindOwn that succeeded, since it uses and dereferences Probe.Found. The
// retrieval fails if the request has been cancelled since; the reference from the search is
// dropped in either case.
static VOID TakeFound(VOID)
{
    WDFREQUEST request;
    WDF_REQUEST_PARAMETERS parameters;
    NTSTATUS status = WdfIoQueueRetrieveFoundRequest(Probe.ManualQueue, Probe.Found, &request);
    ProbeLog("TakeFound", (ULONG_PTR)status);
    WdfObjectDereference(Probe.Found);
    Probe.Found = NULL;
    if (NT_SUCCESS(status)) {
        WDF_REQUEST_PARAMETERS_INIT(&parameters);
        WdfRequestGetParameters(request, &parameters);
        // Returning the read's own length lets a test recognize which request was taken, for
        // example 24 for a read of 24 bytes.
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, parameters.Parameters.Read.Length);
    }
}

static VOID ForwardHeld(VOID)
{
    for (ULONG i = 0; i < PROBE_HELD_SIZE; i++) {
        WDFREQUEST request = Probe.Held[i];
        if (request != NULL) {
            // The slot is emptied first because forwarding a request that is already cancelled can
            // run ProbeNoticeCanceled, which completes it before the forward returns.
            Probe.Held[i] = NULL;
            ForwardOrFail(request, Probe.NoticeQueue);
        }
    }
}

static VOID CompleteHeld(VOID)
{
    for (ULONG i = 0; i < PROBE_HELD_SIZE; i++) {
        WDFREQUEST request = Probe.Held[i];
        if (request != NULL) {
            Probe.Held[i] = NULL;
            WdfRequestComplete(request, STATUS_SUCCESS);
        }
    }
}

VOID ProbeDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                        ULONG IoControlCode)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    // The control request succeeds whatever its helper met; results such as a failed search are
    // found in the log. An unknown code is completed in its own branch, which returns so that the
    // request is not completed twice.
    switch (IoControlCode) {
    case PROBE_IOCTL_START_POWER_QUEUE: WdfIoQueueStart(Probe.PowerQueue); break;
    case PROBE_IOCTL_RETRIEVE_REQUEUE: RetrieveAndRequeue(); break;
    case PROBE_IOCTL_COMPLETE_HELD: CompleteHeld(); break;
    // Without a completion callback this does not wait. The stopped queue still accepts forwarded
    // reads and keeps them until it is started.
    case PROBE_IOCTL_STOP_LIMITED: WdfIoQueueStop(Probe.LimitedQueue, NULL, NULL); break;
    case PROBE_IOCTL_START_LIMITED: WdfIoQueueStart(Probe.LimitedQueue); break;
    case PROBE_IOCTL_FIND_OWN: FindOwn(WdfRequestGetFileObject(Request)); break;
    case PROBE_IOCTL_TAKE_FOUND: TakeFound(); break;
    case PROBE_IOCTL_FORWARD_HELD: ForwardHeld(); break;
    default: WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST); return;
    }
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID ProbeDefaultStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    UNREFERENCED_PARAMETER(Queue);
    ProbeLog("DefaultIoStop", ActionFlags);
    // A purge means the queue is going away, so the request must be finished. For a suspend, the
    // acknowledgement with FALSE below keeps the request with the driver.
    if (ActionFlags & WdfRequestStopActionPurge) {
        ForgetRequest(Request);
        WdfRequestComplete(Request, STATUS_CANCELLED);
        return;
    }
    WdfRequestStopAcknowledge(Request, FALSE);
}

VOID ProbePowerRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    ProbeLog("PowerRead", 0);
    HoldRequest(Request);
}

VOID ProbePowerStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    UNREFERENCED_PARAMETER(Queue);
    ProbeLog("IoStop", ActionFlags);
    if (Probe.StopAction == ProbeStopComplete || (ActionFlags & WdfRequestStopActionPurge)) {
        ForgetRequest(Request);
        WdfRequestComplete(Request, STATUS_CANCELLED);
        return;
    }
    if (Probe.StopAction == ProbeStopRequeue) {
        // Forgotten before the requeue because the request comes back through ProbePowerRead,
        // which holds it anew.
        ForgetRequest(Request);
        WdfRequestStopAcknowledge(Request, TRUE);
        // For a request still marked cancelable the acknowledgement above is refused, which a test
        // expects; it is then unmarked and acknowledged again, this time going back to the queue.
        // Without the flag the first acknowledgement has already given the request away, and the
        // flag test keeps the code from touching it. If unmarking fails, the request is left to
        // its cancel routine.
        if ((ActionFlags & WdfRequestStopRequestCancelable) && NT_SUCCESS(WdfRequestUnmarkCancelable(Request))) {
            WdfRequestStopAcknowledge(Request, TRUE);
        }
        return;
    }
    // The driver keeps the request across the power-down and gets ProbePowerResume for it after D0
    // entry. Without the acknowledgement the power-down would wait for the request.
    WdfRequestStopAcknowledge(Request, FALSE);
}

VOID ProbePowerResume(WDFQUEUE Queue, WDFREQUEST Request)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Request);
    ProbeLog("IoResume", 0);
}

VOID ProbeSyncRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    InterlockedIncrement(&Probe.SyncDepth);
    ProbeLog("SyncRead", 0);
    if (Probe.SyncReadAllocates) {
        WDFMEMORY memory;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Request;
        // The allocation gives the tests a point inside the callback: their observer on
        // WdfMemoryCreate lets virtual time pass, so a cancel can arrive before the request is
        // marked. The memory itself is not used, and a failed allocation changes nothing.
        if (NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPoolNx, PROBE_POOL_TAG, 8, &memory, NULL))) {
            WdfObjectDelete(memory);
        }
    }
    if (Probe.SyncMarksEx) {
        NTSTATUS status = WdfRequestMarkCancelableEx(Request, ProbeSyncCancel);
        ProbeLog("MarkCancelableEx", (ULONG_PTR)status);
        // On failure the cancel routine will not be called, so the request is still the driver's
        // to complete.
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(Request, status);
        }
    } else {
        // This form returns no status: for a request already cancelled the framework arranges the
        // call to ProbeSyncCancel itself. The request must not be touched after this line, as the
        // cancel routine may complete it.
        WdfRequestMarkCancelable(Request, ProbeSyncCancel);
    }
    ProbeLog("SyncReadReturns", 0);
    InterlockedDecrement(&Probe.SyncDepth);
}

/* The detail is how many of SyncQueue's callbacks run at that moment: 0 under its scope. */
VOID ProbeSyncCancel(WDFREQUEST Request)
{
    ProbeLog("SyncCancel", (ULONG_PTR)Probe.SyncDepth);
    WdfRequestComplete(Request, STATUS_CANCELLED);
}

VOID ProbeLimitedRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    LONG depth = InterlockedIncrement(&Probe.LimitedDepth);
    if (depth > Probe.LimitedMostDepth) {
        Probe.LimitedMostDepth = depth;
    }
    ProbeLog("LimitedRead", (ULONG_PTR)depth);
    // Completing before the decrement is what makes the check work: if the next read were
    // presented from inside this call, it would count a depth of 2 and raise LimitedMostDepth.
    WdfRequestComplete(Request, STATUS_SUCCESS);
    InterlockedDecrement(&Probe.LimitedDepth);
}
