// I/O queues: dispatch (parallel or sequential, with or without a presented
// limit), queue- or device-level synchronization, zero-length refusal,
// forwarding, power-managed stop with EvtIoStop, purge.
#pragma once

#include <wdf.h>

#include <deque>
#include <memory>
#include <vector>

#include "framework/object.h"
#include "framework/scope.h"

namespace fw {

class Request;
class Device;

class Queue : public Object {
public:
    Queue(Kernel& kernel, std::weak_ptr<Device> device, const WDF_IO_QUEUE_CONFIG& config);
    std::string note() const override;
    NoteFacts noteFacts() const override;
    const char* deletedByFramework() const override
    {
        return config_.DefaultQueue ? "the default queue goes with its device" : nullptr;
    }

    const WDF_IO_QUEUE_CONFIG& config() const { return config_; }
    std::shared_ptr<Device> device() const { return device_.lock(); }
    WDFQUEUE queueHandle() const { return static_cast<WDFQUEUE>(handle()); }

    // Set from the queue's attributes and its device at creation.
    bool synchronized = false;  // callbacks one at a time under `scope`
    // Execution level passive: callbacks always at PASSIVE_LEVEL (from a worker
    // when the framework is above it). Otherwise they run at the IRQL the
    // framework presents from (DISPATCH_LEVEL from a completion routine), and
    // at DISPATCH_LEVEL always under a synchronization scope (its lock is a spin lock).
    bool passiveCallbacks = false;
    SyncScope* scope = nullptr;
    bool powerManaged = true;

    // The synchronization scope and execution level from the queue's
    // attributes, where they do not inherit the device's.
    void inheritFrom(Device& device, const WDF_OBJECT_ATTRIBUTES* attributes);
    // Calls `done` (EvtIoQueueState) once the driver holds no request of the queue.
    void whenDrained(PFN_WDF_IO_QUEUE_STATE done, WDFCONTEXT context);

    // A new request for this queue (from the host, or forwarded), or one put
    // back (requeued: at the head).
    enum class Place { Tail, Head };
    void enqueue(const std::shared_ptr<Request>& r, Place place = Place::Tail);
    // Requests the driver holds from this queue, and those still waiting in it.
    std::vector<std::shared_ptr<Request>> presented() const;
    std::size_t waiting() const;
    // Whether the driver holds a request of it (and whether one also waits in it).
    bool holdsRequests() const;
    bool busy() const;
    void requestDone(Request& r);  // completed or forwarded away

    // Power-managed stop: EvtIoStop for each request the driver holds, with
    // the purge or suspend flag; waiting requests stay (suspend) or are
    // cancelled (purge). start() resumes dispatching (EvtIoResume for
    // acknowledged requests). A power transition leaves a queue that is not
    // power-managed alone; the driver's own WdfIoQueueStop (`byDriver`) does not.
    void stopForPower(bool purge, bool byDriver = false);
    void start();
    bool started() const;
    // Manual queues: the next waiting request, now presented to the driver.
    std::shared_ptr<Request> takeNext();
    // WdfIoQueueFindRequest: the first waiting request behind `after` (from the head when
    // null) that belongs to `file` (any file when null), referenced for the driver; null when
    // there is none. `afterGone`: `after` is no longer waiting here.
    std::shared_ptr<Request> findWaiting(const Request* after, const Object* file, bool& afterGone);
    // WdfIoQueueRetrieveFoundRequest: takes a waiting request out, now presented to the driver;
    // false when it no longer waits here (cancelled or taken meanwhile).
    bool takeWaiting(Request& r);
    // Cancels a waiting request (host cancel); true if it was waiting here.
    bool cancelWaiting(Request& r);
    // A request forwarded here whose cancel was asked while the driver held it: cancelled at
    // once, through EvtIoCanceledOnQueue when the queue has one.
    void cancelArriving(const std::shared_ptr<Request>& r);

    // Runs `fn` (a driver callback other than a presentation) at the
    // queue's IRQL and under its scope. Cancel routines (`cancel`) run at
    // DISPATCH_LEVEL unless the queue is synchronized at passive level. When
    // the scope is taken on this thread (by the caller, the scope's own
    // callback: marking an already cancelled request cancelable there defers
    // the cancel routine until that callback returns; or further down the
    // stack), or the call needs PASSIVE_LEVEL and the caller is above it, it
    // runs later.
    void callback(const char* name, const std::shared_ptr<Request>& r, std::function<void()> fn, bool cancel = false);

private:
    void dispatch();
    std::shared_ptr<Request> nextToPresent();
    void present(const std::shared_ptr<Request>& r);
    template <class F>
    void invoke(const char* name, const std::shared_ptr<Request>& r, F&& fn, KIRQL irql);
    std::shared_ptr<Queue> self();
    std::weak_ptr<Device> device_;
    WDF_IO_QUEUE_CONFIG config_;
    SyncScope ownScope_;
    std::deque<std::shared_ptr<Request>> waiting_ GUARDED_BY(frameworkLock);
    std::vector<std::shared_ptr<Request>> presented_ GUARDED_BY(frameworkLock);
    bool started_ GUARDED_BY(frameworkLock) = true;
};

// What the driver does with a request it holds from a queue: forward it to
// another queue of the device (WdfRequestForwardToIoQueue), put it back into
// its own manual queue, at the head (WdfRequestRequeue; STATUS_INVALID_DEVICE_REQUEST
// for a request from any other queue), acknowledge a stop (WdfRequestStopAcknowledge,
// requeueing it or keeping it).
NTSTATUS forwardToQueue(const std::shared_ptr<Request>& r, const std::shared_ptr<Queue>& destination, const char* call);
NTSTATUS requeue(const std::shared_ptr<Request>& r, const char* call);
void acknowledgeStop(const std::shared_ptr<Request>& r, bool requeue, const char* call);

}  // namespace fw
