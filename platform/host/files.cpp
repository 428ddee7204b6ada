// Device interfaces and file objects, as the I/O manager and the framework
// handle them: the interface paths of started devices, CreateFile through
// EvtDeviceFileCreate, and the close of the last handle (EvtFileCleanup, the
// file's requests still waiting in the queues cancelled, then EvtFileClose once
// no request is left).
#include "host/machine.h"

#include <cctype>
#include <cstdio>

#include "framework/device.h"
#include "framework/deviceinit.h"
#include "framework/observer.h"
#include "framework/queue.h"
#include "framework/registry.h"
#include "framework/request.h"
#include "host/machine_impl.h"

namespace host {

using fw::Device;
using fw::Kernel;
using fw::Request;

namespace {

// `digits` upper-case hex digits of `value` (every open looks the paths up: no printf).
void appendHex(std::string& out, std::uint64_t value, int digits)
{
    static const char kDigits[] = "0123456789ABCDEF";
    // Starts at the top nibble: for 4 digits the shift runs 12, 8, 4, 0, so 0x46D comes out as
    // "046D". Bits above the asked-for digits are dropped.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kDigits[(value >> shift) & 0xF]);
    }
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
void appendGuid(std::string& out, const GUID& g)
{
    out.push_back('{');
    appendHex(out, g.Data1, 8);
    out.push_back('-');
    appendHex(out, g.Data2, 4);
    out.push_back('-');
    appendHex(out, g.Data3, 4);
    out.push_back('-');
    // The first two bytes of Data4 make the fourth group; the hyphen before byte 2 sets off the
    // other six as the 12-digit tail.
    for (int i = 0; i < 8; ++i) {
        if (i == 2) {
            out.push_back('-');
        }
        appendHex(out, g.Data4[i], 2);
    }
    out.push_back('}');
}

// One UTF-16 unit per byte, with no decoding of multi-byte sequences. Reading through unsigned
// char keeps 0xE9 as 0x00E9 where a signed char would widen to 0xFFE9.
std::u16string widen(const std::string& s)
{
    std::u16string text;
    for (unsigned char c : s) {
        text.push_back(c);
    }
    return text;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix)
{
    if (prefix.size() > text.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // tolower takes only unsigned char values and EOF, so a negative char must be cast first.
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// Built anew from the device on each call and stored nowhere: open() finds a device by building
// the same text again, so a change of format here reaches both sides at once. The id keeps two
// devices with equal vendor and product ids apart.
std::string interfacePath(int id, const fw::LowerDevice* lower, const Device::Interface& i)
{
    std::string path = "\\\\?\\USB#VID_";
    // The fixed parts and the GUID take 65 characters, which leaves 31 for the id and the
    // reference string before the string has to grow.
    path.reserve(96);
    appendHex(path, lower ? lower->vendorId() : 0, 4);
    path += "&PID_";
    appendHex(path, lower ? lower->productId() : 0, 4);
    path += '#';
    path += std::to_string(id);
    path += '#';
    appendGuid(path, i.guid);
    if (!i.reference.empty()) {
        path += "\\" + fw::narrow(i.reference);
    }
    return path;
}

// The file name starts at a separator: "{...}129" names no object.
bool fileNameFollows(const std::string& path, std::size_t interfaceEnd)
{
    return path.size() == interfaceEnd || path[interfaceEnd] == '\\';
}

}  // namespace

// Shared by open() and Impl::start(). The driver's request context is attached here, before any
// callback can see the request; the caller still has to set onDone and hand the request on.
std::shared_ptr<Request> userRequest(Kernel& k, const std::shared_ptr<Device>& device,
                                     const std::shared_ptr<fw::FileObject>& file, WDF_REQUEST_TYPE type)
{
    const auto& init = device->init();
    auto r = k.objects().create<Request>(device, k, Request::Origin::Framework);
    if (init.hasRequestAttributes) {
        r->addContext(&init.requestAttributes, nullptr);
    }
    r->type = type;
    r->file = file;
    r->device = device;
    return r;
}

std::vector<std::string> Machine::interfacePaths(const GUID& interfaceClass)
{
    Impl::Call call(*impl_, __func__, Impl::Call::AtOnce);
    std::vector<std::string> paths;
    for (auto& [id, record] : impl_->liveDevices()) {
        // open() applies the same test, so a path listed here stops opening once its device leaves
        // Started.
        if (stateOf(*kernel_, *record->device) != Device::State::Started) {
            continue;
        }
        for (auto& i : record->device->interfaceList()) {
            if (i.guid == interfaceClass) {
                paths.push_back(interfacePath(id, record->lower.get(), i));
            }
        }
    }
    return paths;
}

OpenResult Machine::open(const std::string& path)
{
    Impl::Call call(*impl_, __func__, Impl::Call::Runs);
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    Kernel& k = *kernel_;
    DeviceId found = 0;
    std::shared_ptr<Device> device;
    std::string rest;
    std::size_t best = 0;
    for (auto& [id, record] : impl_->liveDevices()) {
        if (stateOf(k, *record->device) != Device::State::Started) {
            continue;
        }
        for (auto& i : record->device->interfaceList()) {
            std::string p = interfacePath(id, record->lower.get(), i);
            // The longest match wins, because an interface without a reference string is a prefix
            // of its sibling with one. For "...}\ctl" the bare interface matches with "\ctl" left
            // over, but one whose reference is "ctl" is longer and leaves an empty file name. On
            // equal length the first one found stays.
            if (p.size() > best && startsWithNoCase(path, p) && fileNameFollows(path, p.size())) {
                best = p.size();
                found = id;
                device = record->device;
                rest = path.substr(p.size());
            }
        }
    }
    if (!found) {
        return {0, STATUS_OBJECT_NAME_NOT_FOUND, win32ErrorOf(STATUS_OBJECT_NAME_NOT_FOUND)};
    }
    const auto& init = device->init();
    // The rest keeps its leading backslash, so the file name is either empty or begins with a
    // separator.
    auto file = k.objects().create<fw::FileObject>(device, k, device, widen(rest));
    if (init.hasFileAttributes) {
        file->addContext(&init.fileAttributes, nullptr);
    }
    auto request = userRequest(k, device, file, WdfRequestTypeCreate);
    request->presentWithoutQueue();
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    // Set before the driver is called, since EvtDeviceFileCreate may complete the request before
    // it returns. The lambda refers to locals of this call and must not outlive it.
    request->onDone = [&](Request& r) {
        done = true;
        status = r.status();
    };
    if (init.hasFileObjectConfig && init.fileConfig.EvtDeviceFileCreate) {
        auto create = init.fileConfig.EvtDeviceFileCreate;
        WDFDEVICE d = device->deviceHandle();
        WDFREQUEST r = static_cast<WDFREQUEST>(request->handle());
        WDFFILEOBJECT f = static_cast<WDFFILEOBJECT>(file->handle());
        fw::observeStep(fw::RequestStep::Arrived, *request);
        fw::callDriver(k, PASSIVE_LEVEL, "EvtDeviceFileCreate", *request, [&] { create(d, r, f); });
    } else {
        // A driver that registered no create callback accepts the open: the request succeeds at
        // once and the wait below finds it done.
        request->completeByFramework(STATUS_SUCCESS, 0);
    }
    if (!k.scheduler().runUntil([&] { return done; }, k.scheduler().now() + impl_->limitUs)) {
        k.report(checks::rule::RequestCompleted, request->describe(), "EvtDeviceFileCreate",
                 "the open was never completed");
        // The driver may still complete the request later, when `done` and `status` no longer
        // exist, so the callback is detached before returning.
        request->onDone = nullptr;
        file->deleteObject();
        return {0, STATUS_PENDING, win32ErrorOf(STATUS_PENDING)};
    }
    // A refused open never gets a handle record, so neither EvtFileCleanup nor EvtFileClose runs
    // for it; the file object is simply deleted.
    if (!NT_SUCCESS(status)) {
        file->deleteObject();
        return {0, status, win32ErrorOf(status)};
    }
    fw::Guard guard(impl_->mutex);
    Handle handle = impl_->nextHandle++;
    Impl::HandleRecord record;
    record.device = found;
    record.file = file;
    impl_->handles[handle] = std::move(record);
    return {handle, status, 0};
}

void Machine::close(Handle handle)
{
    Impl::Call call(*impl_, __func__, Impl::Call::Runs);
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    {
        fw::Guard guard(impl_->mutex);
        auto it = impl_->handles.find(handle);
        if (it == impl_->handles.end() || it->second.closed) {
            return;
        }
        // Set under the lock, so of two threads closing the same handle only one goes on. From
        // here openHandle() also turns away new requests on it.
        it->second.closed = true;
        if (!it->second.file) {
            return;
        }
    }
    impl_->cleanupFile(*kernel_, handle);
    bool idle;
    {
        fw::Guard guard(impl_->mutex);
        const auto& record = impl_->handles[handle];
        // Read again after the cleanup, because cancelled requests may have completed meanwhile.
        // Those that finished before cleanedUp was set scheduled no close, so this check has to
        // catch them.
        idle = record.cleanedUp && record.pending == 0;
    }
    // Otherwise the close comes when the handle's last request is done.
    if (idle) {
        impl_->closeFile(*kernel_, handle);
    }
}

// The last handle to the file is closed: the framework tells the driver
// (EvtFileCleanup), then cancels the file's requests still waiting in its
// queues. Requests the driver holds are the driver's to finish.
void Machine::Impl::cleanupFile(Kernel& k, Handle handle)
{
    std::shared_ptr<fw::FileObject> file;
    {
        fw::Guard guard(mutex);
        auto& record = handles[handle];
        if (record.cleanupStarted || !record.file) {
            return;
        }
        // Marks the start, where cleanedUp marks the end: a second caller leaves at once, while
        // requestOfHandleDone() still holds the close back until the cleanup has finished.
        record.cleanupStarted = true;
        file = record.file;
    }
    auto device = file->device();
    if (device && device->init().hasFileObjectConfig && device->init().fileConfig.EvtFileCleanup) {
        auto cleanup = device->init().fileConfig.EvtFileCleanup;
        WDFFILEOBJECT f = static_cast<WDFFILEOBJECT>(file->handle());
        // Called with the mutex released: the driver may complete requests in here, and their
        // onDone takes that same mutex.
        fw::callDriver(k, PASSIVE_LEVEL, "EvtFileCleanup", *file, [&] { cleanup(f); });
    }
    // The requests are gathered first and cancelled after the lock is dropped, since a completion
    // locks the mutex and resets op->request. The shared pointers keep each request alive until
    // the loop is through.
    std::vector<std::shared_ptr<Request>> requests;
    {
        fw::Guard guard(mutex);
        for (auto& [id, op] : operations) {
            if (op->handle == handle && op->request) {
                requests.push_back(op->request);
            }
        }
    }
    for (auto& r : requests) {
        if (auto q = r->queue()) {
            q->cancelWaiting(*r);
        }
    }
    // Set only after the cancels, so that a request completing during them cannot schedule
    // EvtFileClose ahead of the end of the cleanup.
    fw::Guard guard(mutex);
    handles[handle].cleanedUp = true;
}

// The file object's last reference is gone (cleanup done, no request of it
// left): EvtFileClose, then the object goes. Runs once per file.
void Machine::Impl::closeFile(Kernel& k, Handle handle)
{
    std::shared_ptr<fw::FileObject> file;
    {
        fw::Guard guard(mutex);
        auto it = handles.find(handle);
        if (it == handles.end() || !it->second.file) {
            return;
        }
        // Moving the pointer out under the lock is what makes this run once: if close() and the
        // event from requestOfHandleDone() both get here, the second finds it empty and returns.
        file = std::move(it->second.file);
        // Stays true while EvtFileClose runs and until the file object is deleted, a span in which
        // the record no longer holds the file.
        it->second.closing = true;
    }
    auto device = file->device();
    if (device && device->init().hasFileObjectConfig && device->init().fileConfig.EvtFileClose) {
        auto closeFn = device->init().fileConfig.EvtFileClose;
        WDFFILEOBJECT f = static_cast<WDFFILEOBJECT>(file->handle());
        fw::callDriver(k, PASSIVE_LEVEL, "EvtFileClose", *file, [&] { closeFn(f); });
    }
    file->deleteObject();
    fw::Guard guard(mutex);
    handles[handle].closing = false;
}

}  // namespace host
