/*
 * Keeps a WDF I/O queue's requests in two lists, waiting_ for those not yet given to the driver
 * and presented_ for those it holds, and moves them between the two. Arrivals, completions and
 * restarts all end in dispatch, which repeats nextToPresent and present until nothing more may be
 * handed out. Lists and request state change under the kernel lock, while driver callbacks and
 * framework completions run after it is released. Between stopForPower and start, dispatch
 * presents nothing from a stopped queue. The free functions at the end forward or requeue a
 * request the driver holds, or acknowledge a stop.
 */
#include "framework/queue.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "framework/device.h"
#include "framework/observer.h"
#include "framework/request.h"
#include "framework/thread_state.h"

namespace fw {

namespace {
// A dispatch loop of this thread (ThreadState::dispatchLoops) for its scope: a
// request completed, forwarded or requeued inside a callback of such a loop
// (or one left to this thread when it leaves the scope) is presented by that
// loop, not from inside the callback: the framework never calls a queue's
// callbacks from inside one of them.
class DispatchMark {
public:
    DispatchMark(const Queue* q, int depth) : loops_(thisThread().dispatchLoops), index_(loops_.size())
    {
        loops_.push_back({q, depth, false});
    }
    // Removes the last entry, which is this mark's own because marks are scoped objects and end in
    // the reverse order of their creation.
    ~DispatchMark() { loops_.pop_back(); }
    DispatchMark(const DispatchMark&) = delete;
    DispatchMark& operator=(const DispatchMark&) = delete;
    // Whether the loop must look again, once.
    bool takeAgain() { return std::exchange(loops_[index_].again, false); }

private:
    std::vector<ThreadState::DispatchLoop>& loops_;
    // An index and not a pointer: a callback can start another queue's loop on this thread, and
    // that push may move the vector's elements.
    std::size_t index_;
};

// The loop of `q` on this thread at this depth, told to look again; false when there is none.
bool tellLoopOnThisThread(const Queue* q, int depth)
{
    for (auto& loop : thisThread().dispatchLoops) {
        // The depth must match as well. A loop of the same queue at another scheduler event depth
        // does not count, and dispatch then starts a loop of its own.
        if (loop.queue == q && loop.depth == depth) {
            loop.again = true;
            return true;
        }
    }
    return false;
}
}  // namespace

Queue::Queue(Kernel& kernel, std::weak_ptr<Device> device, const WDF_IO_QUEUE_CONFIG& config)
    : Object(kernel, "WDFQUEUE"), device_(std::move(device)), config_(config), ownScope_(kernel.locking())
{
    // The default is the queue's own scope; inheritFrom replaces it when synchronization is
    // device-wide.
    scope = &ownScope_;
}

std::shared_ptr<Queue> Queue::self()
{
    // Works once a shared_ptr owns the queue, so it cannot be used from the constructor.
    return std::static_pointer_cast<Queue>(shared_from_this());
}

namespace {
// "default, parallel, synchronized" and the like, from a queue's facts (Queue::noteFacts).
std::string queueNote(const Object::NoteFacts& f)
{
    std::string text = f.a ? "default, " : "";
    text += f.b == WdfIoQueueDispatchParallel     ? "parallel"
            : f.b == WdfIoQueueDispatchSequential ? "sequential"
                                                  : "manual";
    if (f.c & 1) {
        text += ", synchronized";
    }
    if (f.c & 2) {
        text += ", passive";
    }
    return text;
}
}  // namespace

Object::NoteFacts Queue::noteFacts() const
{
    NoteFacts f;
    f.write = queueNote;
    f.a = config_.DefaultQueue ? 1 : 0;
    f.b = static_cast<std::uint64_t>(config_.DispatchType);
    // Bit 0 stands for synchronized and bit 1 for passive. A default parallel queue with both has
    // the value 3 and reads "default, parallel, synchronized, passive".
    f.c = (synchronized ? 1u : 0u) | (passiveCallbacks ? 2u : 0u);
    return f;
}

std::string Queue::note() const
{
    return queueNote(noteFacts());
}

// Settles the queue's scope, execution level and power management. The device's value is used
// where the attributes are null, ask to inherit, or hold the Invalid value.
void Queue::inheritFrom(Device& d, const WDF_OBJECT_ATTRIBUTES* attributes)
{
    WDF_SYNCHRONIZATION_SCOPE scope =
        attributes ? attributes->SynchronizationScope : WdfSynchronizationScopeInheritFromParent;
    if (scope == WdfSynchronizationScopeInheritFromParent || scope == WdfSynchronizationScopeInvalid) {
        scope = d.synchronizationScope;
    }
    WDF_EXECUTION_LEVEL level = attributes ? attributes->ExecutionLevel : WdfExecutionLevelInheritFromParent;
    if (level == WdfExecutionLevelInheritFromParent || level == WdfExecutionLevelInvalid) {
        level = d.executionLevel;
    }
    passiveCallbacks = level == WdfExecutionLevelPassive;
    if (scope == WdfSynchronizationScopeQueue || scope == WdfSynchronizationScopeDevice) {
        synchronized = true;
        if (scope == WdfSynchronizationScopeDevice) {
            // The local variable hides the member of the same name, hence this->. Queues that take
            // the device's scope share one object, while queue scope keeps ownScope_.
            this->scope = &d.syncScope();
        }
    }
    // WdfUseDefault counts as power-managed too, since it differs from WdfFalse.
    powerManaged = config_.PowerManaged != WdfFalse;
}

// Polls until the driver holds nothing and then calls `done` once. Requests still in waiting_ do
// not delay it, because holdsRequests looks at presented_ alone. A null `done` starts no polling.
void Queue::whenDrained(PFN_WDF_IO_QUEUE_STATE done, WDFCONTEXT context)
{
    if (!done) {
        return;
    }
    if (!holdsRequests()) {
        WDFQUEUE h = queueHandle();
        callDriver(kernel(), DISPATCH_LEVEL, "EvtIoQueueState", *this, [&] { done(h, context); });
        return;
    }
    // The scheduled call owns a reference to the queue, so the queue stays alive until the poll
    // ends.
    kernel().scheduler().after(100, [me = self(), done, context] { me->whenDrained(done, context); });
}

bool Queue::started() const
{
    Guard guard(kernel().lock());
    return started_;
}

std::vector<std::shared_ptr<Request>> Queue::presented() const
{
    Guard guard(kernel().lock());
    // Returns a copy, so a caller can walk it without the lock while completions change the list.
    return presented_;
}

bool Queue::holdsRequests() const
{
    Guard guard(kernel().lock());
    return !presented_.empty();
}

bool Queue::busy() const
{
    Guard guard(kernel().lock());
    // Counts waiting requests too, unlike holdsRequests. Device::idleDueAt uses this, so a request
    // not yet presented also keeps the device from going idle.
    return !presented_.empty() || !waiting_.empty();
}

std::size_t Queue::waiting() const
{
    Guard guard(kernel().lock());
    return waiting_.size();
}

// Adds a request to the queue, wakes an idle device if needed, and tries to present. If the device
// is still on its way down, leaveIdle merely notes the wish to wake; dispatch then finds it
// unpowered, and the later powerUp presents the request through start.
void Queue::enqueue(const std::shared_ptr<Request>& r, Place place)
{
    auto dev = device_.lock();
    bool wake;
    {
        Guard guard(kernel().lock());
        r->queue_ = std::static_pointer_cast<Queue>(shared_from_this());
        r->presented_ = false;
        if (place == Place::Head) {
            waiting_.push_front(r);
        } else {
            waiting_.push_back(r);
        }
        // Read under the same lock as the insertion. Device::enterIdleIfDue tests busy() and sets
        // idle under that lock, so either it sees this request or this line sees the device idle.
        wake = dev && powerManaged && dev->idle;
    }
    if (wake) {
        dev->leaveIdle();  // a request for an idle device powers it up first
    }
    dispatch();
}

// Hands waiting requests to the driver until none may go. It may be called at any change, because
// each reason to hold back is checked on the way.
void Queue::dispatch()
{
    int depth = schedulerEventDepth();
    if (tellLoopOnThisThread(this, depth)) {
        return;  // the loop below this callback presents it
    }
    if (passiveCallbacks && currentIrql() > PASSIVE_LEVEL) {
        bool work;
        {
            Guard guard(kernel().lock());
            work = started_ && !deleted() && !waiting_.empty() && config_.DispatchType != WdfIoQueueDispatchManual;
        }
        // Tested first so that no event is scheduled for an empty, stopped or manual queue. Power
        // and the presentation limit are left to nextToPresent.
        if (work) {
            // A passive-level queue is served from a worker thread.
            auto me = self();
            kernel().scheduler().after(0, [me] { me->dispatch(); });
        }
        return;
    }
    // Stays in place for the whole loop, so a dispatch made from inside a callback at this depth
    // sets the flag and returns instead of recursing.
    DispatchMark mark(this, depth);
    // The deferred call holds the queue weakly and does nothing if the queue is gone by then.
    std::weak_ptr<Queue> weak = self();
    for (;;) {
        // A taken scope is not waited for: its holder presents the request
        // when it leaves.
        if (synchronized && !scope->enterOrDefer([weak] {
                if (auto q = weak.lock()) {
                    q->dispatch();
                }
            })) {
            return;
        }
        // One request is chosen per pass, after the scope is entered, and the scope is left again
        // between passes.
        auto next = nextToPresent();
        if (next) {
            present(next);
        }
        if (synchronized) {
            scope->leave();  // may hand this loop what waited for the scope
        }
        // Take a sequential queue with A and B waiting. Pass 1 presents A, whose completion inside
        // the callback sets the flag; pass 2 presents B, which the driver keeps. Pass 3 finds the
        // limit reached but consumes the flag, and pass 4 finds nothing and ends the loop.
        if (!next && !mark.takeAgain()) {
            return;
        }
    }
}

// Moves the first waiting request to presented_ and returns it, or returns null when the queue may
// not present now. It loops because a zero-length request can be completed here, after which the
// next one is tried.
std::shared_ptr<Request> Queue::nextToPresent()
{
    for (;;) {
        std::shared_ptr<Request> next;
        {
            Guard guard(kernel().lock());
            if (!started_ || deleted() || waiting_.empty() || config_.DispatchType == WdfIoQueueDispatchManual) {
                return nullptr;
            }
            auto dev = device_.lock();
            // The request stays in waiting_ until Device::powerUp sets powered and calls start.
            if (dev && !dev->powered && powerManaged) {
                return nullptr;
            }
            std::size_t limit = 1;
            if (config_.DispatchType == WdfIoQueueDispatchParallel) {
                ULONG n = config_.Settings.Parallel.NumberOfPresentedRequests;
                // In a parallel queue, 0 means no limit. With 4, a fifth request waits until one
                // of the four leaves presented_; a sequential queue keeps the limit of 1.
                limit = n == 0 ? std::size_t(-1) : std::size_t(n);
            }
            if (presented_.size() >= limit) {
                return nullptr;
            }
            next = waiting_.front();
            waiting_.pop_front();
            if (dev) {
                dev->lastIoUs = kernel().scheduler().now();
            }
            bool zeroLength = (next->type == WdfRequestTypeRead || next->type == WdfRequestTypeWrite) &&
                              next->length == 0 && !config_.AllowZeroLengthRequests;
            if (!zeroLength) {
                // Recorded under the lock, before the driver sees the request, so another thread's
                // dispatch already counts it against the limit.
                presented_.push_back(next);
                next->presented_ = true;
                return next;
            }
            // Detached from the queue first, as it is in neither list when it is completed outside
            // the lock.
            next->queue_.reset();
        }
        // The queue does not take zero-length reads and writes: the framework completes them.
        next->completeByFramework(STATUS_SUCCESS, 0);
    }
}

// Runs a driver callback through callDriver and names the request as the object concerned, or the
// queue when `r` is null.
template <class F>
void Queue::invoke(const char* name, const std::shared_ptr<Request>& r, F&& fn, KIRQL irql)
{
    // Optional because queues that are not power-managed need no such scope. Declared out here so
    // that it lasts until the callback has returned.
    std::optional<PowerPathScope> powerPath;
    if (powerManaged) {
        powerPath.emplace(name);
    }
    callDriver(kernel(), irql, name, r ? static_cast<const Object&>(*r) : *this, fn);
}

// Calls the driver's callback for the request's type. A type without a callback of its own falls
// out of the switch to EvtIoDefault, and without that too the request is failed.
void Queue::present(const std::shared_ptr<Request>& r)
{
    observeStep(RequestStep::Presented, *r, this);
    // Under a spin-lock scope at DISPATCH_LEVEL; otherwise at the IRQL the
    // framework presents from (callDriver never lowers it).
    KIRQL irql = synchronized && !passiveCallbacks ? DISPATCH_LEVEL : PASSIVE_LEVEL;
    WDFQUEUE q = queueHandle();
    WDFREQUEST h = static_cast<WDFREQUEST>(r->handle());
    const auto& c = config_;
    switch (r->type) {
    case WdfRequestTypeRead:
        if (c.EvtIoRead) {
            invoke(
                "EvtIoRead", r, [&] { c.EvtIoRead(q, h, r->length); }, irql);
            return;
        }
        break;
    case WdfRequestTypeWrite:
        if (c.EvtIoWrite) {
            invoke(
                "EvtIoWrite", r, [&] { c.EvtIoWrite(q, h, r->length); }, irql);
            return;
        }
        break;
    case WdfRequestTypeDeviceControl:
        if (c.EvtIoDeviceControl) {
            invoke(
                "EvtIoDeviceControl", r,
                [&] { c.EvtIoDeviceControl(q, h, r->outputLength, r->inputLength, r->ioControlCode); }, irql);
            return;
        }
        break;
    case WdfRequestTypeDeviceControlInternal:
        if (c.EvtIoInternalDeviceControl) {
            invoke(
                "EvtIoInternalDeviceControl", r,
                [&] { c.EvtIoInternalDeviceControl(q, h, r->outputLength, r->inputLength, r->ioControlCode); }, irql);
            return;
        }
        break;
    default: break;
    }
    if (c.EvtIoDefault) {
        invoke(
            "EvtIoDefault", r, [&] { c.EvtIoDefault(q, h); }, irql);
        return;
    }
    // No callback for this type: the framework fails it.
    r->completeByFramework(STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Runs a queue callback that does not come from dispatch, such as EvtIoStop or EvtIoResume, under
// the queue's IRQL and scope rules. It may return before `fn` has run, so `fn` must own or copy
// what it uses.
void Queue::callback(const char* name, const std::shared_ptr<Request>& r, std::function<void()> fn, bool cancel)
{
    // A cancel callback keeps the passive level only if the queue is synchronized. On a passive
    // queue without synchronization it runs at DISPATCH_LEVEL straight away.
    bool passive = passiveCallbacks && (!cancel || synchronized);
    // Holds the queue and the request alive until it runs. The name is kept as a bare pointer, so
    // it must be a lasting string such as a literal.
    auto later = [me = self(), name, r, fn, cancel] { me->callback(name, r, fn, cancel); };
    if (passive && currentIrql() > PASSIVE_LEVEL) {
        kernel().scheduler().after(0, later);  // from a worker thread at PASSIVE_LEVEL
        return;
    }
    KIRQL irql = passive ? PASSIVE_LEVEL : (cancel || synchronized) ? DISPATCH_LEVEL : PASSIVE_LEVEL;
    if (!synchronized) {
        invoke(name, r, fn, irql);
        return;
    }
    switch (scope->enter()) {
    case SyncScope::Entry::Entered:
        invoke(name, r, fn, irql);
        scope->leave();
        return;
    case SyncScope::Entry::HeldByCaller:
        // The caller is the scope's own callback (it marked an already
        // cancelled request cancelable, purged its own queue, ...): the
        // framework holds the presentation lock, so what it would call runs
        // once that callback has returned.
    case SyncScope::Entry::HeldBelow: scope->whenFree(later); return;
    }
}

// Takes a request out of whichever list has it and lets the queue present another. The list entry
// may be the last reference, so a caller that goes on using the request needs its own.
void Queue::requestDone(Request& r)
{
    {
        Guard guard(kernel().lock());
        auto same = [&](const std::shared_ptr<Request>& x) { return x.get() == &r; };
        presented_.erase(std::remove_if(presented_.begin(), presented_.end(), same), presented_.end());
        waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), same), waiting_.end());
        if (auto dev = device_.lock()) {
            // Restarts the idle timeout: with 5 seconds set and a request done at 2,000,000
            // microseconds, idleDueAt gives 7,000,000.
            dev->lastIoUs = kernel().scheduler().now();
        }
    }
    dispatch();
}

// Gives the caller the oldest waiting request. The checks nextToPresent makes on state, power and
// limit are not applied here.
std::shared_ptr<Request> Queue::takeNext()
{
    Guard guard(kernel().lock());
    if (waiting_.empty()) {
        return nullptr;
    }
    auto r = waiting_.front();
    waiting_.pop_front();
    presented_.push_back(r);
    r->presented_ = true;
    return r;
}

// Looks for a waiting request without removing it; the one returned carries an added reference.
// With A, B, C waiting and no file filter, `after` = B gives C, `after` = C gives null, and an
// `after` no longer in the list gives null with afterGone set.
std::shared_ptr<Request> Queue::findWaiting(const Request* after, const Object* file, bool& afterGone)
{
    Guard guard(kernel().lock());
    auto it = waiting_.begin();
    afterGone = false;
    if (after) {
        it = std::find_if(waiting_.begin(), waiting_.end(), [after](const auto& w) { return w.get() == after; });
        if (it == waiting_.end()) {
            afterGone = true;
            return nullptr;
        }
        ++it;
    }
    it = std::find_if(it, waiting_.end(), [file](const auto& w) { return !file || w->file.get() == file; });
    if (it == waiting_.end()) {
        return nullptr;
    }
    (*it)->reference(nullptr);
    return *it;
}

// Moves one particular waiting request to presented_, or returns false if it is no longer waiting,
// as after a cancellation.
bool Queue::takeWaiting(Request& r)
{
    Guard guard(kernel().lock());
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&r](const auto& w) { return w.get() == &r; });
    if (it == waiting_.end()) {
        return false;
    }
    // Copied before the erase, which invalidates the iterator.
    presented_.push_back(*it);
    (*it)->presented_ = true;
    waiting_.erase(it);
    return true;
}

void Queue::cancelArriving(const std::shared_ptr<Request>& r)
{
    {
        Guard guard(kernel().lock());
        // Placed in waiting_ just so that cancelWaiting finds it there; dispatch is not called in
        // between.
        r->queue_ = self();
        r->presented_ = false;
        waiting_.push_back(r);
    }
    cancelWaiting(*r);
}

// Cancels a request that is still waiting; false means that it was not in waiting_.
bool Queue::cancelWaiting(Request& r)
{
    std::shared_ptr<Request> found;
    {
        Guard guard(kernel().lock());
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (it->get() == &r) {
                found = *it;
                waiting_.erase(it);
                break;
            }
        }
        if (found && config_.EvtIoCanceledOnQueue) {
            // The driver owns the request again until it completes it, so it counts as presented,
            // towards the limit as well. This happens under the same lock as the removal, so no
            // other thread finds it in neither list.
            presented_.push_back(found);
            found->presented_ = true;
        }
    }
    if (!found) {
        return false;
    }
    if (config_.EvtIoCanceledOnQueue) {
        WDFQUEUE q = queueHandle();
        WDFREQUEST h = static_cast<WDFREQUEST>(found->handle());
        callback("EvtIoCanceledOnQueue", found, [fn = config_.EvtIoCanceledOnQueue, q, h] { fn(q, h); });
    } else {
        found->completeByFramework(STATUS_CANCELLED, 0);
    }
    return true;
}

// Stops presenting and tells the driver about each request it holds. A purge also cancels the
// waiting requests and the held ones marked cancelable, whereas a plain stop keeps the waiting
// ones for start.
void Queue::stopForPower(bool purge, bool byDriver)
{
    std::vector<std::shared_ptr<Request>> held;
    std::deque<std::shared_ptr<Request>> waiting;
    {
        Guard guard(kernel().lock());
        started_ = false;
        // Without purge or byDriver, a queue that is not power-managed gets no EvtIoStop.
        if (!powerManaged && !purge && !byDriver) {
            started_ = true;
            return;
        }
        // Works from a copy, as the callbacks below can complete requests and change presented_.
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
            Guard guard(kernel().lock());
            if (r->completed_) {
                continue;
            }
            // Clears the answer to an earlier stop, so that Device::waitForHeldRequests waits for
            // an answer to this one.
            r->stopAcknowledged_ = false;
            if (r->cancelState_ == Request::CancelState::Cancelable) {
                flags |= WdfRequestStopRequestCancelable;
            }
            // The request stays valid for the callback even if a completion on another
            // thread finishes it meanwhile, as the framework keeps it for its callbacks.
            r->reference(this);
        }
        if (config_.EvtIoStop) {
            WDFREQUEST h = static_cast<WDFREQUEST>(r->handle());
            callback("EvtIoStop", r, [fn = config_.EvtIoStop, q, h, flags] { fn(q, h, flags); });
        }
        r->dereference(this, "EvtIoStop");
        if (!purge) {
            continue;
        }
        // A purge cancels what the driver still holds marked cancelable.
        {
            Guard guard(kernel().lock());
            // Tested again because EvtIoStop may have completed the request or changed its cancel
            // state. Setting Claimed under the lock keeps another test for Cancelable from picking
            // the same routine.
            if (!r->completed_ && r->cancelState_ == Request::CancelState::Cancelable) {
                r->cancelRequested_ = true;
                r->cancelState_ = Request::CancelState::Claimed;
                routine = r->cancelRoutine_;
            }
        }
        if (routine) {
            invokeCancelRoutine(r, routine);
        }
    }
}

// Lets the queue present again, first offering EvtIoResume for the requests whose stop the driver
// acknowledged while keeping them.
void Queue::start()
{
    std::vector<std::shared_ptr<Request>> resume;
    {
        Guard guard(kernel().lock());
        started_ = true;
        // Gathered under the lock and called after it is released; clearing the flag gives one
        // resume for each acknowledgement.
        for (auto& r : presented_) {
            if (r->stopAcknowledged_) {
                r->stopAcknowledged_ = false;
                resume.push_back(r);
            }
        }
    }
    if (config_.EvtIoResume) {
        WDFQUEUE q = queueHandle();
        for (auto& r : resume) {
            WDFREQUEST h = static_cast<WDFREQUEST>(r->handle());
            callback("EvtIoResume", r, [fn = config_.EvtIoResume, q, h] { fn(q, h); });
        }
    }
    dispatch();
}

// ---------------- what the driver does with a request it holds ----------------

NTSTATUS forwardToQueue(const std::shared_ptr<Request>& r, const std::shared_ptr<Queue>& dest, const char* call)
{
    // Held as a shared_ptr because the request's own link to its queue is weak.
    std::shared_ptr<Queue> source;
    bool cancelled = false;
    {
        Guard guard(r->kernel().lock());
        source = r->queue_.lock();
        if (r->origin() != Request::Origin::Framework || !r->presented_ || !source) {
            r->kernel().report(checks::rule::BadParameter, r->describe(), call,
                               "only a request the driver received from a queue can be forwarded");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // Refused without a report, unlike the other failures here.
        if (source == dest) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (source->device() != dest->device()) {
            r->kernel().report(checks::rule::BadParameter, r->describe(), call,
                               "the queues belong to different devices");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (r->cancelState_ != Request::CancelState::NotCancelable) {
            r->kernel().report(checks::rule::Cancel, r->describe(), call, "a cancelable request cannot be forwarded");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (r->atTarget_) {
            r->kernel().report(checks::rule::BadParameter, r->describe(), call, "the request is at an I/O target");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // Cleared under the lock that covered the checks, so a second forward of the same request
        // fails the presented_ test.
        r->presented_ = false;
        cancelled = r->cancelRequested_;
    }
    // Frees the place in the source queue, which may present its next request before this one
    // reaches `dest`.
    source->requestDone(*r);
    if (cancelled) {
        // Cancelled while the driver held it: it is cancelled in its new queue, which
        // hands it to its EvtIoCanceledOnQueue when it has one.
        dest->cancelArriving(r);
        return STATUS_SUCCESS;
    }
    // Reported before enqueue, which may present the request at once; the observer thus sees
    // Forwarded ahead of Presented.
    observeStep(RequestStep::Forwarded, *r, dest.get());
    dest->enqueue(r);
    return STATUS_SUCCESS;
}

NTSTATUS requeue(const std::shared_ptr<Request>& r, const char* call)
{
    auto q = r->queue();
    if (!q || !r->presented()) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (q->config().DispatchType != WdfIoQueueDispatchManual) {
        r->kernel().report(checks::rule::BadParameter, r->describe(), call,
                           "only a request from a manual queue can be requeued");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    {
        Guard guard(r->kernel().lock());
        r->presented_ = false;
    }
    // Must come before enqueue: requestDone removes the request from waiting_ too, and would take
    // it out again if the order were reversed.
    q->requestDone(*r);
    // Back where it was taken from: the next retrieval hands it out again.
    q->enqueue(r, Queue::Place::Head);
    return STATUS_SUCCESS;
}

void acknowledgeStop(const std::shared_ptr<Request>& r, bool requeue, const char* call)
{
    std::shared_ptr<Queue> q;
    {
        Guard guard(r->kernel().lock());
        q = r->queue_.lock();
        // started() takes the kernel lock again while it is held here, so this relies on the lock
        // being recursive.
        if (!r->presented_ || !q || q->started()) {
            r->kernel().report(checks::rule::StopAcknowledge, r->describe(), call,
                               "acknowledged a stop that is not in progress for this request");
            return;
        }
        if (r->cancelState_ == Request::CancelState::Cancelable && requeue) {
            r->kernel().report(checks::rule::Cancel, r->describe(), call, "a cancelable request cannot be requeued");
            return;
        }
        // This is what Device::waitForHeldRequests looks for in a power-down: the driver may keep
        // the request and the device may still leave D0.
        r->stopAcknowledged_ = true;
        if (requeue) {
            r->presented_ = false;
        }
    }
    if (requeue) {
        // As in requeue, removal precedes insertion. The queue is stopped, so the request waits in
        // it until start presents it anew.
        q->requestDone(*r);
        q->enqueue(r);
    }
}

}  // namespace fw
