#include "framework/queue.h"

#include <algorithm>

#include "framework/device.h"
#include "framework/request.h"

namespace fw {

Queue::Queue(Kernel& kernel, std::weak_ptr<Device> device, const WDF_IO_QUEUE_CONFIG& config)
    : Object(kernel, "WDFQUEUE"), device_(std::move(device)), config_(config)
{
    syncLock = &ownLock_;
}

std::string Queue::note() const
{
    std::string text = config_.DefaultQueue ? "default, " : "";
    text += config_.DispatchType == WdfIoQueueDispatchParallel     ? "parallel"
            : config_.DispatchType == WdfIoQueueDispatchSequential ? "sequential"
                                                                   : "manual";
    if (synchronized) {
        text += passiveCallbacks ? ", synchronized, passive" : ", synchronized";
    }
    return text;
}

std::vector<std::shared_ptr<Request>> Queue::presented() const
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    return presented_;
}

std::size_t Queue::waiting() const
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    return waiting_.size();
}

void Queue::enqueue(const std::shared_ptr<Request>& r)
{
    auto dev = device_.lock();
    bool wake;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        r->queue = std::static_pointer_cast<Queue>(shared_from_this());
        r->presented = false;
        waiting_.push_back(r);
        wake = dev && powerManaged && dev->idle;
    }
    if (wake) {
        dev->leaveIdle();  // a request for an idle device powers it up first
    }
    dispatch();
}

void Queue::dispatch()
{
    for (;;) {
        std::shared_ptr<Request> next;
        {
            std::lock_guard<std::recursive_mutex> guard(kernel().lock());
            if (!started_ || deleted() || waiting_.empty() || config_.DispatchType == WdfIoQueueDispatchManual) {
                return;
            }
            auto dev = device_.lock();
            if (dev && !dev->powered && powerManaged) {
                return;
            }
            std::size_t limit = 1;
            if (config_.DispatchType == WdfIoQueueDispatchParallel) {
                ULONG n = config_.Settings.Parallel.NumberOfPresentedRequests;
                limit = n == 0 ? std::size_t(-1) : std::size_t(n);
            }
            if (presented_.size() >= limit) {
                return;
            }
            next = waiting_.front();
            waiting_.pop_front();
            if (dev) {
                dev->lastIoUs = kernel().scheduler().now();
            }
            bool zeroLength = (next->type == WdfRequestTypeRead || next->type == WdfRequestTypeWrite) &&
                              next->length == 0 && !config_.AllowZeroLengthRequests;
            if (zeroLength) {
                next->queue.reset();
            } else {
                presented_.push_back(next);
                next->presented = true;
            }
        }
        if (!next->presented) {
            // The queue does not take zero-length reads and writes: the framework completes them.
            next->completeByFramework(STATUS_SUCCESS, 0);
            continue;
        }
        present(next);
    }
}

void Queue::present(const std::shared_ptr<Request>& r)
{
    WDFQUEUE q = queueHandle();
    WDFREQUEST h = static_cast<WDFREQUEST>(r->handle());
    switch (r->type) {
    case WdfRequestTypeRead:
        if (config_.EvtIoRead) {
            callback("EvtIoRead", r, [&] { config_.EvtIoRead(q, h, r->length); });
            return;
        }
        break;
    case WdfRequestTypeWrite:
        if (config_.EvtIoWrite) {
            callback("EvtIoWrite", r, [&] { config_.EvtIoWrite(q, h, r->length); });
            return;
        }
        break;
    case WdfRequestTypeDeviceControl:
        if (config_.EvtIoDeviceControl) {
            callback("EvtIoDeviceControl", r, [&] {
                config_.EvtIoDeviceControl(q, h, r->outputLength, r->inputLength, r->ioControlCode);
            });
            return;
        }
        break;
    case WdfRequestTypeDeviceControlInternal:
        if (config_.EvtIoInternalDeviceControl) {
            callback("EvtIoInternalDeviceControl", r, [&] {
                config_.EvtIoInternalDeviceControl(q, h, r->outputLength, r->inputLength, r->ioControlCode);
            });
            return;
        }
        break;
    default:
        break;
    }
    if (config_.EvtIoDefault) {
        callback("EvtIoDefault", r, [&] { config_.EvtIoDefault(q, h); });
        return;
    }
    // No callback for this type: the framework fails it.
    r->completeByFramework(STATUS_INVALID_DEVICE_REQUEST, 0);
}

void Queue::callback(const char* name, const std::shared_ptr<Request>& r, const std::function<void()>& fn, bool cancel)
{
    KIRQL irql = passiveCallbacks ? PASSIVE_LEVEL : DISPATCH_LEVEL;
    if (cancel && !(synchronized && passiveCallbacks)) {
        irql = DISPATCH_LEVEL;
    }
    std::string object = r ? r->describe() : describe();
    if (synchronized) {
        std::lock_guard<std::recursive_mutex> guard(*syncLock);
        callDriver(kernel(), irql, name, object, fn);
    } else {
        callDriver(kernel(), irql, name, object, fn);
    }
}

void Queue::requestDone(Request& r)
{
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        auto same = [&](const std::shared_ptr<Request>& x) { return x.get() == &r; };
        presented_.erase(std::remove_if(presented_.begin(), presented_.end(), same), presented_.end());
        waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), same), waiting_.end());
        if (auto dev = device_.lock()) {
            dev->lastIoUs = kernel().scheduler().now();
        }
    }
    dispatch();
}

std::shared_ptr<Request> Queue::takeNext()
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    if (waiting_.empty()) {
        return nullptr;
    }
    auto r = waiting_.front();
    waiting_.pop_front();
    presented_.push_back(r);
    r->presented = true;
    return r;
}

bool Queue::cancelWaiting(Request& r)
{
    std::shared_ptr<Request> found;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (it->get() == &r) {
                found = *it;
                waiting_.erase(it);
                break;
            }
        }
        if (found && config_.EvtIoCanceledOnQueue) {
            presented_.push_back(found);
            found->presented = true;
        }
    }
    if (!found) {
        return false;
    }
    if (config_.EvtIoCanceledOnQueue) {
        WDFQUEUE q = queueHandle();
        WDFREQUEST h = static_cast<WDFREQUEST>(found->handle());
        callback("EvtIoCanceledOnQueue", found, [&] { config_.EvtIoCanceledOnQueue(q, h); });
    } else {
        found->completeByFramework(STATUS_CANCELLED, 0);
    }
    return true;
}

void Queue::stopForPower(bool purge)
{
    std::vector<std::shared_ptr<Request>> held;
    std::deque<std::shared_ptr<Request>> waiting;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        started_ = false;
        if (!powerManaged && !purge) {
            started_ = true;
            return;
        }
        held = presented_;
        if (purge) {
            waiting.swap(waiting_);
        }
    }
    for (auto& r : waiting) {
        r->completeByFramework(STATUS_CANCELLED, 0);
    }
    WDFQUEUE q = queueHandle();
    for (auto& r : held) {
        ULONG flags = purge ? WdfRequestStopActionPurge : WdfRequestStopActionSuspend;
        PFN_WDF_REQUEST_CANCEL routine = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(kernel().lock());
            if (r->completed) {
                continue;
            }
            r->stopAcknowledged = false;
            if (r->cancelState == Request::CancelState::Cancelable) {
                flags |= WdfRequestStopRequestCancelable;
            }
        }
        if (config_.EvtIoStop) {
            WDFREQUEST h = static_cast<WDFREQUEST>(r->handle());
            callback("EvtIoStop", r, [&] { config_.EvtIoStop(q, h, flags); });
        }
        if (!purge) {
            continue;
        }
        // A purge cancels what the driver still holds marked cancelable.
        {
            std::lock_guard<std::recursive_mutex> guard(kernel().lock());
            if (!r->completed && r->cancelState == Request::CancelState::Cancelable) {
                r->cancelRequested = true;
                r->cancelState = Request::CancelState::Claimed;
                routine = r->cancelRoutine;
            }
        }
        if (routine) {
            invokeCancelRoutine(r, routine);
        }
    }
}

void Queue::start()
{
    std::vector<std::shared_ptr<Request>> resume;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        started_ = true;
        for (auto& r : presented_) {
            if (r->stopAcknowledged) {
                r->stopAcknowledged = false;
                resume.push_back(r);
            }
        }
    }
    if (config_.EvtIoResume) {
        WDFQUEUE q = queueHandle();
        for (auto& r : resume) {
            WDFREQUEST h = static_cast<WDFREQUEST>(r->handle());
            callback("EvtIoResume", r, [&] { config_.EvtIoResume(q, h); });
        }
    }
    dispatch();
}

}  // namespace fw
