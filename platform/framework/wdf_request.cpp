// Request methods: buffers, completion, cancellation, sending, forwarding.
#include <wdf.h>

#include <cstring>

#include "framework/create.h"
#include "framework/device.h"
#include "framework/entry.h"
#include "framework/iotarget.h"
#include "framework/memory.h"
#include "framework/queue.h"
#include "framework/request.h"

using namespace fw;

namespace {

// A request the driver holds and may still use; reports use after completion.
std::shared_ptr<Request> held(WDFREQUEST handle, const char* call)
{
    auto r = requestOf(handle, call);
    bool completed = false;
    if (r) {
        std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
        completed = r->completed;
    }
    if (r && completed && r->origin() == Request::Origin::Framework) {
        r->kernel().report(checks::rule::UsedAfterCompletion, r->describe(), call,
                           "the request was used after it was completed");
        return nullptr;
    }
    return r;
}

NTSTATUS minimumCheck(size_t have, size_t minimum)
{
    if (have == 0 || have < minimum) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// The system-space address of a direct-I/O buffer: maps the request's MDL.
void* systemAddress(Request& r, const char* call)
{
    PMDL mdl = r.requestMdl(call);
    return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
}

// The length of the request's input or output buffer; false when a request
// of its type has none in that direction.
bool bufferLength(const Request& r, bool output, size_t& have)
{
    if (r.isDeviceControl()) {
        have = output ? r.outputLength : r.inputLength;
        return true;
    }
    if (r.type == (output ? WdfRequestTypeRead : WdfRequestTypeWrite)) {
        have = r.length;
        return true;
    }
    return false;
}

NTSTATUS retrieveBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer, size_t* length, bool output,
                        const char* call)
{
    *buffer = nullptr;
    if (length) {
        *length = 0;
    }
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    auto r = held(request, call);
    size_t have = 0;
    if (!r || !bufferLength(*r, output, have)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS status = minimumCheck(have, minimum);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A control code's input, and a buffered one's output, are the system
    // buffer; the rest reaches the driver as an MDL under direct I/O.
    bool inSystemBuffer =
        r->isDeviceControl() && (!output || METHOD_FROM_CTL_CODE(r->ioControlCode) == METHOD_BUFFERED);
    void* address = r->directIo && !inSystemBuffer ? systemAddress(*r, call) : r->systemBuffer.data();
    if (!address) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *buffer = address;
    if (length) {
        *length = have;
    }
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumRequiredLength, PVOID* buffer,
                                                  size_t* length)
{
    return retrieveBuffer(request, minimumRequiredLength, buffer, length, false, __func__);
}

extern "C" NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumRequiredSize, PVOID* buffer,
                                                   size_t* length)
{
    return retrieveBuffer(request, minimumRequiredSize, buffer, length, true, __func__);
}

namespace {
NTSTATUS retrieveMdl(WDFREQUEST request, PMDL* mdl, bool output, const char* call)
{
    *mdl = nullptr;
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    auto r = held(request, call);
    size_t have = 0;
    if (!r || !bufferLength(*r, output, have)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (have == 0) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (r->kernel().shouldFail(checks::FaultCategory::Allocation, call, CALL_SITE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *mdl = r->requestMdl(call, !output);
    return STATUS_SUCCESS;
}

NTSTATUS retrieveMemory(WDFREQUEST request, WDFMEMORY* memory, bool output, const char* call)
{
    *memory = nullptr;
    PVOID buffer = nullptr;
    size_t length = 0;
    NTSTATUS status = output ? WdfRequestRetrieveOutputBuffer(request, 1, &buffer, &length)
                             : WdfRequestRetrieveInputBuffer(request, 1, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto r = held(request, call);
    if (!r) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto m = r->kernel().objects().create<Memory>(r, r->kernel(), buffer, length);
    *memory = static_cast<WDFMEMORY>(m->handle());
    return STATUS_SUCCESS;
}
}  // namespace

extern "C" NTSTATUS WdfRequestRetrieveInputWdmMdl(WDFREQUEST request, PMDL* mdl)
{
    return retrieveMdl(request, mdl, false, __func__);
}

extern "C" NTSTATUS WdfRequestRetrieveOutputWdmMdl(WDFREQUEST request, PMDL* mdl)
{
    return retrieveMdl(request, mdl, true, __func__);
}

extern "C" NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST request, WDFMEMORY* memory)
{
    return retrieveMemory(request, memory, false, __func__);
}

extern "C" NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST request, WDFMEMORY* memory)
{
    return retrieveMemory(request, memory, true, __func__);
}

extern "C" WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request)
{
    auto r = held(request, __func__);
    return r && r->file ? static_cast<WDFFILEOBJECT>(r->file->handle()) : nullptr;
}

extern "C" WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request)
{
    auto r = held(request, __func__);
    auto q = r ? r->queue.lock() : nullptr;
    return q ? q->queueHandle() : nullptr;
}

extern "C" KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST request)
{
    auto r = held(request, __func__);
    return r && r->origin() == Request::Origin::Framework ? UserMode : KernelMode;
}

extern "C" void WdfRequestGetParameters(WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters)
{
    auto r = held(request, __func__);
    if (!r || !parameters) {
        return;
    }
    USHORT size = parameters->Size;
    std::memset(parameters, 0, sizeof(*parameters));
    parameters->Size = size;
    parameters->Type = r->type;
    switch (r->type) {
    case WdfRequestTypeRead: parameters->Parameters.Read.Length = r->length; break;
    case WdfRequestTypeWrite: parameters->Parameters.Write.Length = r->length; break;
    case WdfRequestTypeDeviceControl:
    case WdfRequestTypeDeviceControlInternal:
        parameters->Parameters.DeviceIoControl.OutputBufferLength = r->outputLength;
        parameters->Parameters.DeviceIoControl.InputBufferLength = r->inputLength;
        parameters->Parameters.DeviceIoControl.IoControlCode = r->ioControlCode;
        break;
    default: break;
    }
}

// ---- completion ----

namespace {
// The request to complete. A request completed before is usually gone by the
// second completion: that is still a double completion, not just a stale handle.
std::shared_ptr<Request> toComplete(WDFREQUEST handle, const char* call)
{
    Kernel& k = Kernel::require(call);
    if (auto r = k.objects().peek<Request>(handle)) {
        return r;
    }
    if (k.objects().wasCompletedRequest(handle)) {
        k.report(checks::rule::DoubleCompletion, k.objects().whatWas(handle), call,
                 "the request was already completed (and freed)");
        return nullptr;
    }
    return requestOf(handle, call);
}
}  // namespace

extern "C" void WdfRequestComplete(WDFREQUEST request, NTSTATUS status)
{
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    if (auto r = toComplete(request, __func__)) {
        r->complete(status, r->information, 0, __func__);
    }
}

extern "C" void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information)
{
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    if (auto r = toComplete(request, __func__)) {
        r->complete(status, information, 0, __func__);
    }
}

extern "C" void WdfRequestCompleteWithPriorityBoost(WDFREQUEST request, NTSTATUS status, CCHAR priorityBoost)
{
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    if (auto r = toComplete(request, __func__)) {
        r->complete(status, r->information, priorityBoost, __func__);
    }
}

extern "C" void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information)
{
    if (auto r = held(request, __func__)) {
        std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
        r->information = information;
    }
}

extern "C" ULONG_PTR WdfRequestGetInformation(WDFREQUEST request)
{
    auto r = requestOf(request, __func__);
    if (!r) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
    return r->information;
}

extern "C" NTSTATUS WdfRequestGetStatus(WDFREQUEST request)
{
    auto r = requestOf(request, __func__);
    if (!r) {
        return STATUS_INVALID_HANDLE;
    }
    std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
    return r->status;
}

// ---- cancellation ----

namespace {
bool checkHeldByDriver(Request& r, const char* call)
{
    if (r.origin() != Request::Origin::Framework || !r.presented) {
        r.kernel().report(checks::rule::Cancel, r.describe(), call,
                          r.origin() != Request::Origin::Framework
                              ? "only requests the framework presented can be marked cancelable"
                              : "the driver does not hold this request");
        return false;
    }
    return true;
}

NTSTATUS markCancelable(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL routine, bool ex, const char* call)
{
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    auto r = held(request, call);
    if (!r || !routine) {
        return STATUS_INVALID_PARAMETER;
    }
    bool callNow = false;
    {
        std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
        if (!checkHeldByDriver(*r, call)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (r->cancelState != Request::CancelState::NotCancelable) {
            r->kernel().report(checks::rule::Cancel, r->describe(), call, "the request is already marked cancelable");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (r->cancelRequested) {
            if (ex) {
                return STATUS_CANCELLED;
            }
            r->cancelRoutine = routine;
            r->cancelState = Request::CancelState::Claimed;
            callNow = true;
        } else {
            r->cancelRoutine = routine;
            r->cancelState = Request::CancelState::Cancelable;
        }
    }
    if (callNow) {
        // Already cancelled: the cancel routine runs at once.
        invokeCancelRoutine(r, routine);
    }
    return STATUS_SUCCESS;
}
}  // namespace

extern "C" void WdfRequestMarkCancelable(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL evtRequestCancel)
{
    markCancelable(request, evtRequestCancel, false, __func__);
}

extern "C" NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL evtRequestCancel)
{
    return markCancelable(request, evtRequestCancel, true, __func__);
}

extern "C" NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request)
{
    const char* call = __func__;
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    auto r = held(request, call);
    if (!r) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
    switch (r->cancelState) {
    case Request::CancelState::Cancelable:
        r->cancelState = Request::CancelState::NotCancelable;
        r->cancelRoutine = nullptr;
        return STATUS_SUCCESS;
    case Request::CancelState::Claimed:
        // The cancel routine has run or is about to: it owns the cancellation.
        r->unmarkSawClaim = true;
        return STATUS_CANCELLED;
    case Request::CancelState::NotCancelable: break;
    }
    r->kernel().report(checks::rule::Cancel, r->describe(), call, "the request is not marked cancelable");
    return STATUS_INVALID_DEVICE_REQUEST;
}

extern "C" BOOLEAN WdfRequestIsCanceled(WDFREQUEST request)
{
    auto r = held(request, __func__);
    if (!r) {
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
    return r->cancelRequested ? TRUE : FALSE;
}

extern "C" BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST request)
{
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    auto r = requestOf(request, __func__);
    if (!r) {
        return FALSE;
    }
    std::shared_ptr<IoTarget> target;
    {
        std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
        if (!r->atTarget) {
            return FALSE;
        }
        target = r->sentTo.lock();
    }
    return target && target->cancelSent(*r) ? TRUE : FALSE;
}

// ---- driver-created requests and sending ----

extern "C" NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES requestAttributes, WDFIOTARGET ioTarget,
                                     WDFREQUEST* request)
{
    Kernel& k = Kernel::require(__func__);
    *request = nullptr;
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    std::shared_ptr<IoTarget> target;
    if (ioTarget) {
        target = object<IoTarget>(ioTarget, __func__);
        if (!target) {
            return STATUS_INVALID_HANDLE;
        }
    }
    std::shared_ptr<Request> r;
    NTSTATUS status =
        createForDriver(k, requestAttributes, k.driverObject(), __func__, CALL_SITE, r, Request::Origin::Driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (target) {
        if (auto d = target->device()) {
            r->device = d;
            r->setOwnerDevice(reinterpret_cast<std::uintptr_t>(d->handle()));
        }
    }
    *request = static_cast<WDFREQUEST>(r->handle());
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfRequestReuse(WDFREQUEST request, PWDF_REQUEST_REUSE_PARAMS reuseParams)
{
    auto r = requestOf(request, __func__);
    if (!r || !reuseParams) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
    if (r->origin() != Request::Origin::Driver || r->atTarget) {
        r->kernel().report(checks::rule::BadParameter, r->describe(), __func__,
                           "only a driver-created request that is not at a target can be reused");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    r->status = reuseParams->Status;
    r->information = 0;
    r->format = Request::Format{};
    r->completionRoutine = nullptr;
    r->completionContext = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&r->completionParams);
    return STATUS_SUCCESS;
}

extern "C" void WdfRequestSetCompletionRoutine(WDFREQUEST request, PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine,
                                               WDFCONTEXT completionContext)
{
    if (auto r = held(request, __func__)) {
        std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
        r->completionRoutine = completionRoutine;
        r->completionContext = completionContext;
    }
}

extern "C" void WdfRequestGetCompletionParams(WDFREQUEST request, PWDF_REQUEST_COMPLETION_PARAMS params)
{
    if (auto r = requestOf(request, __func__)) {
        std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
        *params = r->completionParams;
    }
}

extern "C" BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_SEND_OPTIONS options)
{
    const char* call = __func__;
    auto r = requestOf(request, call);
    auto t = object<IoTarget>(target, call);
    if (!r || !t) {
        if (r) {
            r->status = STATUS_INVALID_HANDLE;
        }
        return FALSE;
    }
    if (options && options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        r->kernel().report(checks::rule::BadParameter, "WDF_REQUEST_SEND_OPTIONS", call, "wrong Size");
        r->status = STATUS_INFO_LENGTH_MISMATCH;
        return FALSE;
    }
    if (options && (options->Flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS)) {
        LONGLONG timeout = (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) ? options->Timeout : 0;
        bool sent = false;
        t->sendSynchronously(r, timeout, call, CALL_SITE, &sent);
        return sent ? TRUE : FALSE;
    }
    return t->send(r, options, call, CALL_SITE) ? TRUE : FALSE;
}

// ---- queues ----

extern "C" NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destinationQueue)
{
    const char* call = __func__;
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    auto r = held(request, call);
    auto dest = object<Queue>(destinationQueue, call);
    if (!r || !dest) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<Queue> source;
    {
        std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
        source = r->queue.lock();
        if (r->origin() != Request::Origin::Framework || !r->presented || !source) {
            r->kernel().report(checks::rule::BadParameter, r->describe(), call,
                               "only a request the driver received from a queue can be forwarded");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (source == dest) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (source->device() != dest->device()) {
            r->kernel().report(checks::rule::BadParameter, r->describe(), call,
                               "the queues belong to different devices");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (r->cancelState != Request::CancelState::NotCancelable) {
            r->kernel().report(checks::rule::Cancel, r->describe(), call, "a cancelable request cannot be forwarded");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (r->atTarget) {
            r->kernel().report(checks::rule::BadParameter, r->describe(), call, "the request is at an I/O target");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        r->presented = false;
    }
    source->requestDone(*r);
    if (r->cancelRequested) {
        // Cancelled while the driver held it: it is cancelled in its new queue.
        r->completeByFramework(STATUS_CANCELLED, 0);
        return STATUS_SUCCESS;
    }
    dest->enqueue(r);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfRequestRequeue(WDFREQUEST request)
{
    auto r = held(request, __func__);
    if (!r) {
        return STATUS_INVALID_PARAMETER;
    }
    auto q = r->queue.lock();
    if (!q || !r->presented) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
        r->presented = false;
    }
    q->requestDone(*r);
    q->enqueue(r);
    return STATUS_SUCCESS;
}

extern "C" void WdfRequestStopAcknowledge(WDFREQUEST request, BOOLEAN requeue)
{
    const char* call = __func__;
    auto r = held(request, call);
    if (!r) {
        return;
    }
    std::shared_ptr<Queue> q;
    {
        std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
        q = r->queue.lock();
        if (!r->presented || !q || q->started()) {
            r->kernel().report(checks::rule::StopAcknowledge, r->describe(), call,
                               "acknowledged a stop that is not in progress for this request");
            return;
        }
        if (r->cancelState == Request::CancelState::Cancelable && requeue) {
            r->kernel().report(checks::rule::Cancel, r->describe(), call, "a cancelable request cannot be requeued");
            return;
        }
        r->stopAcknowledged = true;
        if (requeue) {
            r->presented = false;
        }
    }
    if (requeue) {
        q->requestDone(*r);
        q->enqueue(r);
    }
}
