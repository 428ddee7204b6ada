// What a tool may watch of the I/O through one machine: the steps the framework
// takes with each request, the driver callbacks it runs for one, and the URBs
// the USB stack carries (corvane-ctl's --trace and --capture are built on it).
// Watching changes nothing: an observer is given facts, never the objects.
//
// Set KernelOptions::observer (MachineOptions::observer) before the machine
// runs; without one every hook costs the test of a null pointer. The calls
// come on the thread where the step happens, with no framework lock held
// (several threads at once in threaded mode); an observer must not call into
// the machine, and what it is given is valid only during the call.
#pragma once

#include <usb.h>
#include <wdf.h>

#include <cstdint>
#include <string>

#include "framework/kernel.h"
#include "framework/request.h"

namespace fw {

// A request as it stands at a step, and when that is.
struct RequestFacts {
    std::uint64_t timeUs = 0;
    std::uint64_t id = 0;  // Request::id(): unique in the process, never reused
    enum class Origin { Framework, Driver, Internal } origin = Origin::Framework;
    WDF_REQUEST_TYPE type = WdfRequestTypeNoFormat;
    std::size_t length = 0;  // reads, writes; device control: the output length
    std::size_t inputLength = 0;
    ULONG ioControlCode = 0;
    std::string fileName;  // the file object's name ("\130"), empty for none
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
};

enum class RequestStep {
    Arrived,          // the I/O manager hands a user's request to the device's default queue
    Presented,        // a queue presents it to the driver (EvtIoRead and the like)
    Forwarded,        // WdfRequestForwardToIoQueue moved it to another queue
    Sent,             // an I/O target took it (held while the target is stopped)
    Returned,         // the target is done with it; its completion routine comes next
    Completed,        // a request the framework presented is completed, for good
    CancelRequested,  // the user cancels it (CancelIoEx)
    CancelSent,       // the framework cancels it at the target it was sent to
};

// One URB at the moment it reaches the USB stack (Submitted) or leaves it
// (Completed), as the stack sees it then. Synchronous control transfers and
// pipe resets, which the framework builds its own URB for, appear with
// request 0.
struct UrbEvent {
    enum class Kind { Submitted, Completed } kind = Kind::Submitted;
    // What USBPcap calls the transfer type; None: a URB that moves no data
    // (a pipe reset, a frame-number query).
    enum class Transfer {
        Isochronous = 0,
        Interrupt = 1,
        Control = 2,
        Bulk = 3,
        None = 0xFE
    } transfer = Transfer::None;
    std::uint64_t irp = 0;      // shared by a URB's submission and completion
    std::uint64_t request = 0;  // the request that carries it, 0 for the framework's own
    std::uint64_t carries = 0;  // the request whose buffer it moves (its MDL's), 0 for none
    std::uint64_t timeUs = 0;
    std::uint64_t microframe = 0;  // bus frame x 8 + microframe when it happens
    bool highSpeed = false;
    USHORT function = 0;         // URB_FUNCTION_*
    std::uint8_t endpoint = 0;   // address with its direction bit; the default pipe: 0x80 for IN, 0x00 for OUT
    USBD_STATUS usbdStatus = 0;  // Completed
    ULONG length = 0;            // TransferBufferLength: asked for (Submitted), moved (Completed)
    std::uint8_t setup[8] = {};  // control transfers
    // The bytes that cross the bus with this event: OUT data with the
    // submission, IN data with the completion. Isochronous: the buffer from
    // its start to the end of the last packet, packets at their offsets.
    const std::uint8_t* data = nullptr;
    std::size_t dataLength = 0;
    // Isochronous: the start frame (as given at submission, as used at
    // completion), the error count and every packet's descriptor, in the URB.
    ULONG startFrame = 0;
    ULONG errorCount = 0;
    const USBD_ISO_PACKET_DESCRIPTOR* packets = nullptr;
    std::size_t packetCount = 0;
};

class Observer {
public:
    // What it watches: the framework's steps and callbacks, the URBs, or both.
    Observer(bool requests, bool urbs) : requests_(requests), urbs_(urbs) {}
    virtual ~Observer() = default;
    bool watchesRequests() const { return requests_; }
    bool watchesUrbs() const { return urbs_; }
    // `where` is the queue (Arrived, Presented, Forwarded: the destination) or the
    // target (Sent, Returned, CancelSent); null for the other steps.
    virtual void requestStep(RequestStep step, const RequestFacts& request, const Object* where) = 0;
    // A driver callback begins or ends; `request` is the request it concerns, or null.
    virtual void driverCallback(const char* name, const RequestFacts* request, bool begins) = 0;
    virtual void urb(const UrbEvent& event) = 0;

private:
    bool requests_;
    bool urbs_;
};

// The machine's observer of requests, or null.
inline Observer* requestObserverOf(const Kernel& kernel)
{
    Observer* observer = kernel.options().observer;
    return observer && observer->watchesRequests() ? observer : nullptr;
}

// The machine's observer of URBs, or null.
inline Observer* urbObserverOf(const Kernel& kernel)
{
    Observer* observer = kernel.options().observer;
    return observer && observer->watchesUrbs() ? observer : nullptr;
}

RequestFacts factsOf(const Request& request);
void reportStep(Observer& observer, RequestStep step, const Request& request, const Object* where);

// Tells the observer, if there is one, that a driver callback concerning
// `object` begins, and at the end of the scope that it has returned.
class CallbackWatch {
public:
    CallbackWatch(Kernel& kernel, const char* name, const Object& object) : observer_(requestObserverOf(kernel))
    {
        if (observer_) begin(name, object);
    }
    ~CallbackWatch()
    {
        if (observer_) observer_->driverCallback(name_, request_.id ? &request_ : nullptr, false);
    }
    CallbackWatch(const CallbackWatch&) = delete;
    CallbackWatch& operator=(const CallbackWatch&) = delete;

private:
    void begin(const char* name, const Object& object);
    Observer* observer_;
    const char* name_ = nullptr;
    RequestFacts request_;  // id 0: the callback concerns no request
};

// The framework's hook: nothing happens without an observer.
inline void observeStep(RequestStep step, const Request& request, const Object* where = nullptr)
{
    if (Observer* observer = requestObserverOf(request.kernel())) reportStep(*observer, step, request, where);
}

}  // namespace fw
