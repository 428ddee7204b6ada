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
    // Only requests of Framework origin are refused once completed. A driver-created request
    // passes, since it can be completed, reused and sent again. A handle that did not resolve
    // skips the test and comes back as null.
    if (r && r->origin() == Request::Origin::Framework && r->completed()) {
        r->kernel().report(checks::rule::UsedAfterCompletion, r->describe(), call,
                           "the request was used after it was completed");
        return nullptr;
    }
    return r;
}

NTSTATUS retrieveBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer, size_t* length, bool output,
                        const char* call)
{
    *buffer = nullptr;
    // The length is optional, the buffer pointer is not. Both are reset before the checks, so a
    // failure leaves no old values behind.
    if (length) {
        *length = 0;
    }
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    auto r = held(request, call);
    if (!r) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return r->retrieveBuffer(output, minimum, buffer, length, call);
}

}  // namespace

extern "C" NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumRequiredLength, PVOID* buffer,
                                                  size_t* length)
{
    // The exported function passes its own __func__, so a report names the call the driver made
    // and not the shared helper. False selects the input buffer, true the output buffer.
    return retrieveBuffer(request, minimumRequiredLength, buffer, length, false, __func__);
}

extern "C" NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumRequiredSize, PVOID* buffer,
                                                   size_t* length)
{
    return retrieveBuffer(request, minimumRequiredSize, buffer, length, true, __func__);
}

namespace {
// The wrappers expand CALL_SITE themselves and hand it in, so it belongs to the exported call and
// not to this helper.
NTSTATUS retrieveMdl(WDFREQUEST request, PMDL* mdl, bool output, const char* call, const void* callSite)
{
    *mdl = nullptr;
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    auto r = held(request, call);
    if (!r) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return r->retrieveMdl(output, mdl, call, callSite);
}

NTSTATUS retrieveMemory(WDFREQUEST request, WDFMEMORY* memory, bool output, const char* call)
{
    *memory = nullptr;
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    auto r = held(request, call);
    if (!r) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return r->retrieveMemory(output, memory, call);
}
}  // namespace

extern "C" NTSTATUS WdfRequestRetrieveInputWdmMdl(WDFREQUEST request, PMDL* mdl)
{
    return retrieveMdl(request, mdl, false, __func__, CALL_SITE);
}

extern "C" NTSTATUS WdfRequestRetrieveOutputWdmMdl(WDFREQUEST request, PMDL* mdl)
{
    return retrieveMdl(request, mdl, true, __func__, CALL_SITE);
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
    // The condition groups as (r && r->file), so an unusable request and one without a file object
    // both give null.
    return r && r->file ? static_cast<WDFFILEOBJECT>(r->file->handle()) : nullptr;
}

extern "C" WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request)
{
    auto r = held(request, __func__);
    auto q = r ? r->queue() : nullptr;
    return q ? q->queueHandle() : nullptr;
}

extern "C" KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST request)
{
    auto r = held(request, __func__);
    // Origin alone decides: a Framework request reports UserMode, while a driver-created one, or a
    // handle that held() turned down, reports KernelMode.
    return r && r->origin() == Request::Origin::Framework ? UserMode : KernelMode;
}

extern "C" void WdfRequestGetParameters(WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters)
{
    auto r = held(request, __func__);
    if (r && parameters) {
        r->parameters(*parameters);
    }
}

// ---- completion ----

namespace {
// The request to complete. A request completed before is usually gone by the
// second completion: that is still a double completion, not just a stale handle.
std::shared_ptr<Request> toComplete(WDFREQUEST handle, const char* call)
{
    // The kernel is fetched on its own and not through the request, because the request object may
    // already be gone.
    Kernel& k = Kernel::require(call);
    // There is no completed() test here, unlike in held(): a request that is completed but still
    // alive goes on to Request::complete().
    if (auto r = k.objects().peek<Request>(handle)) {
        return r;
    }
    // Has to come before requestOf(), so that a freed request is reported as a double completion.
    // The description comes from whatWas(), as no object is left to ask.
    if (k.objects().wasCompletedRequest(handle)) {
        k.report(checks::rule::DoubleCompletion, k.objects().whatWas(handle), call,
                 "the request was already completed (and freed)");
        return nullptr;
    }
    // What remains was neither a live request nor a completed one, so requestOf() deals with it as
    // with other handles.
    return requestOf(handle, call);
}
}  // namespace

extern "C" void WdfRequestComplete(WDFREQUEST request, NTSTATUS status)
{
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    if (auto r = toComplete(request, __func__)) {
        // Uses the information stored earlier: after WdfRequestSetInformation with 16, the request
        // completes with 16.
        r->complete(status, r->information(), 0, __func__);
    }
}

extern "C" void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information)
{
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    if (auto r = toComplete(request, __func__)) {
        // The argument replaces the stored information for this completion: with 16 stored and 4
        // passed, complete() gets 4.
        r->complete(status, information, 0, __func__);
    }
}

extern "C" void WdfRequestCompleteWithPriorityBoost(WDFREQUEST request, NTSTATUS status, CCHAR priorityBoost)
{
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    if (auto r = toComplete(request, __func__)) {
        // Keeps the stored information like WdfRequestComplete, but passes on the caller's boost
        // where the other two pass 0.
        r->complete(status, r->information(), priorityBoost, __func__);
    }
}

extern "C" void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information)
{
    if (auto r = held(request, __func__)) {
        r->setInformation(information);
    }
}

extern "C" ULONG_PTR WdfRequestGetInformation(WDFREQUEST request)
{
    // Uses requestOf() and not held(), so the value can still be read after completion while the
    // handle resolves. A result of 0 may also mean that it did not resolve.
    auto r = requestOf(request, __func__);
    return r ? r->information() : 0;
}

extern "C" NTSTATUS WdfRequestGetStatus(WDFREQUEST request)
{
    // Also readable after completion. This is where a driver finds out why WdfRequestSend returned
    // FALSE, since that call stores its failure on the request.
    auto r = requestOf(request, __func__);
    return r ? r->status() : STATUS_INVALID_HANDLE;
}

// ---- cancellation ----

namespace {
NTSTATUS markCancelable(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL routine, bool ex, const char* call)
{
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    auto r = held(request, call);
    // A missing routine and an unusable request give the same status, and neither reaches the
    // Request object.
    if (!r || !routine) {
        return STATUS_INVALID_PARAMETER;
    }
    return r->markCancelable(routine, ex, call);
}
}  // namespace

extern "C" void WdfRequestMarkCancelable(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL evtRequestCancel)
{
    // The status is dropped because this form returns nothing. A driver that has to know whether
    // marking worked uses the Ex form, and the flag tells the Request which one was called.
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
    return r ? r->unmarkCancelable(call) : STATUS_INVALID_DEVICE_REQUEST;
}

extern "C" BOOLEAN WdfRequestIsCanceled(WDFREQUEST request)
{
    auto r = held(request, __func__);
    return r && r->isCanceled() ? TRUE : FALSE;
}

extern "C" BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST request)
{
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    auto r = requestOf(request, __func__);
    // FALSE covers both a handle that did not resolve and a cancelSent() that returned false.
    return r && r->cancelSent() ? TRUE : FALSE;
}

// ---- driver-created requests and sending ----

extern "C" NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES requestAttributes, WDFIOTARGET ioTarget,
                                     WDFREQUEST* request)
{
    Kernel& k = Kernel::require(__func__);
    *request = nullptr;
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    std::shared_ptr<IoTarget> target;
    // The target is optional, but one that is given must resolve. This is settled before the
    // request is created, so there is nothing to undo.
    if (ioTarget) {
        target = object<IoTarget>(ioTarget, __func__);
        if (!target) {
            return STATUS_INVALID_HANDLE;
        }
    }
    std::shared_ptr<Request> r;
    // The Driver origin set here is what lets the request through held() after it has completed.
    NTSTATUS status =
        createForDriver(k, requestAttributes, k.driverObject(), __func__, CALL_SITE, r, Request::Origin::Driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (target) {
        // The request takes its device from the target, both as a pointer and as the handle's
        // numeric value for ownership. Without a target, or with one that has no device, neither
        // is set here.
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
    // A request to be reused has normally completed already, so the lookup goes through
    // requestOf() and leaves the state check to reuse().
    auto r = requestOf(request, __func__);
    if (!r || !reuseParams) {
        return STATUS_INVALID_PARAMETER;
    }
    return r->reuse(reuseParams->Status, __func__);
}

extern "C" void WdfRequestSetCompletionRoutine(WDFREQUEST request, PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine,
                                               WDFCONTEXT completionContext)
{
    if (auto r = held(request, __func__)) {
        r->setCompletionRoutine(completionRoutine, completionContext);
    }
}

extern "C" void WdfRequestGetCompletionParams(WDFREQUEST request, PWDF_REQUEST_COMPLETION_PARAMS params)
{
    if (auto r = requestOf(request, __func__)) {
        *params = r->completionParams();
    }
}

extern "C" BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_SEND_OPTIONS options)
{
    const char* call = __func__;
    auto r = requestOf(request, call);
    auto t = object<IoTarget>(target, call);
    if (!r || !t) {
        // Both handles are resolved before either is judged, so when only the target is bad the
        // request can still carry the reason.
        if (r) {
            r->setStatus(STATUS_INVALID_HANDLE);
        }
        return FALSE;
    }
    if (options && options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        r->kernel().report(checks::rule::BadParameter, "WDF_REQUEST_SEND_OPTIONS", call, "wrong Size");
        // The caller only gets a BOOLEAN, so the cause is stored on the request for
        // WdfRequestGetStatus.
        r->setStatus(STATUS_INFO_LENGTH_MISMATCH);
        return FALSE;
    }
    if (options && (options->Flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS)) {
        // The Timeout field counts only with its flag: a Timeout of -10000 without the flag is
        // passed on as 0.
        LONGLONG timeout = (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) ? options->Timeout : 0;
        bool sent = false;
        t->sendSynchronously(r, timeout, call, CALL_SITE, &sent);
        // TRUE says that the request was sent, not that it succeeded; the outcome has to be read
        // from the request.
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
    return forwardToQueue(r, dest, call);
}

extern "C" NTSTATUS WdfRequestRequeue(WDFREQUEST request)
{
    auto r = held(request, __func__);
    // The parameterless form needs no queue from the driver; requeue() works from the request
    // alone.
    return r ? requeue(r, __func__) : STATUS_INVALID_PARAMETER;
}

extern "C" void WdfRequestStopAcknowledge(WDFREQUEST request, BOOLEAN requeue)
{
    if (auto r = held(request, __func__)) {
        // Comparing with FALSE turns the BOOLEAN into a bool, so a nonzero value such as 2 also
        // asks for a requeue.
        acknowledgeStop(r, requeue != FALSE, __func__);
    }
}
