// Reads, writes and device controls, as the I/O manager issues them: the
// request built with its buffers (buffered, direct, or by the control code's
// method), queued to the device's default queue, and on completion its status
// mapped to a Win32 error and its data copied back; overlapped waits, collects
// and cancels (CancelIoEx) of what is pending.
#include "host/machine.h"

#include <algorithm>

#include "framework/device.h"
#include "framework/deviceinit.h"
#include "framework/observer.h"
#include "framework/queue.h"
#include "framework/request.h"
#include "host/machine_impl.h"
#include "status/win32_errors.h"

namespace host {

using fw::Device;
using fw::Kernel;
using fw::Request;

std::uint32_t win32ErrorOf(NTSTATUS status)
{
    return win32_errors::errorOf(static_cast<std::uint32_t>(status));
}

namespace {

// Reads and writes of a device with direct I/O (or buffered-or-direct, which the
// I/O manager takes as direct for them) reach the driver as an MDL over the
// caller's buffer.
bool transfersDirect(WDF_DEVICE_IO_TYPE ioType)
{
    return ioType == WdfDeviceIoDirect || ioType == WdfDeviceIoBufferedOrDirect;
}

// A read's or write's one buffer: the caller's own (direct) or a copy in the
// system buffer (buffered), which is never empty.
void setUpTransferBuffers(Request& r, bool direct, std::vector<std::uint8_t>& data)
{
    r.length = data.size();
    if (direct) {
        r.directIo = true;
        r.callerBuffer = data.data();
    } else {
        r.systemBuffer = data;
        if (r.systemBuffer.empty()) {
            r.systemBuffer.resize(1);
        }
    }
}

// A device control's buffers by the method in its code: METHOD_IN_DIRECT and
// METHOD_OUT_DIRECT put the input in the system buffer and the output behind an
// MDL; METHOD_BUFFERED (and METHOD_NEITHER, treated so) share one system buffer
// between input and output.
void setUpControlBuffers(Request& r, std::uint32_t code, const std::vector<std::uint8_t>& input,
                         std::vector<std::uint8_t>& output)
{
    r.ioControlCode = code;
    r.inputLength = input.size();
    r.outputLength = output.size();
    ULONG method = METHOD_FROM_CTL_CODE(code);
    if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
        r.systemBuffer = input;
        r.directIo = !output.empty();
        r.callerBuffer = output.data();
    } else {
        // The system buffer comes from pool: past the input it holds whatever was there.
        r.systemBuffer.assign(std::max(input.size(), output.size()), 0xCD);
        std::copy(input.begin(), input.end(), r.systemBuffer.begin());
    }
    if (r.systemBuffer.empty()) {
        r.systemBuffer.resize(1);
    }
}

// With no output buffer the I/O manager copies nothing back and only
// reports Information; a copy can overrun only a buffer that is there.
void reportOverrun(Kernel& k, const Request& done, std::size_t room)
{
    const ULONG_PTR information = done.information();
    bool overrun = information > room &&
                   (done.type == WdfRequestTypeRead || (done.type == WdfRequestTypeDeviceControl && room > 0));
    if (overrun) {
        k.report(checks::rule::BufferOverrun, done.describe(), "request completion",
                 "information " + std::to_string(information) + " is larger than the caller's buffer of " +
                     std::to_string(room) + " bytes");
    }
}

// What went through the system buffer comes back to the caller's, at most
// Information bytes, unless the request failed.
void copyBack(const Request& done, bool direct, std::vector<std::uint8_t>& data)
{
    std::size_t room = data.size();
    bool copies =
        done.type == WdfRequestTypeDeviceControl ? !done.directIo : (done.type == WdfRequestTypeRead && !direct);
    const NTSTATUS status = done.status();
    if (copies && room > 0 && (NT_SUCCESS(status) || NT_WARNING(status))) {
        std::size_t n = std::min<std::size_t>(done.information(), room);
        std::copy(done.systemBuffer.begin(), done.systemBuffer.begin() + std::min(n, done.systemBuffer.size()),
                  data.begin());
    }
}

}  // namespace

void Machine::Impl::Operation::fail(NTSTATUS status)
{
    done = true;
    result.pending = false;
    result.status = status;
    result.win32Error = win32ErrorOf(status);
}

std::shared_ptr<Machine::Impl::Operation> Machine::Impl::operation(OperationId id)
{
    fw::Guard guard(mutex);
    auto it = operations.find(id);
    return it == operations.end() ? nullptr : it->second;
}

std::pair<OperationId, std::shared_ptr<Machine::Impl::Operation>> Machine::Impl::newOperation(
    Handle handle, WDF_REQUEST_TYPE type, std::vector<std::uint8_t> buffer, std::vector<std::uint8_t> input)
{
    auto op = std::make_shared<Operation>();
    op->handle = handle;
    op->result.data = std::move(buffer);
    op->input = std::move(input);
    op->isWrite = type == WdfRequestTypeWrite;
    // Filled in before it is known: another thread may look for it by its number at once.
    fw::Guard guard(mutex);
    OperationId id = nextOperation++;
    operations[id] = op;
    return {id, op};
}

Machine::Impl::HandleRecord* Machine::Impl::openHandle(Handle handle, std::shared_ptr<fw::FileObject>& file)
{
    fw::Guard guard(mutex);
    auto it = handles.find(handle);
    if (it == handles.end() || it->second.closed) {
        return nullptr;
    }
    file = it->second.file;
    return &it->second;
}

OperationId Machine::Impl::start(Kernel& k, Handle handle, WDF_REQUEST_TYPE type, std::vector<std::uint8_t> buffer,
                                 std::vector<std::uint8_t> input, std::uint32_t code)
{
    auto [id, op] = newOperation(handle, type, std::move(buffer), std::move(input));
    std::shared_ptr<fw::FileObject> file;
    HandleRecord* handleRecord = openHandle(handle, file);
    if (!handleRecord) {
        op->fail(STATUS_INVALID_HANDLE);
        return id;
    }
    auto device = file ? file->device() : nullptr;
    if (!device || stateOf(k, *device) == Device::State::Removed) {
        op->fail(STATUS_NO_SUCH_DEVICE);
        return id;
    }
    auto queue = device->defaultQueue();
    if (!queue) {
        op->fail(STATUS_INVALID_DEVICE_REQUEST);
        return id;
    }
    auto r = userRequest(k, device, file, type);
    const bool direct = transfersDirect(device->init().ioType);
    if (type == WdfRequestTypeRead || type == WdfRequestTypeWrite) {
        setUpTransferBuffers(*r, direct, op->isWrite ? op->input : op->result.data);
    } else {
        setUpControlBuffers(*r, code, op->input, op->result.data);
    }
    {
        fw::Guard guard(mutex);
        op->request = r;
        ++handleRecord->pending;
    }
    Machine::Impl* self = this;
    r->onDone = [self, op = op, direct](Request& done) {
        fw::Guard opGuard(self->mutex);
        self->completed(*op, done, direct);
    };
    fw::observeStep(fw::RequestStep::Arrived, *r, queue.get());
    queue->enqueue(r);
    return id;
}

// Called with `mutex` held, as the request completes.
void Machine::Impl::completed(Operation& op, Request& done, bool direct)
{
    Kernel& kernel = done.kernel();
    const NTSTATUS status = done.status();
    op.result.status = status;
    op.result.information = done.information();
    op.result.win32Error = win32ErrorOf(status);
    op.result.priorityBoost = done.boost();
    reportOverrun(kernel, done, op.result.data.size());
    copyBack(done, direct, op.result.data);
    requestOfHandleDone(kernel, op.handle);
    op.request.reset();
    op.done = true;
}

// A handle whose cleanup is done is closed once its last request is.
void Machine::Impl::requestOfHandleDone(Kernel& kernel, Handle handle)
{
    auto h = handles.find(handle);
    if (h == handles.end()) {
        return;
    }
    --h->second.pending;
    if (h->second.cleanedUp && h->second.pending == 0 && h->second.file) {
        Machine::Impl* self = this;
        kernel.scheduler().after(0, [self, &kernel, handle] { self->closeFile(kernel, handle); });
    }
}

Result Machine::Impl::finished(const std::shared_ptr<Operation>& op, bool withData)
{
    fw::Guard guard(mutex);
    // Everything but the buffer, which is copied only when asked for.
    std::vector<std::uint8_t> buffer = std::move(op->result.data);
    Result result = op->result;
    op->result.data = std::move(buffer);
    if (withData) {
        // A write's buffer as it stands: the driver may write into it (records).
        result.data = op->isWrite ? op->input : op->result.data;
    }
    if (!op->done) {
        result.pending = true;
        result.status = STATUS_PENDING;
        result.win32Error = win32ErrorOf(STATUS_PENDING);
    }
    return result;
}

Result Machine::Impl::wait(Kernel& k, OperationId id, std::uint64_t limitUs, bool withData)
{
    auto op = operation(id);
    if (!op) {
        Result r;
        r.status = STATUS_INVALID_HANDLE;
        r.win32Error = win32ErrorOf(r.status);
        return r;
    }
    runUntil(
        k, [&] { return op->done.load(); }, k.scheduler().now() + limitUs);
    return finished(op, withData);
}

OperationId Machine::startRead(Handle handle, std::size_t length)
{
    return startRead(handle, std::vector<std::uint8_t>(length, 0));
}

OperationId Machine::startRead(Handle handle, std::vector<std::uint8_t> buffer)
{
    Impl::Call call(*impl_, __func__, Impl::Call::AtOnce);
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    return impl_->start(*kernel_, handle, WdfRequestTypeRead, std::move(buffer), {}, 0);
}

OperationId Machine::startWrite(Handle handle, std::vector<std::uint8_t> data)
{
    Impl::Call call(*impl_, __func__, Impl::Call::AtOnce);
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    return impl_->start(*kernel_, handle, WdfRequestTypeWrite, {}, std::move(data), 0);
}

OperationId Machine::startDeviceIoControl(Handle handle, std::uint32_t code, std::vector<std::uint8_t> input,
                                          std::size_t outputLength)
{
    return startDeviceIoControl(handle, code, std::move(input), std::vector<std::uint8_t>(outputLength, 0));
}

OperationId Machine::startDeviceIoControl(Handle handle, std::uint32_t code, std::vector<std::uint8_t> input,
                                          std::vector<std::uint8_t> output)
{
    Impl::Call call(*impl_, __func__, Impl::Call::AtOnce);
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    return impl_->start(*kernel_, handle, WdfRequestTypeDeviceControl, std::move(output), std::move(input), code);
}

Result Machine::wait(OperationId id, std::uint64_t limitUs)
{
    Impl::Call call(*impl_, __func__, Impl::Call::Runs);
    Kernel::Scope scope(*kernel_);
    return impl_->wait(*kernel_, id, limitUs);
}

Result Machine::wait(OperationId id)
{
    return wait(id, options_.blockingLimitUs);
}

Result Machine::waitStatus(OperationId id, std::uint64_t limitUs)
{
    Impl::Call call(*impl_, __func__, Impl::Call::Runs);
    Kernel::Scope scope(*kernel_);
    return impl_->wait(*kernel_, id, limitUs, false);
}

bool Machine::done(OperationId id) const
{
    Impl::Call call(*impl_, __func__, Impl::Call::AtOnce);
    auto op = impl_->operation(id);
    return op && op->done;
}

Result Machine::collect(OperationId id, std::uint64_t limitUs)
{
    Impl::Call call(*impl_, __func__, Impl::Call::Runs);
    Kernel::Scope scope(*kernel_);
    auto op = impl_->operation(id);
    if (!op) {
        return impl_->wait(*kernel_, id, limitUs);
    }
    impl_->runUntil(
        *kernel_, [&] { return op->done.load(); }, kernel_->scheduler().now() + limitUs);
    fw::Guard guard(impl_->mutex);
    if (!op->done) {
        return impl_->finished(op);
    }
    Result result = std::move(op->result);
    if (op->isWrite) {
        result.data = std::move(op->input);
    }
    impl_->operations.erase(id);
    return result;
}

Result Machine::collect(OperationId id)
{
    return collect(id, options_.blockingLimitUs);
}

bool Machine::release(OperationId id)
{
    Impl::Call call(*impl_, __func__, Impl::Call::AtOnce);
    fw::Guard guard(impl_->mutex);
    auto it = impl_->operations.find(id);
    if (it == impl_->operations.end() || !it->second->done) {
        return false;
    }
    impl_->operations.erase(it);
    return true;
}

bool Machine::cancel(OperationId id)
{
    Impl::Call call(*impl_, __func__, Impl::Call::AtOnce);
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    auto op = impl_->operation(id);
    std::shared_ptr<Request> request;
    {
        fw::Guard guard(impl_->mutex);
        if (!op || op->done || !op->request) {
            return false;
        }
        request = op->request;
    }
    return fw::cancelFromUser(request);
}

Result Machine::read(Handle handle, std::size_t length)
{
    return wait(startRead(handle, length));
}

Result Machine::read(Handle handle, std::vector<std::uint8_t> buffer)
{
    return wait(startRead(handle, std::move(buffer)));
}

Result Machine::write(Handle handle, std::vector<std::uint8_t> data)
{
    return wait(startWrite(handle, std::move(data)));
}

Result Machine::deviceIoControl(Handle handle, std::uint32_t code, std::vector<std::uint8_t> input,
                                std::size_t outputLength)
{
    return wait(startDeviceIoControl(handle, code, std::move(input), outputLength));
}

Result Machine::deviceIoControl(Handle handle, std::uint32_t code, std::vector<std::uint8_t> input,
                                std::vector<std::uint8_t> output)
{
    return wait(startDeviceIoControl(handle, code, std::move(input), std::move(output)));
}

}  // namespace host
