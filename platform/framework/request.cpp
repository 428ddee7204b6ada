#include "framework/request.h"

#include <algorithm>
#include <cstring>

#include "framework/device.h"
#include "framework/iotarget.h"
#include "framework/memory.h"
#include "framework/observer.h"
#include "framework/queue.h"

namespace fw {

namespace {
std::atomic<std::uint64_t> nextRequestId{1};

const char* typeText(WDF_REQUEST_TYPE type)
{
    switch (type) {
    case WdfRequestTypeCreate: return "create";
    case WdfRequestTypeRead: return "read";
    case WdfRequestTypeWrite: return "write";
    case WdfRequestTypeDeviceControl: return "device control";
    case WdfRequestTypeDeviceControlInternal: return "internal device control";
    default: return nullptr;
    }
}
}  // namespace

Request::Request(Kernel& kernel, Origin origin) : Object(kernel, "WDFREQUEST"), origin_(origin), id_(nextRequestId++)
{
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams);
}

Request::~Request()
{
    if (mdl_) {
        kernel().mdls().release(mdl_);
    }
    if (inputMdl_) {
        kernel().mdls().release(inputMdl_);
    }
}

std::string Request::note() const
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    std::string text = origin_ == Origin::Framework ? "" : origin_ == Origin::Driver ? "driver-created" : "internal";
    if (const char* t = typeText(type)) {
        text += (text.empty() ? "" : " ") + std::string(t);
        if (type == WdfRequestTypeRead || type == WdfRequestTypeWrite) {
            text += " of " + std::to_string(length) + " bytes";
        } else if (type == WdfRequestTypeDeviceControl) {
            text += " " + hex(std::uint64_t(ioControlCode));
        }
    }
    if (completed) {
        text += ", completed";
    }
    return text;
}

PMDL Request::requestMdl(const char*, bool input)
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    bool ioctl = isDeviceControl();
    if (ioctl && input && directIo) {
        if (!inputMdl_) {
            inputMdl_ = kernel().mdls().describe(systemBuffer.data(), inputLength, true, id_);
        }
        return inputMdl_;
    }
    if (!mdl_) {
        if (directIo && callerBuffer) {
            mdl_ = kernel().mdls().describe(callerBuffer, ioctl ? outputLength : length, false, id_);
        } else {
            mdl_ = kernel().mdls().describe(systemBuffer.data(), systemBuffer.size(), true, id_);
        }
    }
    return mdl_;
}

void Request::setUsbCompletionParams(PWDF_USB_REQUEST_COMPLETION_PARAMS params)
{
    usbParams_ = params;
}

void Request::completeFromLower(NTSTATUS lowerStatus, ULONG_PTR lowerInformation)
{
    auto self = std::static_pointer_cast<Request>(shared_from_this());
    std::shared_ptr<IoTarget> target;
    std::shared_ptr<void> memoryHold;
    Delivery delivery;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        if (!atTarget) {
            kernel().report(checks::rule::BadParameter, describe(), "completeFromLower",
                            "the lower edge completed a request that is not pending at it");
            return;
        }
        if (inLowerSubmit) {
            // Never deliver a completion inside the send that started it.
            kernel().scheduler().after(
                0, [self, lowerStatus, lowerInformation] { self->completeFromLower(lowerStatus, lowerInformation); });
            return;
        }
        target = sentTo.lock();
        atTarget = false;
        // Dropped once the completion routine has run (it may still read the URB).
        memoryHold = std::move(memoryInFlight);
        status = lowerStatus;
        information = lowerInformation;
        WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams);
        completionParams.Type = format.kind == Format::Kind::Urb ? WdfRequestTypeUsb : type;
        completionParams.IoStatus.Status = lowerStatus;
        completionParams.IoStatus.Information = lowerInformation;
        completionParams.Parameters.Usb.Completion = usbParams_;
        // Read before the request leaves the target: from then on a
        // synchronous sender may already be clearing its flag and moving on.
        delivery.synchronous = synchronousSend;
        delivery.routine = completionRoutine;
        delivery.context = completionContext;
    }
    observeStep(RequestStep::Returned, *this, target.get());
    if (target) {
        target->lowerFinished(*this);
    }
    deliverLowerCompletion(target, delivery);
    if (target) {
        target->routineDone();
    }
}

void Request::deliverLowerCompletion(std::shared_ptr<IoTarget> target, const Delivery& delivery)
{
    PFN_WDF_REQUEST_COMPLETION_ROUTINE routine = delivery.routine;
    if (delivery.synchronous) {
        return;  // the sender waits; no completion routine runs for a synchronous send
    }
    if (routine) {
        WDFIOTARGET targetHandle = target ? target->ioTargetHandle() : nullptr;
        WDFCONTEXT context = delivery.context;
        WDFREQUEST request = static_cast<WDFREQUEST>(handle());
        callDriver(kernel(), DISPATCH_LEVEL, "EvtRequestCompletionRoutine", *this,
                   [&] { routine(request, targetHandle, &completionParams, context); });
        return;
    }
    bool frameworkCompletes;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        frameworkCompletes = origin_ == Origin::Framework && presented && !completed;
    }
    if (frameworkCompletes) {
        // Sent without a completion routine: the framework completes it.
        complete(status, information, 0, "the framework (no completion routine)");
    }
}

void Request::complete(NTSTATUS finalStatus, ULONG_PTR finalInformation, CCHAR finalBoost, const char* call)
{
    auto self = std::static_pointer_cast<Request>(shared_from_this());
    std::shared_ptr<Queue> q;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        if (origin_ != Origin::Framework) {
            kernel().report(checks::rule::CompleteDriverRequest, describe(), call,
                            "a request the driver created is deleted, not completed");
            return;
        }
        if (completed) {
            kernel().report(checks::rule::DoubleCompletion, describe(), call, "the request was already completed");
            return;
        }
        if (atTarget) {
            kernel().report(checks::rule::CompleteSent, describe(), call,
                            "the request is still pending at an I/O target");
            return;
        }
        if (!presented) {
            kernel().report(checks::rule::BadParameter, describe(), call,
                            "the driver does not hold this request (it waits in a queue)");
            return;
        }
        if (cancelState == CancelState::Cancelable) {
            kernel().report(checks::rule::CompleteCancelable, describe(), call,
                            "completed while still marked cancelable (WdfRequestUnmarkCancelable first)");
        }
        if (cancelState == CancelState::Claimed && !cancelRoutineCalled) {
            if (unmarkSawClaim) {
                kernel().report(checks::rule::CompleteCanceledReq, describe(), call,
                                "completed after its cancel was claimed but before the framework called the "
                                "cancel routine (complete it from the cancel routine, or after it)");
            } else {
                // Never unmarked: the driver still treats it as cancelable.
                kernel().report(checks::rule::CompleteCancelable, describe(), call,
                                "completed while still marked cancelable; the framework is about to call its "
                                "cancel routine");
            }
        }
        completed = true;
        status = finalStatus;
        information = finalInformation;
        boost = finalBoost;
        presented = false;
        q = queue.lock();
    }
    finish(q);
}

void Request::finish(const std::shared_ptr<Queue>& presentedBy)
{
    auto self = shared_from_this();
    observeStep(RequestStep::Completed, *this);
    kernel().mdls().requestCompleted(id_, [this] { return describe(); });
    if (onDone) {
        onDone(*this);
    }
    // The framework frees what it presented once it is completed; references
    // the driver still holds keep the memory.
    deleteObject();
    if (presentedBy) {
        presentedBy->requestDone(*this);
    }
}

void Request::completeByFramework(NTSTATUS finalStatus, ULONG_PTR finalInformation)
{
    std::shared_ptr<Queue> q;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        if (completed) {
            return;
        }
        completed = true;
        status = finalStatus;
        information = finalInformation;
        presented = false;
        q = queue.lock();
    }
    finish(q);
}

bool Request::completedRequest() const
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    return completed;
}

bool Request::driverMayDelete(const char* call)
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    if (origin_ == Origin::Framework) {
        kernel().report(checks::rule::FrameworkRequestDeleted, describe(), call,
                        "the framework presented this request; complete it, the framework frees it");
        return false;
    }
    if (atTarget) {
        kernel().report(checks::rule::BadParameter, describe(), call, "deleted while still pending at an I/O target");
        return false;
    }
    return true;
}

// ---------------- buffers ----------------

namespace {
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
}  // namespace

NTSTATUS Request::retrieveBuffer(bool output, size_t minimum, void** buffer, size_t* bufferLength, const char* call)
{
    size_t have = 0;
    if (!fw::bufferLength(*this, output, have)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (have == 0 || have < minimum) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A control code's input, and a buffered one's output, are the system
    // buffer; the rest reaches the driver as an MDL under direct I/O.
    bool inSystemBuffer = isDeviceControl() && (!output || METHOD_FROM_CTL_CODE(ioControlCode) == METHOD_BUFFERED);
    void* address = directIo && !inSystemBuffer ? MmGetSystemAddressForMdlSafe(requestMdl(call), NormalPagePriority)
                                                : systemBuffer.data();
    if (!address) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *buffer = address;
    if (bufferLength) {
        *bufferLength = have;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Request::retrieveMdl(bool output, PMDL* mdl, const char* call, const void* callSite)
{
    size_t have = 0;
    if (!fw::bufferLength(*this, output, have)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (have == 0) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (kernel().shouldFail(checks::FaultCategory::Allocation, call, callSite)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *mdl = requestMdl(call, !output);
    return STATUS_SUCCESS;
}

NTSTATUS Request::retrieveMemory(bool output, WDFMEMORY* memory, const char* call)
{
    void* buffer = nullptr;
    size_t bytes = 0;
    NTSTATUS status = retrieveBuffer(output, 1, &buffer, &bytes, call);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto m = kernel().objects().create<Memory>(shared_from_this(), kernel(), buffer, bytes);
    *memory = static_cast<WDFMEMORY>(m->handle());
    return STATUS_SUCCESS;
}

void Request::parameters(WDF_REQUEST_PARAMETERS& out) const
{
    USHORT size = out.Size;
    std::memset(&out, 0, sizeof(out));
    out.Size = size;
    out.Type = type;
    switch (type) {
    case WdfRequestTypeRead: out.Parameters.Read.Length = length; break;
    case WdfRequestTypeWrite: out.Parameters.Write.Length = length; break;
    case WdfRequestTypeDeviceControl:
    case WdfRequestTypeDeviceControlInternal:
        out.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        out.Parameters.DeviceIoControl.InputBufferLength = inputLength;
        out.Parameters.DeviceIoControl.IoControlCode = ioControlCode;
        break;
    default: break;
    }
}

// ---------------- driver-created requests ----------------

NTSTATUS Request::reuse(NTSTATUS newStatus, const char* call)
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    if (origin_ != Origin::Driver || atTarget) {
        kernel().report(checks::rule::BadParameter, describe(), call,
                        "only a driver-created request that is not at a target can be reused");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    status = newStatus;
    information = 0;
    format = Format{};
    completionRoutine = nullptr;
    completionContext = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams);
    return STATUS_SUCCESS;
}

bool Request::formattable(const char* call) const
{
    std::unique_lock<std::recursive_mutex> guard(kernel().lock());
    if (completed || atTarget) {
        const bool wasCompleted = completed;
        guard.unlock();
        kernel().report(checks::rule::BadParameter, describe(), call,
                        wasCompleted ? "the request is already completed" : "the request is still at a target");
        return false;
    }
    return true;
}

void Request::formatFor(const std::shared_ptr<IoTarget>& target, Format::Kind kind, WDFMEMORY memory, size_t offset,
                        ULONG ioctl)
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    format.target = target;
    format.kind = kind;
    format.memory = memory;
    format.offset = offset;
    format.ioctl = ioctl;
}

void Request::setCompletionRoutine(PFN_WDF_REQUEST_COMPLETION_ROUTINE routine, WDFCONTEXT context)
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    completionRoutine = routine;
    completionContext = context;
}

std::shared_ptr<Request> requestOf(WDFREQUEST handle, const char* call)
{
    return object<Request>(handle, call);
}

}  // namespace fw
