#include "framework/request.h"

#include <algorithm>
#include <cstring>

#include "framework/device.h"
#include "framework/iotarget.h"
#include "framework/memory.h"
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

bool cancelFromUser(const std::shared_ptr<Request>& r)
{
    Kernel& k = r->kernel();
    std::shared_ptr<Queue> q;
    std::shared_ptr<IoTarget> target;
    PFN_WDF_REQUEST_CANCEL routine = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(k.lock());
        if (r->completed) {
            return false;
        }
        r->cancelRequested = true;
        if (!r->presented) {
            q = r->queue.lock();  // still waiting in a queue
        } else if (r->cancelState == Request::CancelState::Cancelable) {
            r->cancelState = Request::CancelState::Claimed;
            routine = r->cancelRoutine;
        } else if (r->atTarget) {
            target = r->sentTo.lock();
        }
    }
    if (q && q->cancelWaiting(*r)) {
        return true;
    }
    if (routine) {
        // The claim above and the call of the routine are two steps: what is
        // due at this instant (another processor's work) may run in between,
        // in the seed's order.
        Scheduler& s = k.scheduler();
        auto called = std::make_shared<std::atomic<bool>>(false);
        s.after(0, [r, routine, called] {
            invokeCancelRoutine(r, routine);
            called->store(true);
        });
        s.runUntil([called] { return called->load(); }, s.now());
        return true;
    }
    if (target) {
        // Held by a stopped target, it is cancelled there at once; sent
        // further down, it is cancelled at the lower edge.
        target->cancelSent(*r);
    }
    return true;
}

void invokeCancelRoutine(const std::shared_ptr<Request>& r, PFN_WDF_REQUEST_CANCEL routine)
{
    auto called = [r] {
        std::lock_guard<std::recursive_mutex> guard(r->kernel().lock());
        r->cancelRoutineCalled = true;
    };
    WDFREQUEST handle = static_cast<WDFREQUEST>(r->handle());
    auto q = r->queue.lock();
    if (q) {
        q->callback(
            "EvtRequestCancel", r,
            [routine, handle, called] {
                called();
                routine(handle);
            },
            true);
    } else {
        callDriver(r->kernel(), DISPATCH_LEVEL, "EvtRequestCancel", *r, [&] {
            called();
            routine(handle);
        });
    }
}

std::shared_ptr<Request> requestOf(WDFREQUEST handle, const char* call)
{
    return object<Request>(handle, call);
}

}  // namespace fw
