/*
 * Carries a request from presentation to completion: its buffers, its formatting for an I/O
 * target, its return from there and its final result. The lower edge hands a request back through
 * completeFromLower(), which leaves the result to a waiting synchronous sender, calls the driver's
 * completion routine or, with neither, may complete the request itself. The driver's completions
 * pass the checks of complete(), the framework's own go through completeByFramework(), and both
 * end in finish(). Completion state changes under the kernel's lock, which is let go before the
 * driver's routine, the target or the queue is called.
 */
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
// Atomic, so requests made on different threads get different ids. The id ties a request to its
// MDLs: requestMdl() passes it when describing one, finish() when the request completes.
std::atomic<std::uint64_t> nextRequestId{1};

// Null for a type without a text; requestNote() then leaves the type out.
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
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams_);
}

Request::~Request()
{
    // Either may be null, since requestMdl() makes them on demand. They are released here and not
    // in finish(), so a reference that outlives completion keeps them as well.
    if (mdl_) {
        kernel().mdls().release(mdl_);
    }
    if (inputMdl_) {
        kernel().mdls().release(inputMdl_);
    }
}

namespace {
// The note of a request from its facts: origin (c), type (d), length (a), control code (b), completed.
std::string requestNote(const Object::NoteFacts& f)
{
    // The low byte of c is the origin and bit 0x100 the completed flag, as noteFacts() packs them.
    // A completed framework read with a = 512 gives "read of 512 bytes, completed"; the framework
    // origin adds no word.
    const auto origin = static_cast<Request::Origin>(f.c & 0xFF);
    const bool completed = (f.c & 0x100) != 0;
    const auto type = static_cast<WDF_REQUEST_TYPE>(f.d);
    std::string text = origin == Request::Origin::Framework ? ""
                       : origin == Request::Origin::Driver  ? "driver-created"
                                                            : "internal";
    if (const char* t = typeText(type)) {
        text += (text.empty() ? "" : " ") + std::string(t);
        if (type == WdfRequestTypeRead || type == WdfRequestTypeWrite) {
            text += " of " + std::to_string(f.a) + " bytes";
        } else if (type == WdfRequestTypeDeviceControl) {
            text += " " + hex(std::uint64_t(f.b));
        }
    }
    if (completed) {
        text += ", completed";
    }
    return text;
}
}  // namespace

Object::NoteFacts Request::noteFacts() const
{
    // One hold of the lock for all the facts, so the note can't mix two states. requestNote()
    // works from these numbers alone and needs neither the lock nor the request.
    Guard guard(kernel().lock());
    NoteFacts f;
    f.write = requestNote;
    f.a = length;
    f.b = ioControlCode;
    f.c = static_cast<std::uint32_t>(origin_) | (completed_ ? 0x100u : 0u);
    f.d = static_cast<std::uint32_t>(type);
    return f;
}

std::string Request::note() const
{
    return requestNote(noteFacts());
}

std::shared_ptr<Queue> Request::queue() const
{
    Guard guard(kernel().lock());
    // Null once the queue is gone, or if there never was one.
    return queue_.lock();
}

bool Request::presented() const
{
    Guard guard(kernel().lock());
    return presented_;
}

bool Request::completed() const
{
    Guard guard(kernel().lock());
    return completed_;
}

NTSTATUS Request::status() const
{
    Guard guard(kernel().lock());
    return status_;
}

ULONG_PTR Request::information() const
{
    Guard guard(kernel().lock());
    return information_;
}

CCHAR Request::boost() const
{
    Guard guard(kernel().lock());
    return boost_;
}

bool Request::stopAcknowledged() const
{
    Guard guard(kernel().lock());
    return stopAcknowledged_;
}

void Request::setStatus(NTSTATUS newStatus)
{
    Guard guard(kernel().lock());
    // Provisional: a return from the target, a completion or a reuse() overwrites it.
    status_ = newStatus;
}

void Request::setInformation(ULONG_PTR newInformation)
{
    Guard guard(kernel().lock());
    information_ = newInformation;
}

WDF_REQUEST_COMPLETION_PARAMS Request::completionParams() const
{
    Guard guard(kernel().lock());
    // A copy, but for a request with USB parameters its Usb.Completion still points at usbParams_
    // inside this request, so it must not be used after the request is gone.
    return completionParams_;
}

Request::Format Request::format() const
{
    Guard guard(kernel().lock());
    return format_;
}

Request::Formatted Request::formatted() const
{
    Guard guard(kernel().lock());
    // The memory part of the format alone, without the target and the control code.
    return Formatted{format_.kind, format_.memory, format_.offset};
}

void Request::setFormat(const Format& newFormat)
{
    Guard guard(kernel().lock());
    format_ = newFormat;
}

bool Request::atTarget() const
{
    Guard guard(kernel().lock());
    return atTarget_;
}

void Request::presentWithoutQueue()
{
    Guard guard(kernel().lock());
    // complete() refuses a request that is not marked presented. queue_ is left as it is, so
    // without one finish() has no queue to tell.
    presented_ = true;
}

void Request::takeBack(NTSTATUS finalStatus)
{
    {
        // The inner scope ends the lock before completeByFramework() takes it again and calls out.
        // If another completion gets in between, that call finds completed_ set and does nothing.
        Guard guard(kernel().lock());
        cancelState_ = CancelState::NotCancelable;
    }
    completeByFramework(finalStatus, 0);
}

PMDL Request::requestMdl(const char*, bool input)
{
    Guard guard(kernel().lock());
    bool ioctl = isDeviceControl();
    // Direct control requests need two MDLs, since their input and output lie in different
    // buffers. With 16 bytes in and 4096 out, the input MDL covers 16 bytes of the system buffer
    // and the output MDL 4096 bytes of the caller's. In the other cases a single MDL serves both
    // directions.
    if (ioctl && input && directIo) {
        if (!inputMdl_) {
            inputMdl_ = kernel().mdls().describe(systemBuffer.data(), inputLength, true, id_);
        }
        return inputMdl_;
    }
    // Made once and kept, so repeated calls give the driver the same MDL. Without a caller buffer,
    // even a direct request is described by its system buffer.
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
    Guard guard(kernel().lock());
    // Null just clears the flag; the old usbParams_ stay but are no longer offered, as
    // completeFromLower() then sets Usb.Completion to null.
    hasUsbParams_ = params != nullptr;
    if (params) {
        usbParams_ = *params;
    }
}

void Request::completeFromLower(NTSTATUS lowerStatus, ULONG_PTR lowerInformation)
{
    // Keeps the request alive to the end of this function, even if the completion routine drops
    // the last other reference; the deferred call below holds it in the same way.
    auto self = std::static_pointer_cast<Request>(shared_from_this());
    std::shared_ptr<IoTarget> target;
    // Declared outside the locked block so that its release runs without the kernel's lock. Moving
    // the hold out of the member also leaves that free for a routine that sends the request again.
    HeldMemory memoryHold;
    Delivery delivery;
    {
        Guard guard(kernel().lock());
        // The flag is cleared below, so a second completion of the same send ends here with a
        // report and changes nothing.
        if (!atTarget_) {
            kernel().report(checks::rule::BadParameter, describe(), "completeFromLower",
                            "the lower edge completed a request that is not pending at it");
            return;
        }
        // atTarget_ stays set while the completion is put off, so until it runs the request can be
        // neither completed by the driver nor reused. The deferred call repeats both checks.
        if (inLowerSubmit_) {
            // Never deliver a completion inside the send that started it.
            kernel().scheduler().after(
                0, [self, lowerStatus, lowerInformation] { self->completeFromLower(lowerStatus, lowerInformation); });
            return;
        }
        // Null if the target is gone; its notifications are then skipped and the routine gets a
        // null target handle.
        target = sentTo_.lock();
        atTarget_ = false;
        // Dropped once the completion routine has run (it may still read the URB).
        memoryHold = std::move(memoryInFlight_);
        status_ = lowerStatus;
        information_ = lowerInformation;
        WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams_);
        // A request formatted with a URB reports the USB type whatever its own type is: a read
        // sent down as a URB comes back as WdfRequestTypeUsb.
        completionParams_.Type = format_.kind == Format::Kind::Urb ? WdfRequestTypeUsb : type;
        completionParams_.IoStatus.Status = lowerStatus;
        completionParams_.IoStatus.Information = lowerInformation;
        completionParams_.Parameters.Usb.Completion = hasUsbParams_ ? &usbParams_ : nullptr;
        // Read before the request leaves the target: from then on a
        // synchronous sender may already be clearing its flag and moving on.
        delivery.synchronous = synchronousSend_;
        delivery.routine = completionRoutine_;
        delivery.context = completionContext_;
    }
    observeStep(RequestStep::Returned, *this, target.get());
    // The target is called on both sides of the delivery: first when the request has come back,
    // then when the routine has returned. routineDone() also follows when no routine ran, so the
    // two calls stay paired.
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
    // With a routine set, the framework stops here: completing the request, or sending it on, is
    // then up to the driver.
    if (routine) {
        WDFIOTARGET targetHandle = target ? target->ioTargetHandle() : nullptr;
        WDFCONTEXT context = delivery.context;
        WDFREQUEST request = static_cast<WDFREQUEST>(handle());
        // The routine gets the address of completionParams_ itself, not a copy, so what it needs
        // from the record must be read before it calls reuse(), which resets it.
        callDriver(kernel(), DISPATCH_LEVEL, "EvtRequestCompletionRoutine", *this,
                   [&] { routine(request, targetHandle, &completionParams_, context); });
        return;
    }
    bool frameworkCompletes;
    NTSTATUS finalStatus;
    ULONG_PTR finalInformation;
    {
        Guard guard(kernel().lock());
        // Only a request the driver was presented with and has not completed is finished for it. A
        // driver-created one just keeps its result. The values are copied out because complete()
        // takes the lock itself.
        frameworkCompletes = origin_ == Origin::Framework && presented_ && !completed_;
        finalStatus = status_;
        finalInformation = information_;
    }
    if (frameworkCompletes) {
        // Sent without a completion routine: the framework completes it.
        complete(finalStatus, finalInformation, 0, "the framework (no completion routine)");
    }
}

void Request::complete(NTSTATUS finalStatus, ULONG_PTR finalInformation, CCHAR finalBoost, const char* call)
{
    auto self = std::static_pointer_cast<Request>(shared_from_this());
    std::shared_ptr<Queue> q;
    {
        Guard guard(kernel().lock());
        // This check and the three after it refuse the call: they report and return with the
        // request unchanged.
        if (origin_ != Origin::Framework) {
            kernel().report(checks::rule::CompleteDriverRequest, describe(), call,
                            "a request the driver created is deleted, not completed");
            return;
        }
        // Must come before the presented_ check: completion clears presented_, so a second
        // completion would otherwise be reported as a request the driver does not hold.
        if (completed_) {
            kernel().report(checks::rule::DoubleCompletion, describe(), call, "the request was already completed");
            return;
        }
        if (atTarget_) {
            kernel().report(checks::rule::CompleteSent, describe(), call,
                            "the request is still pending at an I/O target");
            return;
        }
        if (!presented_) {
            kernel().report(checks::rule::BadParameter, describe(), call,
                            "the driver does not hold this request (it waits in a queue)");
            return;
        }
        // From here on a wrong cancel state is reported but the completion still goes ahead, so
        // whoever waits for the request gets its result.
        if (cancelState_ == CancelState::Cancelable) {
            kernel().report(checks::rule::CompleteCancelable, describe(), call,
                            "completed while still marked cancelable (WdfRequestUnmarkCancelable first)");
        }
        // The cancel is claimed but its routine has not been called yet. unmarkSawClaim_ tells a
        // driver that tried to unmark and lost to the cancel from one that never tried. Once the
        // routine has been called, completing is the normal course and nothing is reported.
        if (cancelState_ == CancelState::Claimed && !cancelRoutineCalled_) {
            if (unmarkSawClaim_) {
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
        // Set in the same hold of the lock as the checks above, so of two threads completing at
        // once one gets through and the other is reported.
        completed_ = true;
        status_ = finalStatus;
        information_ = finalInformation;
        boost_ = finalBoost;
        presented_ = false;
        q = queue_.lock();
    }
    // Called after the lock is dropped, as finish() runs the onDone callback and goes back into
    // the queue.
    finish(q);
}

void Request::finish(const std::shared_ptr<Queue>& presentedBy)
{
    // deleteObject() may drop the last other reference, and the queue is still handed *this after
    // it.
    auto self = shared_from_this();
    observeStep(RequestStep::Completed, *this);
    kernel().mdls().requestCompleted(id_, handle());
    // Runs while the object is intact, with status and information already final, so the callback
    // can read the result and the buffers before deleteObject().
    if (onDone) {
        onDone(*this);
    }
    // The framework frees what it presented once it is completed; references
    // the driver still holds keep the memory.
    deleteObject();
    // Last, so the queue hears of the request only when its result has been passed on. Null for a
    // request that came without a queue.
    if (presentedBy) {
        presentedBy->requestDone(*this);
    }
}

void Request::completeByFramework(NTSTATUS finalStatus, ULONG_PTR finalInformation)
{
    std::shared_ptr<Queue> q;
    {
        Guard guard(kernel().lock());
        // No report here, unlike in complete(): the framework may lose the race with the driver's
        // own completion, and the first result stands. Origin, target, presentation and cancel
        // state are not checked either, so a request still waiting in a queue can be ended this
        // way. boost_ keeps its value.
        if (completed_) {
            return;
        }
        completed_ = true;
        status_ = finalStatus;
        information_ = finalInformation;
        presented_ = false;
        q = queue_.lock();
    }
    finish(q);
}

bool Request::completedRequest() const
{
    Guard guard(kernel().lock());
    return completed_;
}

bool Request::driverMayDelete(const char* call)
{
    Guard guard(kernel().lock());
    // Framework requests are refused whatever their state, as finish() deletes them. Others are
    // refused only while they are at a target, which still has to hand them back.
    if (origin_ == Origin::Framework) {
        kernel().report(checks::rule::FrameworkRequestDeleted, describe(), call,
                        "the framework presented_ this request; complete it, the framework frees it");
        return false;
    }
    if (atTarget_) {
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
    // A read has only an output buffer and a write only an input one: for a read of 512 bytes,
    // asking for output gives 512 and asking for input gives false.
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
    // The fw:: is needed, as the bufferLength parameter hides the function of the same name.
    if (!fw::bufferLength(*this, output, have)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // An empty buffer is too small even for a minimum of 0. With 512 bytes, a minimum of 512
    // passes and 513 fails.
    if (have == 0 || have < minimum) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A control code's input, and a buffered one's output, are the system
    // buffer; the rest reaches the driver as an MDL under direct I/O.
    bool inSystemBuffer = isDeviceControl() && (!output || METHOD_FROM_CTL_CODE(ioControlCode) == METHOD_BUFFERED);
    // For a direct control request, the output goes through the mapped MDL and the input straight
    // to the system buffer. A direct read or write goes through the MDL too.
    void* address = directIo && !inSystemBuffer ? MmGetSystemAddressForMdlSafe(requestMdl(call), NormalPagePriority)
                                                : systemBuffer.data();
    // Mapping an MDL can fail with null. The caller's buffer and length are written only on
    // success, so they are untouched on this and the earlier failures.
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
    // Asked after the type and length checks, so an injected failure never hides one of those
    // errors. It is asked on each call that gets here, even when the MDL already exists.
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
    // Each call makes a new Memory object from the address and length that retrieveBuffer() found,
    // so two calls for one buffer give two handles.
    auto m = kernel().objects().create<Memory>(shared_from_this(), kernel(), buffer, bytes);
    *memory = static_cast<WDFMEMORY>(m->handle());
    return STATUS_SUCCESS;
}

void Request::parameters(WDF_REQUEST_PARAMETERS& out) const
{
    // Size belongs to the caller and is carried over the memset. Whatever the switch does not set
    // reads as zero, so a create request reports its type and nothing more.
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
    Guard guard(kernel().lock());
    // Framework requests are refused because they end with their completion, and one at a target
    // because its completion would later write into the fresh state.
    if (origin_ != Origin::Driver || atTarget_) {
        kernel().report(checks::rule::BadParameter, describe(), call,
                        "only a driver-created request that is not at a target can be reused");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    status_ = newStatus;
    information_ = 0;
    // The format and the completion routine go with the old result, so the request must be
    // formatted and given its routine again before the next send.
    format_ = Format{};
    completionRoutine_ = nullptr;
    completionContext_ = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams_);
    return STATUS_SUCCESS;
}

bool Request::formattable(const char* call) const
{
    Unlockable guard(kernel().lock());
    if (completed_ || atTarget_) {
        // Read before unlocking, so the report names the state that caused the refusal even if
        // another thread changes it meanwhile. The report itself is made without the lock.
        const bool wasCompleted = completed_;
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
    Guard guard(kernel().lock());
    // The fields change in one hold of the lock, so format() never sees half of an old format. The
    // state is not checked here; that is what formattable() is for.
    format_.target = target;
    format_.kind = kind;
    // Only the handle is stored; holdFormattedMemory() takes the reference.
    format_.memory = memory;
    format_.offset = offset;
    format_.ioctl = ioctl;
}

void Request::setCompletionRoutine(PFN_WDF_REQUEST_COMPLETION_ROUTINE routine, WDFCONTEXT context)
{
    Guard guard(kernel().lock());
    // completeFromLower() copies both before delivering, so a routine set from inside the running
    // one counts for the next send.
    completionRoutine_ = routine;
    completionContext_ = context;
}

// The framework references the memory a request was formatted with while the
// request is out, so the URB or buffer outlives an early WdfObjectDelete.
void Request::holdFormattedMemory()
{
    if (format_.kind == Request::Format::Kind::None || !format_.memory) {
        return;
    }
    auto memory = kernel().objects().peek<Memory>(format_.memory);
    if (!memory) {
        return;
    }
    // Assigning releases a hold left from before. The request's address is the tag, which the
    // matching dereference must repeat.
    memoryInFlight_ = HeldMemory(std::move(memory), this);
}

HeldMemory::HeldMemory(std::shared_ptr<Memory> memory, const void* tag) : memory_(std::move(memory)), tag_(tag)
{
    // The memory must not be null. The reference and the inFlight count go up together here and
    // come down together in release().
    memory_->reference(tag_);
    ++memory_->inFlight;
}

// Moving empties the other's pointer, so its destructor releases nothing and the counts stay as
// they are.
HeldMemory::HeldMemory(HeldMemory&& other) noexcept : memory_(std::move(other.memory_)), tag_(other.tag_) {}

HeldMemory& HeldMemory::operator=(HeldMemory&& other) noexcept
{
    // Without this check a self-assignment would release the hold and leave it empty.
    if (this != &other) {
        release();
        memory_ = std::move(other.memory_);
        tag_ = other.tag_;
    }
    return *this;
}

HeldMemory::~HeldMemory()
{
    release();
}

void HeldMemory::release()
{
    // The member is emptied first, so a second release(), as from the destructor after an
    // assignment, does nothing.
    if (auto memory = std::move(memory_)) {
        // Lowered before the dereference, so whatever that sets off already sees the new count.
        --memory->inFlight;
        memory->dereference(tag_, "request completion");
    }
}

std::shared_ptr<Request> requestOf(WDFREQUEST handle, const char* call)
{
    return object<Request>(handle, call);
}

}  // namespace fw
