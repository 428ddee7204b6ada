/*
 * Tracks each request from the send until its completion routine has run. A request accepted by
 * send() goes on sent_ and through submit() to the lower edge, or on held_ while the target is
 * stopped, until start() moves it across. On the way back lowerFinished() takes it off its list
 * and counts a running routine, and routineDone() ends that count; quiet() reads both, and stop()
 * and close() wait on it. The lists, the state and the request's flags change under the kernel's
 * lock, while the calls to the lower edge are made after this code's guard is released.
 */
#include "framework/iotarget.h"

#include <algorithm>

#include "framework/device.h"
#include "framework/memory.h"
#include "framework/observer.h"
#include "framework/request.h"
#include "framework/thread_state.h"

namespace fw {

IoTarget::IoTarget(Kernel& kernel, const char* typeName, std::weak_ptr<Device> device)
    : Object(kernel, typeName), device_(std::move(device))
{}

IoTarget::~IoTarget() = default;

WDF_IO_TARGET_STATE IoTarget::state() const
{
    Guard guard(kernel().lock());
    return state_;
}

bool IoTarget::send(const std::shared_ptr<Request>& r, const WDF_REQUEST_SEND_OPTIONS* options, const char* call,
                    const void* callSite)
{
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    // Like the IRQL check above, this only reports; the send carries on.
    if (heldSpinLocks() > 0) {
        kernel().report(checks::rule::SendWhileSpinlock, r->describe(), call,
                        "sent while the driver holds a spin lock");
    }
    // The flag only bypasses a stopped target; a closed or deleted one still refuses below.
    bool ignoreState = options && (options->Flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE);
    bool hold = false;
    bool cancelHeld = false;
    // Asked outside the framework's lock: a fault observer may run the machine.
    const bool injectFailure = kernel().shouldFail(checks::FaultCategory::Send, call, callSite);
    {
        Guard guard(kernel().lock());
        if (r->completed_) {
            kernel().report(checks::rule::SendCompleted, r->describe(), call, "the request is already completed");
            r->status_ = STATUS_INVALID_DEVICE_STATE;
            return false;
        }
        if (r->atTarget_) {
            kernel().report(checks::rule::DoubleSend, r->describe(), call,
                            "the request is already pending at a target");
            return false;
        }
        // Reported but not refused, unlike the two checks before it.
        if (r->origin() == Request::Origin::Framework && r->cancelState_ == Request::CancelState::Cancelable) {
            kernel().report(checks::rule::SendCancelable, r->describe(), call,
                            "a request marked cancelable must be unmarked before it is sent");
        }
        // The format holds its target weakly. If that target is gone the lock gives null, which
        // differs from this and is refused too; a request with no format may go to any target.
        auto formatted = r->format_.target.lock();
        if (r->format_.kind != Request::Format::Kind::None && formatted.get() != this) {
            kernel().report(checks::rule::BadParameter, r->describe(), call,
                            "formatted for " +
                                (formatted ? formatted->describe() : std::string("a target that is gone")) +
                                ", sent to " + describe());
            r->status_ = STATUS_INVALID_PARAMETER;
            return false;
        }
        // Tested after the misuse checks, so an injected failure does not hide a driver error or
        // replace its status.
        if (injectFailure) {
            r->status_ = STATUS_INSUFFICIENT_RESOURCES;
            return false;
        }
        if (state_ == WdfIoTargetDeleted || state_ == WdfIoTargetClosed || deleted()) {
            r->status_ = STATUS_INVALID_DEVICE_STATE;
            return false;
        }
        // The request's fields and the list entry must change under one hold of the lock, because
        // cancelSent() relies on atTarget_ and sentTo_ agreeing with the lists.
        r->sentTo_ = std::static_pointer_cast<IoTarget>(shared_from_this());
        r->atTarget_ = true;
        r->holdFormattedMemory();
        r->cancelAtTarget_ = false;
        r->status_ = STATUS_PENDING;
        // A held request counts as sent: the caller gets true and the status stays pending until
        // start() or a cancel.
        hold = state_ == WdfIoTargetStopped && !ignoreState;
        if (hold) {
            held_.push_back(r);
            cancelHeld = r->cancelRequested_;
        } else {
            sent_.push(r);
        }
    }
    observeStep(RequestStep::Sent, *r, this);
    if (cancelHeld) {
        // Already cancelled: a stopped target does not keep it. The
        // completion comes after the send returns, as for any sent request.
        auto self = std::static_pointer_cast<IoTarget>(shared_from_this());
        kernel().scheduler().after(0, [self, r] { self->cancelSent(*r); });
    } else if (!hold) {
        submit(r);
    }
    return true;
}

// Hands over a request already on sent_. The lock is dropped around lowerSubmit(), so a cancel can
// arrive before the lower edge knows the request; the flags are therefore read again afterwards.
// The lower edge may get lowerCancel() twice for one request, once from the canceller and once
// from here.
void IoTarget::submit(const std::shared_ptr<Request>& r)
{
    {
        Guard guard(kernel().lock());
        r->inLowerSubmit_ = true;
    }
    lowerSubmit(*r);
    bool cancel;
    {
        Guard guard(kernel().lock());
        // The atTarget_ test skips a request that has already come back while this thread was in
        // lowerSubmit().
        r->inLowerSubmit_ = false;
        // A request cancelled before (or while) the lower edge took it is
        // cancelled now: the cancel must not be lost in between.
        cancel = (r->cancelRequested_ || r->cancelAtTarget_) && r->atTarget_;
    }
    if (cancel) {
        lowerCancel(*r);
    }
}

NTSTATUS IoTarget::sendSynchronously(const std::shared_ptr<Request>& r, LONGLONG timeout, const char* call,
                                     const void* callSite, bool* sent)
{
    if (sent) {
        *sent = false;
    }
    if (!requireIrqlAtMost(PASSIVE_LEVEL, call)) {
        r->setStatus(STATUS_INVALID_DEVICE_STATE);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Set before the send, since the request may finish on another thread before send() returns,
    // and cleared on each way out after that.
    auto synchronous = [&r](bool on) {
        Guard guard(r->kernel().lock());
        r->synchronousSend_ = on;
    };
    synchronous(true);
    if (!send(r, nullptr, call, callSite)) {
        synchronous(false);
        return r->status();
    }
    if (sent) {
        *sent = true;
    }
    // atTarget_, not the status, marks the end of the wait.
    auto doneYet = [&] {
        Guard guard(kernel().lock());
        return !r->atTarget_;
    };
    bool timedOut = false;
    if (timeout != 0) {
        std::uint64_t now = kernel().scheduler().now();
        // Converts 100-ns units to the scheduler's microseconds. A relative timeout of -10,000,000
        // is one second: with now at 500,000 the limit is 500,000 + 1,000,000 = 1,500,000.
        std::uint64_t limit =
            timeout < 0 ? now + static_cast<std::uint64_t>(-timeout) / 10 : static_cast<std::uint64_t>(timeout) / 10;
        // The time-out is an instant the clock reaches, whether or not anything else is due by then.
        kernel().scheduler().at(limit, [] {});
        // False means the request was still out when the run ended, so it is asked to cancel. It
        // still has to come back through the lower edge, which the next wait covers.
        if (!kernel().scheduler().runUntil(doneYet, limit)) {
            timedOut = true;
            cancelSent(*r);
        }
    }
    // With no timeout this is the only wait. If it fails, the hang has been reported and the
    // request may still be at the target.
    if (!kernel().waitFor(doneYet, call, *this)) {
        synchronous(false);
        return STATUS_IO_TIMEOUT;
    }
    synchronous(false);
    const NTSTATUS status = r->status();
    // Only a request that really ended as cancelled becomes a timeout; one that finished by itself
    // while the cancel was under way keeps its own status.
    return timedOut && status == STATUS_CANCELLED ? STATUS_IO_TIMEOUT : status;
}

bool IoTarget::cancelSent(Request& r)
{
    std::shared_ptr<Request> keep;
    bool wasHeld = false;
    {
        Guard guard(kernel().lock());
        // Also false when the request has already come back or was sent to another target, so a
        // late cancel does nothing.
        if (!r.atTarget_ || r.sentTo_.lock().get() != this) {
            return false;
        }
        // Completion may drop the last other reference, so this one keeps the request alive to the
        // end of the call.
        keep = std::static_pointer_cast<Request>(r.shared_from_this());
        wasHeld = std::find(held_.begin(), held_.end(), keep) != held_.end();
        r.cancelAtTarget_ = true;
    }
    observeStep(RequestStep::CancelSent, r, this);
    // The lower edge never saw a held request and could not return it, so it is completed
    // directly.
    if (wasHeld) {
        keep->completeFromLower(STATUS_CANCELLED, 0);
    } else {
        lowerCancel(r);
    }
    return true;
}

void IoTarget::lowerFinished(Request& r)
{
    Guard guard(kernel().lock());
    // A request is at most once in one of the two; most often the oldest returns first.
    auto same = [&](const std::shared_ptr<Request>& x) { return x.get() == &r; };
    // sent_ is tried first; a request cancelled while the target was stopped is found in held_
    // instead.
    if (!sent_.remove(r)) {
        auto waiting = std::find_if(held_.begin(), held_.end(), same);
        if (waiting != held_.end()) {
            held_.erase(waiting);
        }
    }
    // Counted under the same hold of the lock that removes the request, so quiet() cannot see an
    // empty list before the routine is counted.
    ++routinesRunning_;
    // Records that the routine runs on this thread, so that quiet() can leave it out.
    thisThread().completionRoutines.push_back(this);
}

void IoTarget::routineDone()
{
    Guard guard(kernel().lock());
    --routinesRunning_;
    auto& routines = thisThread().completionRoutines;
    // Routines can nest on a thread and the target may appear more than once, so the newest entry
    // goes. std::next(it).base() is the forward iterator to the element that it refers to.
    for (auto it = routines.rbegin(); it != routines.rend(); ++it) {
        if (*it == this) {
            routines.erase(std::next(it).base());
            break;
        }
    }
}

bool IoTarget::quiet(const std::vector<std::shared_ptr<Request>>* only) const
{
    Guard guard(kernel().lock());
    const auto& routines = thisThread().completionRoutines;
    // A stop called from inside a completion routine must not wait for that same routine. With two
    // running and one of them on this thread, 2 - 1 = 1 is still to come; with only its own, 1 - 1
    // = 0 and the target can be quiet.
    int mine = static_cast<int>(std::count(routines.begin(), routines.end(), this));
    if (routinesRunning_ - mine > 0) {
        return false;
    }
    if (!only) {
        return sent_.empty() && held_.empty();
    }
    // Held requests do not count here, so a stop can end while later sends wait for the start.
    for (auto& r : *only) {
        if (sent_.contains(*r)) {
            return false;
        }
    }
    return true;
}

NTSTATUS IoTarget::start(const char* call)
{
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    std::vector<std::shared_ptr<Request>> resume;
    {
        Guard guard(kernel().lock());
        if (state_ == WdfIoTargetDeleted || state_ == WdfIoTargetClosed) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        state_ = WdfIoTargetStarted;
        // Moved in one step, so each request stays on a list and in its order; submitting waits
        // until the lock is released. A cancel falling in between is picked up by submit().
        resume.swap(held_);
        sent_.append(resume);
    }
    for (auto& r : resume) {
        submit(r);
    }
    return STATUS_SUCCESS;
}

void IoTarget::stop(WDF_IO_TARGET_SENT_IO_ACTION action, const char* call)
{
    // The two waiting actions need PASSIVE_LEVEL; any other action returns at once and is allowed
    // up to DISPATCH_LEVEL.
    bool waits = action == WdfIoTargetCancelSentIo || action == WdfIoTargetWaitForSentIoToComplete;
    if (!requireIrqlAtMost(waits ? PASSIVE_LEVEL : DISPATCH_LEVEL, call)) {
        return;
    }
    std::vector<std::shared_ptr<Request>> sent, held;
    {
        Guard guard(kernel().lock());
        if (state_ == WdfIoTargetDeleted || state_ == WdfIoTargetClosed) {
            return;
        }
        state_ = WdfIoTargetStopped;
        sent = sent_.all();
        if (action == WdfIoTargetCancelSentIo) {
            // Copied, not moved: lowerFinished() erases each entry as it completes. Under the
            // other actions held requests stay for the next start.
            held = held_;
            for (auto& r : sent) {
                // Marked under the lock so that a request still on its way into lowerSubmit() is
                // cancelled by submit() afterwards.
                r->cancelAtTarget_ = true;
            }
        }
    }
    if (action == WdfIoTargetCancelSentIo) {
        for (auto& r : held) {
            r->completeFromLower(STATUS_CANCELLED, 0);
        }
        for (auto& r : sent) {
            lowerCancel(*r);
        }
    }
    if (waits) {
        // Wait for what was sent before the stop; requests sent meanwhile are held.
        kernel().waitFor([&] { return quiet(&sent); }, call, *this);
    }
}

void IoTarget::close(const char* call)
{
    std::vector<std::shared_ptr<Request>> sent, held;
    {
        Guard guard(kernel().lock());
        // A second close, such as the one from onDelete() after device removal, returns at once
        // without waiting.
        if (state_ == WdfIoTargetDeleted) {
            return;
        }
        // Set before the lists are copied and under the same lock, so no send can slip in after
        // the copy.
        state_ = WdfIoTargetDeleted;
        sent = sent_.all();
        held = held_;
        for (auto& r : sent) {
            r->cancelAtTarget_ = true;
        }
    }
    for (auto& r : held) {
        r->completeFromLower(STATUS_CANCELLED, 0);
    }
    for (auto& r : sent) {
        lowerCancel(*r);
    }
    // Without a list, quiet() needs both lists empty and no routine running on another thread.
    kernel().waitFor([&] { return quiet(); }, call, *this);
}

void IoTarget::onDelete()
{
    close("deleting the I/O target");
}

}  // namespace fw
