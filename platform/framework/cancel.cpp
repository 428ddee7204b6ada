// Cancellation of requests the framework presented: the driver marking and
// unmarking them cancelable, the user's cancel (CancelIoEx) claiming the
// cancel routine, and the framework calling it.
#include <atomic>
#include <memory>

#include "framework/iotarget.h"
#include "framework/observer.h"
#include "framework/queue.h"
#include "framework/request.h"

namespace fw {

NTSTATUS Request::markCancelable(PFN_WDF_REQUEST_CANCEL routine, bool ex, const char* call)
{
    auto self = std::static_pointer_cast<Request>(shared_from_this());
    bool callNow = false;
    {
        Guard guard(kernel().lock());
        if (origin_ != Origin::Framework || !presented_) {
            kernel().report(checks::rule::Cancel, describe(), call,
                            origin_ != Origin::Framework
                                ? "only requests the framework presented can be marked cancelable"
                                : "the driver does not hold this request");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (cancelState_ != CancelState::NotCancelable) {
            kernel().report(checks::rule::Cancel, describe(), call, "the request is already marked cancelable");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (cancelRequested_) {
            if (ex) {
                return STATUS_CANCELLED;
            }
            cancelRoutine_ = routine;
            cancelState_ = CancelState::Claimed;
            callNow = true;
        } else {
            cancelRoutine_ = routine;
            cancelState_ = CancelState::Cancelable;
        }
    }
    if (callNow) {
        // Already cancelled: the cancel routine runs at once.
        invokeCancelRoutine(self, routine);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Request::unmarkCancelable(const char* call)
{
    Guard guard(kernel().lock());
    switch (cancelState_) {
    case CancelState::Cancelable:
        cancelState_ = CancelState::NotCancelable;
        cancelRoutine_ = nullptr;
        return STATUS_SUCCESS;
    case CancelState::Claimed:
        // The cancel routine has run or is about to: it owns the cancellation.
        unmarkSawClaim_ = true;
        return STATUS_CANCELLED;
    case CancelState::NotCancelable: break;
    }
    kernel().report(checks::rule::Cancel, describe(), call, "the request is not marked cancelable");
    return STATUS_INVALID_DEVICE_REQUEST;
}

bool Request::isCanceled() const
{
    Guard guard(kernel().lock());
    return cancelRequested_;
}

bool Request::cancelSent()
{
    std::shared_ptr<IoTarget> target;
    {
        Guard guard(kernel().lock());
        if (!atTarget_) {
            return false;
        }
        target = sentTo_.lock();
    }
    return target && target->cancelSent(*this);
}

bool cancelFromUser(const std::shared_ptr<Request>& r)
{
    Kernel& k = r->kernel();
    std::shared_ptr<Queue> q;
    std::shared_ptr<IoTarget> target;
    PFN_WDF_REQUEST_CANCEL routine = nullptr;
    {
        Guard guard(k.lock());
        if (r->completed_) {
            return false;
        }
        r->cancelRequested_ = true;
        if (!r->presented_) {
            q = r->queue_.lock();  // still waiting in a queue
        } else if (r->cancelState_ == Request::CancelState::Cancelable) {
            r->cancelState_ = Request::CancelState::Claimed;
            routine = r->cancelRoutine_;
        } else if (r->atTarget_) {
            target = r->sentTo_.lock();
        }
    }
    observeStep(RequestStep::CancelRequested, *r);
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
        Guard guard(r->kernel().lock());
        r->cancelRoutineCalled_ = true;
    };
    WDFREQUEST handle = static_cast<WDFREQUEST>(r->handle());
    auto q = r->queue();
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

}  // namespace fw
