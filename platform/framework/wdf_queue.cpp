// I/O queues: WdfIoQueue*.
#include <wdf.h>

#include "framework/create.h"
#include "framework/device.h"
#include "framework/entry.h"
#include "framework/queue.h"
#include "framework/record_size.h"
#include "framework/request.h"

using namespace fw;

// Turns the driver's queue calls into operations on Queue objects: handles are resolved and
// arguments checked here, and the object does the rest. Creation binds a queue to its device,
// while start, stop and purge change whether it delivers requests. WdfIoQueueFindRequest only
// looks at a waiting request and leaves it where it is; WdfIoQueueRetrieveFoundRequest takes it
// out. A driver that searches calls them in that order, and must expect the second to fail when
// the request has left the queue in between.
extern "C" NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                                     WDFQUEUE* queue)
{
    // The out pointer is optional here. When given it is cleared first, so every failure below
    // leaves the caller with a null handle.
    if (queue) {
        *queue = nullptr;
    }
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    auto d = object<Device>(device, __func__);
    if (!d) {
        return STATUS_INVALID_HANDLE;
    }
    Kernel& k = d->kernel();
    if (!config || !sizeOk(k, config->Size, sizeof(WDF_IO_QUEUE_CONFIG), "WDF_IO_QUEUE_CONFIG", __func__)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // Both named values are bounds and not usable types, so a DispatchType equal to either one is
    // refused.
    if (config->DispatchType <= WdfIoQueueDispatchInvalid || config->DispatchType >= WdfIoQueueDispatchMax) {
        k.report(checks::rule::BadParameter, d->describe(), __func__, "invalid DispatchType");
        return STATUS_INVALID_PARAMETER;
    }
    // Tested before anything is created, so refusing a second default queue leaves no half-made
    // queue to undo.
    if (config->DefaultQueue && d->defaultQueue()) {
        k.report(checks::rule::BadParameter, d->describe(), __func__, "the device has a default queue already");
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // A null ParentObject is accepted, and so is the device's own handle; another parent is an
    // error.
    if (attributes && attributes->ParentObject && attributes->ParentObject != device) {
        k.report(checks::rule::BadParameter, d->describe(), __func__, "a queue's parent is its device");
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<Queue> q;
    NTSTATUS status = createForDriver(k, attributes, d, __func__, CALL_SITE, q, d, *config);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Settings are taken from the device before the queue is added to it, so the device does not
    // list a queue that lacks them.
    q->inheritFrom(*d, attributes);
    d->addQueue(q);
    if (config->DefaultQueue) {
        d->setDefaultQueue(q);
    }
    if (queue) {
        *queue = q->queueHandle();
    }
    return STATUS_SUCCESS;
}

extern "C" WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue)
{
    auto q = object<Queue>(queue, __func__);
    auto d = q ? q->device() : nullptr;
    return d ? d->deviceHandle() : nullptr;
}

extern "C" void WdfIoQueueStart(WDFQUEUE queue)
{
    if (auto q = object<Queue>(queue, __func__)) {
        q->start();
    }
}

extern "C" void WdfIoQueueStop(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE stopComplete, WDFCONTEXT context)
{
    if (auto q = object<Queue>(queue, __func__)) {
        // The drain callback is registered after the stop, so the wait for draining begins on a
        // queue already told to stop. The first argument, false here, is true for a purge.
        q->stopForPower(false, true);
        q->whenDrained(stopComplete, context);
    }
}

extern "C" void WdfIoQueuePurge(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE purgeComplete, WDFCONTEXT context)
{
    if (auto q = object<Queue>(queue, __func__)) {
        q->stopForPower(true);
        q->whenDrained(purgeComplete, context);
    }
}

namespace {
// The manual queue a retrieval asks of, or null (reported) when it is none.
std::shared_ptr<Queue> manualQueue(WDFQUEUE queue, const char* call, NTSTATUS& status)
{
    auto q = object<Queue>(queue, call);
    if (!q) {
        // The status is written only on failure. Callers start it at STATUS_SUCCESS and decide by
        // the returned pointer.
        status = STATUS_INVALID_HANDLE;
        return nullptr;
    }
    if (q->config().DispatchType != WdfIoQueueDispatchManual) {
        q->kernel().report(checks::rule::BadParameter, q->describe(), call,
                           "only manual queues hand out requests this way");
        status = STATUS_INVALID_DEVICE_REQUEST;
        return nullptr;
    }
    return q;
}
}  // namespace

extern "C" NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* outRequest)
{
    *outRequest = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    auto q = manualQueue(queue, __func__, status);
    if (!q) {
        return status;
    }
    auto r = q->takeNext();
    if (!r) {
        return STATUS_NO_MORE_ENTRIES;
    }
    *outRequest = static_cast<WDFREQUEST>(r->handle());
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfIoQueueFindRequest(WDFQUEUE queue, WDFREQUEST foundRequest, WDFFILEOBJECT fileObject,
                                          PWDF_REQUEST_PARAMETERS parameters, WDFREQUEST* outRequest)
{
    const char* call = __func__;
    *outRequest = nullptr;
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    // Resolved directly and not through manualQueue(), so searching is not limited to manual
    // queues; only taking the request is.
    auto q = object<Queue>(queue, call);
    if (!q) {
        return STATUS_INVALID_HANDLE;
    }
    std::shared_ptr<Request> after;
    // Null means a search with no starting point. A handle that does not resolve fails the call
    // instead of being treated as null.
    if (foundRequest) {
        after = requestOf(foundRequest, call);
        if (!after) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    std::shared_ptr<FileObject> file;
    if (fileObject) {
        file = object<FileObject>(fileObject, call);
        if (!file) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (parameters && parameters->Size != sizeof(WDF_REQUEST_PARAMETERS)) {
        q->kernel().report(checks::rule::BadParameter, "WDF_REQUEST_PARAMETERS", call, "wrong Size");
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    bool afterGone = false;
    auto found = q->findWaiting(after.get(), file.get(), afterGone);
    // Tested before the result, because a lost starting point and the end of the queue both come
    // without a request. A driver can restart its search on STATUS_NOT_FOUND and end it on
    // STATUS_NO_MORE_ENTRIES.
    if (afterGone) {
        return STATUS_NOT_FOUND;
    }
    if (!found) {
        return STATUS_NO_MORE_ENTRIES;
    }
    if (parameters) {
        found->parameters(*parameters);
    }
    *outRequest = static_cast<WDFREQUEST>(found->handle());
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfIoQueueRetrieveFoundRequest(WDFQUEUE queue, WDFREQUEST foundRequest, WDFREQUEST* outRequest)
{
    const char* call = __func__;
    *outRequest = nullptr;
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    NTSTATUS status = STATUS_SUCCESS;
    auto q = manualQueue(queue, call, status);
    if (!q) {
        return status;
    }
    auto r = requestOf(foundRequest, call);
    if (!r) {
        return STATUS_INVALID_PARAMETER;
    }
    // False when the request is not waiting in this queue, for example because it left after it
    // was found.
    if (!q->takeWaiting(*r)) {
        return STATUS_NOT_FOUND;
    }
    *outRequest = foundRequest;
    return STATUS_SUCCESS;
}
