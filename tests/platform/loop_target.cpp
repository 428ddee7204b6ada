/*
 * Plays the lower edge for requests sent to an I/O target: a submit marks the request pending and
 * schedules its completion, while a cancel schedules another with STATUS_CANCELLED. Both end in
 * the same finish step, where whichever first erases the request from the mutex-guarded pending
 * set completes it and the other does nothing.
 */
#include "loop_target.h"

namespace testing_support {

LoopTarget::LoopTarget(fw::Kernel& kernel, std::weak_ptr<fw::Device> device)
    : IoTarget(kernel, "WDFIOTARGET", std::move(device))
{}

void LoopTarget::lowerSubmit(fw::Request& r)
{
    // Owning pointer for the scheduled callback: pending_ stores raw addresses and keeps no
    // request alive.
    auto request = std::static_pointer_cast<fw::Request>(r.shared_from_this());
    if (beforeSubmit) {
        beforeSubmit(r);
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++submitted;
        pending_.insert(&r);
    }
    if (holdForever) {
        return;
    }
    // Copied now, so changing status or information later does not alter a request already in
    // flight.
    NTSTATUS s = status;
    ULONG_PTR info = information;
    auto self = std::static_pointer_cast<LoopTarget>(shared_from_this());
    kernel().scheduler().after(delayUs, [self, request, s, info] { self->finish(request, s, info); });
}

void LoopTarget::lowerCancel(fw::Request& r)
{
    auto request = std::static_pointer_cast<fw::Request>(r.shared_from_this());
    auto self = std::static_pointer_cast<LoopTarget>(shared_from_this());
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A cancel that comes before the request is pending, or after it finished, is neither
        // counted nor scheduled.
        if (!pending_.count(&r)) {
            return;
        }
        ++cancelled;
    }
    kernel().scheduler().after(0, [self, request] { self->finish(request, STATUS_CANCELLED, 0); });
}

void LoopTarget::finish(const std::shared_ptr<fw::Request>& r, NTSTATUS s, ULONG_PTR info)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (pending_.erase(r.get()) == 0) {
            return;  // already finished (cancel and completion raced)
        }
    }
    if (beforeFinish) {
        beforeFinish();
    }
    r->completeFromLower(s, info);
}

WDFIOTARGET createLoopTarget(WDFDEVICE device)
{
    auto d = fw::object<fw::Device>(device, "createLoopTarget");
    auto t = d->kernel().objects().create<LoopTarget>(d, d->kernel(), d);
    d->addTarget(t);
    return t->ioTargetHandle();
}

std::shared_ptr<LoopTarget> loopTargetOf(WDFIOTARGET target)
{
    return fw::Kernel::require("loopTargetOf").objects().peek<LoopTarget>(target);
}

}  // namespace testing_support
