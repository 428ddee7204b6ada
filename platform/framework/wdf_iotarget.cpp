// I/O targets: WdfIoTarget*.
#include <wdf.h>

#include "framework/device.h"
#include "framework/entry.h"
#include "framework/iotarget.h"
#include "framework/memory.h"
#include "framework/request.h"

using namespace fw;

// Starts, stops and queries I/O targets, and sends an internal IOCTL with three buffer arguments
// synchronously. The short calls resolve the handle and forward to IoTarget; a handle that does
// not resolve gives an error status, an undefined state or null. The send validates its arguments,
// gathers them in a Request::Format, picks a request, attaches the format and blocks in
// IoTarget::sendSynchronously.
extern "C" NTSTATUS WdfIoTargetStart(WDFIOTARGET ioTarget)
{
    auto t = object<IoTarget>(ioTarget, __func__);
    return t ? t->start(__func__) : STATUS_INVALID_HANDLE;
}

extern "C" void WdfIoTargetStop(WDFIOTARGET ioTarget, WDF_IO_TARGET_SENT_IO_ACTION action)
{
    if (auto t = object<IoTarget>(ioTarget, __func__)) {
        t->stop(action, __func__);
    }
}

extern "C" WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET ioTarget)
{
    auto t = object<IoTarget>(ioTarget, __func__);
    return t ? t->state() : WdfIoTargetStateUndefined;
}

extern "C" WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET ioTarget)
{
    auto t = object<IoTarget>(ioTarget, __func__);
    auto d = t ? t->device() : nullptr;
    return d ? d->deviceHandle() : nullptr;
}

namespace {
// What Parameters.Others.Argument1, 2 or 4 carries: the address of the bytes the descriptor names.
bool otherArgument(PWDF_MEMORY_DESCRIPTOR descriptor, Request::Format::Argument& argument, const char* call)
{
    unsigned char* data = nullptr;
    ULONG length = 0;
    if (!describedBytes(descriptor, data, length, call)) {
        return false;
    }
    // The argument points at the caller's bytes rather than at a copy, so they must stay valid
    // until the send is over. On failure the argument is left untouched.
    argument.pointer = data;
    argument.length = length;
    return true;
}

// The request a synchronous send uses: the driver's own (created by it, not at a target),
// or, with none given, one of the framework's that goes when the send returns.
std::shared_ptr<Request> requestForSynchronousSend(WDFREQUEST request, const std::shared_ptr<IoTarget>& target,
                                                   const char* call)
{
    if (request == nullptr) {
        // The Internal origin is what later tells the send function that it has to delete this
        // request itself.
        auto r = target->kernel().objects().create<Request>(target, target->kernel(), Request::Origin::Internal);
        r->device = target->device();
        return r;
    }
    auto r = requestOf(request, call);
    if (!r) {
        return nullptr;
    }
    if (r->origin() != Request::Origin::Driver || r->atTarget()) {
        r->kernel().report(checks::rule::BadParameter, r->describe(), call,
                           "a synchronous send takes a request the driver created that is not at a target");
        return nullptr;
    }
    return r;
}
}  // namespace

extern "C" NTSTATUS WdfIoTargetSendInternalIoctlOthersSynchronously(WDFIOTARGET ioTarget, WDFREQUEST request,
                                                                    ULONG ioctlCode, PWDF_MEMORY_DESCRIPTOR otherArg1,
                                                                    PWDF_MEMORY_DESCRIPTOR otherArg2,
                                                                    PWDF_MEMORY_DESCRIPTOR otherArg4,
                                                                    PWDF_REQUEST_SEND_OPTIONS requestOptions,
                                                                    PULONG_PTR bytesReturned)
{
    // The name is kept so that the helpers report under this entry point; __func__ inside them
    // would give the helper's own name.
    const char* call = __func__;
    if (bytesReturned) {
        *bytesReturned = 0;
    }
    if (!requireIrqlAtMost(PASSIVE_LEVEL, call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto t = object<IoTarget>(ioTarget, call);
    if (!t) {
        return STATUS_INVALID_HANDLE;
    }
    if (requestOptions && requestOptions->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        t->kernel().report(checks::rule::BadParameter, "WDF_REQUEST_SEND_OPTIONS", call, "wrong Size");
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    Request::Format format;
    format.target = t;
    format.kind = Request::Format::Kind::InternalIoctlOthers;
    format.ioctl = ioctlCode;
    // Argument4 goes in slot 2, since the three slots are packed. This runs before a request is
    // chosen, so a bad descriptor leaves no internal request to clean up.
    if (!otherArgument(otherArg1, format.others[0], call) || !otherArgument(otherArg2, format.others[1], call) ||
        !otherArgument(otherArg4, format.others[2], call)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto r = requestForSynchronousSend(request, t, call);
    if (!r) {
        return STATUS_INVALID_PARAMETER;
    }
    r->setFormat(format);
    // Timeout is read only when its flag is set; otherwise 0 is passed on.
    LONGLONG timeout = 0;
    if (requestOptions && (requestOptions->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT)) {
        timeout = requestOptions->Timeout;
    }
    NTSTATUS status = t->sendSynchronously(r, timeout, call, CALL_SITE);
    // The byte count has to be read before an internal request is deleted below. After a failed
    // send the caller sees the 0 stored at entry.
    if (bytesReturned && NT_SUCCESS(status)) {
        *bytesReturned = r->information();
    }
    if (r->origin() == Request::Origin::Internal) {
        r->deleteObject();
    }
    return status;
}
