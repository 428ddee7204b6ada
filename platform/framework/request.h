// Requests: those the framework presents to the driver for a user's
// operation, those the driver creates itself, and internal ones the
// substitute uses for synchronous calls. A request remembers how it was
// formatted (for which target, with which URB memory) and where it is:
// queued, with the driver, at a target, completed.
#pragma once

#include <wdf.h>
#include <wdfusb.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/object.h"

namespace fw {

class IoTarget;
class Queue;
class FileObject;
class Device;

class Memory;

// The framework's reference on the memory a sent request was formatted with,
// given back when the request returns (its completion routine may still read the URB).
class HeldMemory {
public:
    HeldMemory() = default;
    HeldMemory(std::shared_ptr<Memory> memory, const void* tag);
    HeldMemory(HeldMemory&& other) noexcept;
    HeldMemory& operator=(HeldMemory&& other) noexcept;
    HeldMemory(const HeldMemory&) = delete;
    HeldMemory& operator=(const HeldMemory&) = delete;
    ~HeldMemory();

private:
    void release();
    std::shared_ptr<Memory> memory_;
    const void* tag_ = nullptr;
};

class Request : public Object {
public:
    enum class Origin { Framework, Driver, Internal };
    Request(Kernel& kernel, Origin origin);
    ~Request() override;
    std::string note() const override;
    NoteFacts noteFacts() const override;
    bool completedRequest() const override;

    Origin origin() const { return origin_; }
    std::uint64_t id() const { return id_; }

    // ---- what the operation is (framework requests) ----
    // Set by the host before the request is presented, and read-only from then on.
    WDF_REQUEST_TYPE type = WdfRequestTypeNoFormat;
    size_t length = 0;       // read/write length
    size_t inputLength = 0;  // device control
    size_t outputLength = 0;
    ULONG ioControlCode = 0;
    bool directIo = false;                    // reads/writes: the buffer reaches the driver as an MDL
    void* callerBuffer = nullptr;             // the user's buffer (reads, writes; device-control output)
    std::vector<unsigned char> systemBuffer;  // METHOD_BUFFERED: shared by input and output
    std::shared_ptr<FileObject> file;
    std::weak_ptr<Device> device;
    bool isDeviceControl() const
    {
        return type == WdfRequestTypeDeviceControl || type == WdfRequestTypeDeviceControlInternal;
    }

    // Framework MDL over the caller's buffer or the system buffer (made on first use).
    // The input of a direct-method control code is the system buffer, its
    // output the caller's buffer: each has its own MDL.
    PMDL requestMdl(const char* call, bool input = false);

    // ---- the driver's view of its buffers (WdfRequestRetrieve*, WdfRequestGetParameters) ----
    // The input or output buffer, at least `minimum` bytes: an empty one or one
    // below the minimum is STATUS_BUFFER_TOO_SMALL; a request of a type with
    // no buffer in that direction is STATUS_INVALID_DEVICE_REQUEST.
    NTSTATUS retrieveBuffer(bool output, size_t minimum, void** buffer, size_t* length, const char* call);
    NTSTATUS retrieveMdl(bool output, PMDL* mdl, const char* call, const void* callSite);
    // A WDFMEMORY over the buffer, parented to the request.
    NTSTATUS retrieveMemory(bool output, WDFMEMORY* memory, const char* call);
    void parameters(WDF_REQUEST_PARAMETERS& out) const;

    // ---- where it is ----
    // Read or set under the framework lock, which these take themselves; the
    // queues and targets that move a request (and the framework's cancel
    // paths) change it within their own transactions, under the same lock.
    std::shared_ptr<Queue> queue() const;  // the queue that presented it, or holds it
    bool presented() const;                // the driver holds it
    bool completed() const;
    NTSTATUS status() const;
    ULONG_PTR information() const;
    CCHAR boost() const;
    bool stopAcknowledged() const;
    void setStatus(NTSTATUS newStatus);
    void setInformation(ULONG_PTR newInformation);
    WDF_REQUEST_COMPLETION_PARAMS completionParams() const;
    // A request the framework hands the driver without a queue (the file create).
    void presentWithoutQueue();
    // A removal takes back what the driver never completed: the framework
    // completes it, cancelable or not.
    void takeBack(NTSTATUS finalStatus);

    // Cancellation. `cancelRequested_` is set by the host (CancelIoEx);
    // a cancel routine, once the framework has claimed the request for it,
    // stays claimed: WdfRequestUnmarkCancelable then answers STATUS_CANCELLED.
    enum class CancelState { NotCancelable, Cancelable, Claimed };

    // ---- sending ----
    struct Format {
        enum class Kind { None, Urb, Ioctl, InternalIoctlOthers, Read, Write };
        std::weak_ptr<IoTarget> target;
        Kind kind = Kind::None;
        WDFMEMORY memory = nullptr;  // the URB (Kind::Urb) or the buffer
        size_t offset = 0;
        ULONG ioctl = 0;
        // Kind::InternalIoctlOthers: what Parameters.Others.Argument1, Argument2 and
        // Argument4 carry (the described buffer's address) and how many bytes it has.
        struct Argument {
            void* pointer = nullptr;
            size_t length = 0;
        };
        Argument others[3];
    };
    Format format() const;
    // The kind and memory of the format alone: a copy of the whole would take a reference on its target.
    struct Formatted {
        Format::Kind kind = Format::Kind::None;
        WDFMEMORY memory = nullptr;
        size_t offset = 0;
    };
    Formatted formatted() const;
    void setFormat(const Format& newFormat);
    bool atTarget() const;

    // Called by the lower edge (the USB side) when the request it was given
    // with lowerSubmit is done. Delivers the completion routine at
    // DISPATCH_LEVEL on the calling thread (deferred when called from inside
    // lowerSubmit itself).
    void completeFromLower(NTSTATUS status, ULONG_PTR information);
    // What the USB side puts in Parameters.Usb.Completion of the completion params (copied).
    void setUsbCompletionParams(PWDF_USB_REQUEST_COMPLETION_PARAMS params);

    // WdfRequestReuse: a driver-created request that is not at a target starts afresh.
    NTSTATUS reuse(NTSTATUS newStatus, const char* call);
    // Formatting for a target (the USB side's WdfUsbTargetPipeFormatRequestForUrb):
    // a completed request, or one still at a target, is not formattable (reported).
    bool formattable(const char* call) const;
    void formatFor(const std::shared_ptr<IoTarget>& target, Format::Kind kind, WDFMEMORY memory, size_t offset,
                   ULONG ioctl);
    void setCompletionRoutine(PFN_WDF_REQUEST_COMPLETION_ROUTINE routine, WDFCONTEXT context);

    // ---- cancellation by the driver (cancel.cpp) ----
    // WdfRequestMarkCancelable(Ex): `ex` answers STATUS_CANCELLED for a request
    // already cancelled, the plain call runs the cancel routine then.
    NTSTATUS markCancelable(PFN_WDF_REQUEST_CANCEL routine, bool ex, const char* call);
    // STATUS_CANCELLED once the cancel routine has been claimed.
    NTSTATUS unmarkCancelable(const char* call);
    bool isCanceled() const;
    // WdfRequestCancelSentRequest: true when it was at a target and was asked to cancel.
    bool cancelSent();

    // ---- completion (framework requests) ----
    // The driver's (or framework's) completion of a presented request.
    void complete(NTSTATUS status, ULONG_PTR information, CCHAR boost, const char* call);
    // Completion by the framework itself (zero-length, cancelled in a queue,
    // no callback for its type, device gone). Silent when already completed.
    void completeByFramework(NTSTATUS status, ULONG_PTR information);
    // Whom to tell when the request is done (the host's operation).
    std::function<void(Request&)> onDone;

    bool driverMayDelete(const char* call) override;

private:
    friend class Queue;
    friend class IoTarget;
    friend NTSTATUS forwardToQueue(const std::shared_ptr<Request>& r, const std::shared_ptr<Queue>& destination,
                                   const char* call);
    friend NTSTATUS requeue(const std::shared_ptr<Request>& r, const char* call);
    friend void acknowledgeStop(const std::shared_ptr<Request>& r, bool requeue, const char* call);
    friend bool cancelFromUser(const std::shared_ptr<Request>& r);
    friend void invokeCancelRoutine(const std::shared_ptr<Request>& r, PFN_WDF_REQUEST_CANCEL routine);

    std::weak_ptr<Queue> queue_ GUARDED_BY(frameworkLock);
    bool presented_ GUARDED_BY(frameworkLock) = false;
    bool completed_ GUARDED_BY(frameworkLock) = false;
    NTSTATUS status_ GUARDED_BY(frameworkLock) = STATUS_SUCCESS;
    ULONG_PTR information_ GUARDED_BY(frameworkLock) = 0;
    CCHAR boost_ GUARDED_BY(frameworkLock) = 0;

    bool cancelRequested_ GUARDED_BY(frameworkLock) = false;
    CancelState cancelState_ GUARDED_BY(frameworkLock) = CancelState::NotCancelable;
    PFN_WDF_REQUEST_CANCEL cancelRoutine_ GUARDED_BY(frameworkLock) = nullptr;
    // Set when the framework calls the claimed cancel routine: until then the
    // driver may not complete a claimed request (CompleteCanceledReq).
    bool cancelRoutineCalled_ GUARDED_BY(frameworkLock) = false;
    // WdfRequestUnmarkCancelable answered STATUS_CANCELLED.
    bool unmarkSawClaim_ GUARDED_BY(frameworkLock) = false;
    // Stop/purge bookkeeping (power-managed queues).
    bool stopAcknowledged_ GUARDED_BY(frameworkLock) = false;

    Format format_ GUARDED_BY(frameworkLock);
    PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine_ GUARDED_BY(frameworkLock) = nullptr;
    WDFCONTEXT completionContext_ GUARDED_BY(frameworkLock) = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS completionParams_ GUARDED_BY(frameworkLock){};
    std::weak_ptr<IoTarget> sentTo_ GUARDED_BY(frameworkLock);
    // While the request is at a target: the reference on its formatted memory.
    HeldMemory memoryInFlight_ GUARDED_BY(frameworkLock);
    bool atTarget_ GUARDED_BY(frameworkLock) = false;
    bool inLowerSubmit_ GUARDED_BY(frameworkLock) = false;
    // Asked to cancel while at its target (possibly before the lower edge saw it).
    bool cancelAtTarget_ GUARDED_BY(frameworkLock) = false;
    bool synchronousSend_ GUARDED_BY(frameworkLock) = false;

    // The framework references the memory a request was formatted with while
    // the request is out, so the URB or buffer outlives an early WdfObjectDelete.
    void holdFormattedMemory() REQUIRES(frameworkLock);

    struct Delivery {
        bool synchronous = false;
        PFN_WDF_REQUEST_COMPLETION_ROUTINE routine = nullptr;
        WDFCONTEXT context = nullptr;
    };
    void deliverLowerCompletion(std::shared_ptr<IoTarget> target, const Delivery& delivery);
    // After completion: the caller is told, the request freed, its queue
    // (if it came from one) told it is done.
    void finish(const std::shared_ptr<Queue>& presentedBy);
    Origin origin_;
    std::uint64_t id_;
    PMDL mdl_ GUARDED_BY(frameworkLock) = nullptr;
    PMDL inputMdl_ GUARDED_BY(frameworkLock) = nullptr;  // direct-method control codes: over the system buffer
    // The USB part of the completion params, the framework's own copy: it stays
    // valid for the completion routine however the lower edge keeps its own.
    WDF_USB_REQUEST_COMPLETION_PARAMS usbParams_ GUARDED_BY(frameworkLock){};
    bool hasUsbParams_ GUARDED_BY(frameworkLock) = false;
};

// The request behind a handle, checked (stale, wrong type).
std::shared_ptr<Request> requestOf(WDFREQUEST handle, const char* call);

// CancelIoEx on the request of a user operation: cancels it in its queue,
// calls its cancel routine, or cancels it at the target it was sent to.
// False when it is already completed.
bool cancelFromUser(const std::shared_ptr<Request>& r);
// Calls a claimed cancel routine the way the framework does (under the
// queue's lock when the queue is synchronized).
void invokeCancelRoutine(const std::shared_ptr<Request>& r, PFN_WDF_REQUEST_CANCEL routine);

}  // namespace fw
