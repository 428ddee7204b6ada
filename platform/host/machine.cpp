#include "host/machine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "framework/device.h"
#include "framework/deviceinit.h"
#include "framework/iotarget.h"
#include "framework/memory.h"
#include "framework/queue.h"
#include "framework/registry.h"
#include "framework/request.h"
#include "framework/workitem.h"
#include "host/win32_errors.h"
#include "usb/attach.h"


namespace host {

using fw::Device;
using fw::Kernel;
using fw::Request;

namespace {

class ResourceList : public fw::Object {
public:
    explicit ResourceList(Kernel& kernel) : Object(kernel, "WDFCMRESLIST") {}
    const char* deletedByFramework() const override { return "resource lists belong to the framework's start sequence"; }
};

std::string guidText(const GUID& g)
{
    char text[64];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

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
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// PnP changes a device's state under the kernel's lock, on whichever program
// thread plugs, restarts or unplugs it.
Device::State stateOf(Kernel& k, const Device& device)
{
    std::lock_guard<std::recursive_mutex> guard(k.lock());
    return device.state;
}

}  // namespace

std::uint32_t win32ErrorOf(NTSTATUS status)
{
    return win32_errors::errorOf(static_cast<std::uint32_t>(status));
}

struct Machine::Impl {
    struct DeviceRecord {
        std::shared_ptr<Device> device;
        std::shared_ptr<fw::LowerDevice> lower;
        bool removed = false;
    };
    struct HandleRecord {
        DeviceId device = 0;
        std::shared_ptr<fw::FileObject> file;   // until the file object is closed
        bool closed = false;                     // the user closed the handle
        bool cleanupStarted = false;
        bool cleanedUp = false;                  // EvtFileCleanup has returned
        bool closing = false;                    // EvtFileClose and the deletion under way
        int pending = 0;
    };
    struct Operation {
        std::shared_ptr<Request> request;
        Handle handle = 0;
        bool isWrite = false;
        std::atomic<bool> done{false};
        Result result;
        std::vector<std::uint8_t> input;
    };

    DRIVER_OBJECT wdm{};
    std::u16string registryPathText = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvane";
    UNICODE_STRING registryPath{};
    bool driverLoaded = false;
    DeviceId nextDevice = 1;
    Handle nextHandle = 1;
    OperationId nextOperation = 1;
    // Guarded by `mutex`, with each record's `removed`; a record is never
    // erased and its device and lower device never change, so a record found
    // under the mutex may be used after it.
    std::map<DeviceId, DeviceRecord> devices;
    std::map<Handle, HandleRecord> handles;
    std::map<OperationId, std::shared_ptr<Operation>> operations;
    std::recursive_mutex mutex;
    std::uint64_t limitUs = 10'000'000;

    DeviceRecord* findDevice(DeviceId id, bool evenRemoved = false);
    std::vector<std::pair<DeviceId, DeviceRecord*>> liveDevices();
    NTSTATUS startDevice(Kernel& k, DeviceRecord& record, bool first);
    void stopDevice(Kernel& k, DeviceRecord& record, bool purge, const char* why);
    void tearDown(Kernel& k, DeviceRecord& record, bool surprise, const char* why);
    void waitForDriver(Kernel& k, const std::shared_ptr<Device>& device, bool purge, const char* why);
    std::shared_ptr<Operation> operation(OperationId id);
    OperationId start(Kernel& k, Handle handle, WDF_REQUEST_TYPE type, std::vector<std::uint8_t> buffer,
                      std::vector<std::uint8_t> input, std::uint32_t code);
    Result finished(OperationId id, const std::shared_ptr<Operation>& op);
    void cleanupFile(Kernel& k, Handle handle);
    void closeFile(Kernel& k, Handle handle);
    // Time passing with the devices' idle timers running: a device whose
    // timeout expires on the way goes to Dx at that instant.
    bool runUntil(Kernel& k, const std::function<bool()>& done, std::uint64_t limitUs);
    void runFor(Kernel& k, std::uint64_t us);
    void enterIdleWhereDue();
    std::uint64_t nextIdleDue();  // UINT64_MAX: no device is waiting to idle
};

Machine::Impl::DeviceRecord* Machine::Impl::findDevice(DeviceId id, bool evenRemoved)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    auto it = devices.find(id);
    return it == devices.end() || (it->second.removed && !evenRemoved) ? nullptr : &it->second;
}

std::vector<std::pair<DeviceId, Machine::Impl::DeviceRecord*>> Machine::Impl::liveDevices()
{
    std::vector<std::pair<DeviceId, DeviceRecord*>> live;
    std::lock_guard<std::recursive_mutex> guard(mutex);
    for (auto& [id, record] : devices) {
        if (!record.removed) {
            live.emplace_back(id, &record);
        }
    }
    return live;
}

namespace {
fw::KernelOptions kernelOptions(const MachineOptions& options)
{
    fw::KernelOptions k;
    k.mode = options.mode;
    k.seed = options.seed;
    k.threads = options.threads;
    k.skewUs = options.skewUs;
    k.requiredPoolTag = options.requiredPoolTag;
    k.performanceFrequency = 10'000'000;
    return k;
}
}  // namespace

Machine::Machine(MachineOptions options)
    : options_(std::move(options)),
      kernel_(std::make_unique<Kernel>(kernelOptions(options_))),
      impl_(std::make_unique<Impl>())
{
    impl_->limitUs = options_.blockingLimitUs;
    kernel_->faults().setPlan(options_.faults);
    if (options_.maximumTransferSize) {
        kernel_->registry().set(u"MaximumTransferSize", *options_.maximumTransferSize);
    }
    for (auto& [name, value] : options_.parameters) {
        kernel_->registry().set(name, value);
    }
    impl_->registryPath.Buffer = reinterpret_cast<PWSTR>(impl_->registryPathText.data());
    impl_->registryPath.Length = static_cast<USHORT>(impl_->registryPathText.size() * 2);
    impl_->registryPath.MaximumLength = impl_->registryPath.Length;
}

Machine::~Machine()
{
    shutdown();
    kernel_->stopWorkers();
}

void Machine::shutdown()
{
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    Kernel::Scope scope(*kernel_);
    for (DeviceId id : devices()) {
        unplug(id);
    }
    kernel_->scheduler().runUntil([] { return false; }, kernel_->scheduler().now() + 1'000'000);
    for (auto& o : kernel_->objects().live()) {
        if (std::dynamic_pointer_cast<fw::RegistryKey>(o) && !o->deleted()) {
            o->leakReported = true;
            kernel_->report(checks::rule::ObjectLeak, o->describe(), "driver unload", "a registry key never closed");
        }
    }
    if (auto driver = std::dynamic_pointer_cast<fw::Driver>(kernel_->driverObject())) {
        if (driver->config.EvtDriverUnload) {
            auto unload = driver->config.EvtDriverUnload;
            WDFDRIVER h = static_cast<WDFDRIVER>(driver->handle());
            fw::callDriver(*kernel_, PASSIVE_LEVEL, "EvtDriverUnload", driver->describe(), [&] { unload(h); });
        }
        driver->deleteObject();
        kernel_->setDriverObject(nullptr);
    }
    kernel_->mdls().reportLeaks("driver unload");
    kernel_->pool().reportLeaks("driver unload");
    for (auto& o : kernel_->objects().live()) {
        if (o->deleted() && o->references() > 0 && !o->leakReported) {
            o->leakReported = true;
            kernel_->report(checks::rule::ReferenceLeak, o->describe(), "driver unload",
                            std::to_string(o->references()) + " reference(s) never dropped");
        }
    }
}

checks::Checker& Machine::checker()
{
    return kernel_->checker();
}

checks::FaultInjector& Machine::faults()
{
    return kernel_->faults();
}

PlugResult Machine::plug(const instrument::Description& description)
{
    Kernel::Scope scope(*kernel_);
    return plug(usb::attachInstrument(*kernel_, description));
}

PlugResult Machine::plug(std::shared_ptr<fw::LowerDevice> lower)
{
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    Kernel& k = *kernel_;
    if (!impl_->driverLoaded) {
        impl_->driverLoaded = true;
        if (!options_.driverEntry) {
            k.report(checks::rule::BadParameter, "MachineOptions", "Machine::plug", "no driverEntry given");
            driverStatus_ = STATUS_NO_SUCH_DEVICE;
        } else {
            auto entry = options_.driverEntry;
            fw::callDriver(k, PASSIVE_LEVEL, "DriverEntry", "the driver",
                           [&] { driverStatus_ = entry(&impl_->wdm, &impl_->registryPath); });
        }
    }
    if (!NT_SUCCESS(driverStatus_)) {
        return {0, driverStatus_};
    }
    auto driver = std::dynamic_pointer_cast<fw::Driver>(k.driverObject());
    if (!driver || !driver->config.EvtDriverDeviceAdd) {
        return {0, STATUS_INVALID_DEVICE_REQUEST};
    }
    WDFDEVICE_INIT init;
    init.data.lower = lower;
    init.data.driver = driver;
    NTSTATUS status = STATUS_SUCCESS;
    auto add = driver->config.EvtDriverDeviceAdd;
    WDFDRIVER driverHandle = static_cast<WDFDRIVER>(driver->handle());
    fw::callDriver(k, PASSIVE_LEVEL, "EvtDriverDeviceAdd", driver->describe(), [&] { status = add(driverHandle, &init); });
    if (!NT_SUCCESS(status)) {
        if (init.created) {
            // The framework deletes what the failed add had built.
            Impl::DeviceRecord record{init.created, lower, false};
            impl_->tearDown(k, record, false, "EvtDriverDeviceAdd failed");
        }
        return {0, status};
    }
    if (!init.created) {
        k.report(checks::rule::BadParameter, "EvtDriverDeviceAdd", "EvtDriverDeviceAdd",
                 "returned success without creating a device");
        return {0, STATUS_UNSUCCESSFUL};
    }
    DeviceId id;
    Impl::DeviceRecord* added;
    {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
        id = impl_->nextDevice++;
        added = &(impl_->devices[id] = Impl::DeviceRecord{init.created, lower, false});
    }
    auto& record = *added;
    status = impl_->startDevice(k, record, true);
    if (!NT_SUCCESS(status)) {
        impl_->tearDown(k, record, false, "the device failed to start");
    }
    return {id, status};
}

// ---------------- PnP ----------------

NTSTATUS Machine::Impl::startDevice(Kernel& k, DeviceRecord& record, bool first)
{
    auto device = record.device;
    const auto& pnp = device->init().pnp;
    WDFDEVICE h = device->deviceHandle();
    NTSTATUS status = STATUS_SUCCESS;
    if (record.lower) {
        record.lower->setPowered(true);  // the bus powers the device before it is started
    }
    if (pnp.EvtDevicePrepareHardware) {
        auto raw = k.objects().create<ResourceList>(device, k);
        auto translated = k.objects().create<ResourceList>(device, k);
        auto prepare = pnp.EvtDevicePrepareHardware;
        WDFCMRESLIST r = static_cast<WDFCMRESLIST>(raw->handle());
        WDFCMRESLIST t = static_cast<WDFCMRESLIST>(translated->handle());
        fw::callDriver(k, PASSIVE_LEVEL, "EvtDevicePrepareHardware", device->describe(), [&] { status = prepare(h, r, t); });
        raw->deleteObject();
        translated->deleteObject();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    status = device->enterD0(first ? WdfPowerDeviceD3Final : WdfPowerDeviceD3);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(k.lock());
        device->state = Device::State::Started;
        device->powered = true;
        device->idle = false;
        device->lastIoUs = k.scheduler().now();
    }
    for (auto& q : device->queues()) {
        q->start();
    }
    return STATUS_SUCCESS;
}

void Machine::Impl::waitForDriver(Kernel& k, const std::shared_ptr<Device>& device, bool purge, const char* why)
{
    auto settled = [&] {
        for (auto& q : device->queues()) {
            for (auto& r : q->presented()) {
                if (purge || !r->stopAcknowledged) {
                    return false;
                }
            }
        }
        return !fw::workItemsBusy(k, reinterpret_cast<std::uintptr_t>(device->handle()));
    };
    if (k.scheduler().runUntil(settled, k.scheduler().now() + limitUs)) {
        return;
    }
    for (auto& q : device->queues()) {
        for (auto& r : q->presented()) {
            if (purge || !r->stopAcknowledged) {
                k.report(checks::rule::RequestCompleted, r->describe(), why,
                         purge ? "the driver never completed it" : "the driver neither completed it nor acknowledged the stop");
                if (purge) {
                    r->cancelState = Request::CancelState::NotCancelable;
                    r->completeByFramework(STATUS_CANCELLED, 0);
                }
            }
        }
    }
}

void Machine::Impl::stopDevice(Kernel& k, DeviceRecord& record, bool purge, const char* why)
{
    auto device = record.device;
    for (auto& q : device->queues()) {
        q->stopForPower(purge);
    }
    waitForDriver(k, device, purge, why);
    device->exitD0(purge ? WdfPowerDeviceD3Final : WdfPowerDeviceD3);
    if (record.lower) {
        record.lower->setPowered(false);
    }
    std::lock_guard<std::recursive_mutex> guard(k.lock());
    device->powered = false;
}

void Machine::Impl::tearDown(Kernel& k, DeviceRecord& record, bool surprise, const char* why)
{
    auto device = record.device;
    WDFDEVICE h = device->deviceHandle();
    const auto& pnp = device->init().pnp;
    bool wasStarted;
    {
        std::lock_guard<std::recursive_mutex> guard(k.lock());
        wasStarted = device->state == Device::State::Started;
        device->state = Device::State::Removed;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        record.removed = true;
    }
    if (surprise) {
        if (record.lower) {
            record.lower->surpriseRemoved();
        }
        if (pnp.EvtDeviceSurpriseRemoval) {
            auto removal = pnp.EvtDeviceSurpriseRemoval;
            fw::callDriver(k, PASSIVE_LEVEL, "EvtDeviceSurpriseRemoval", device->describe(), [&] { removal(h); });
        }
    }
    for (auto& q : device->queues()) {
        q->stopForPower(true);
    }
    for (auto& t : device->targets()) {
        t->close(why);
    }
    waitForDriver(k, device, true, why);
    if (wasStarted) {
        device->exitD0(WdfPowerDeviceD3Final);
        device->releaseHardware();
    }
    // The device is removed only once every handle to it is closed: the
    // users close theirs when told it is gone.
    std::vector<Handle> open;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        for (auto& [id, handle] : handles) {
            if (handle.file && handle.file->device() == device) {
                open.push_back(id);
            }
        }
    }
    for (Handle h : open) {
        cleanupFile(k, h);
        closeFile(k, h);
    }
    // A close that the last request of a handle set off on another thread ends
    // before the device goes: the removal comes after the last close.
    auto closesUnderWay = [&] {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        for (auto& [id, handle] : handles) {
            auto owner = devices.find(handle.device);
            if (handle.closing && owner != devices.end() && owner->second.device == device) {
                return true;
            }
        }
        return false;
    };
    k.waitFor([&] { return !closesUnderWay(); }, why, device->describe());
    // Requests the driver created for this device are the driver's to delete.
    auto owner = reinterpret_cast<std::uintptr_t>(device->handle());
    for (auto& o : k.objects().live()) {
        auto r = std::dynamic_pointer_cast<Request>(o);
        if (r && r->origin() == Request::Origin::Driver && r->ownerDevice() == owner && !r->deleted()) {
            k.report(checks::rule::DriverRequestNotDeleted, r->describe(), why,
                     "the driver created this request and never deleted it");
            r->deleteObject();
        }
    }
    device->deleteObject();
    k.scheduler().runUntil([] { return false; }, k.scheduler().now());
    for (auto& o : k.objects().live()) {
        if (o->ownerDevice() != owner || o->leakReported) {
            continue;
        }
        o->leakReported = true;
        if (o->deleted() && o->references() > 0) {
            k.report(checks::rule::ReferenceLeak, o->describe(), why,
                     std::to_string(o->references()) + " reference(s) never dropped after the device was removed");
        } else if (!o->deleted()) {
            k.report(checks::rule::ObjectLeak, o->describe(), why, "still alive after the device was removed");
        }
    }
    bool anyLeft = false;
    for (auto& [id, other] : liveDevices()) {
        anyLeft = anyLeft || other->device != device;
    }
    if (!anyLeft) {
        // Mappings first: reporting the leaked MDLs forgets them, and their mappings with them.
        if (std::size_t mappings = k.mdls().driverMappings()) {
            k.report(checks::rule::MappingLeak, std::to_string(mappings) + " system mapping(s)", why,
                     "mappings made by the driver are still in place");
        }
        k.mdls().reportLeaks(why);
    }
}

void Machine::unplug(DeviceId id)
{
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    auto* record = impl_->findDevice(id);
    if (!record) {
        return;
    }
    impl_->tearDown(*kernel_, *record, true, "unplug");
}

NTSTATUS Machine::restart(DeviceId id)
{
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    auto* found = impl_->findDevice(id);
    if (!found) {
        return STATUS_NO_SUCH_DEVICE;
    }
    auto& record = *found;
    impl_->stopDevice(*kernel_, record, false, "PnP stop");
    record.device->releaseHardware();
    {
        std::lock_guard<std::recursive_mutex> guard(kernel_->lock());
        record.device->state = Device::State::Stopped;
    }
    NTSTATUS status = impl_->startDevice(*kernel_, record, false);
    if (!NT_SUCCESS(status)) {
        impl_->tearDown(*kernel_, record, false, "the device failed to restart");
    }
    return status;
}

void Machine::suspend(DeviceId id)
{
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    if (auto* record = impl_->findDevice(id)) {
        impl_->stopDevice(*kernel_, *record, false, "power down");
    }
}

void Machine::resume(DeviceId id)
{
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    auto* record = impl_->findDevice(id);
    if (!record) {
        return;
    }
    auto device = record->device;
    if (record->lower) {
        record->lower->setPowered(true);
    }
    device->enterD0(WdfPowerDeviceD3);
    {
        std::lock_guard<std::recursive_mutex> guard(kernel_->lock());
        device->powered = true;
    }
    for (auto& q : device->queues()) {
        q->start();
    }
}

std::shared_ptr<fw::Device> Machine::device(DeviceId id)
{
    auto* record = impl_->findDevice(id, true);
    return record ? record->device : nullptr;
}

std::shared_ptr<fw::LowerDevice> Machine::lowerDevice(DeviceId id)
{
    auto* record = impl_->findDevice(id, true);
    return record ? record->lower : nullptr;
}

std::vector<DeviceId> Machine::devices() const
{
    std::vector<DeviceId> ids;
    for (auto& [id, record] : impl_->liveDevices()) {
        ids.push_back(id);
    }
    return ids;
}

// ---------------- user mode ----------------

namespace {
std::string interfacePath(int id, const fw::LowerDevice* lower, const Device::Interface& i)
{
    char text[160];
    std::snprintf(text, sizeof text, "\\\\?\\USB#VID_%04X&PID_%04X#%d#", lower ? lower->vendorId() : 0,
                  lower ? lower->productId() : 0, id);
    std::string path = text + guidText(i.guid);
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

// A request the framework presents for a user's operation on a file, with
// the request context the driver asked for.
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
}  // namespace

std::vector<std::string> Machine::interfacePaths(const GUID& interfaceClass)
{
    std::vector<std::string> paths;
    for (auto& [id, record] : impl_->liveDevices()) {
        if (stateOf(*kernel_, *record->device) != Device::State::Started) {
            continue;
        }
        for (auto& i : record->device->interfaces) {
            if (i.guid == interfaceClass) {
                paths.push_back(interfacePath(id, record->lower.get(), i));
            }
        }
    }
    return paths;
}

OpenResult Machine::open(const std::string& path)
{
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
        for (auto& i : record->device->interfaces) {
            std::string p = interfacePath(id, record->lower.get(), i);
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
    auto file = k.objects().create<fw::FileObject>(device, k, device, widen(rest));
    if (init.hasFileAttributes) {
        file->addContext(&init.fileAttributes, nullptr);
    }
    auto request = userRequest(k, device, file, WdfRequestTypeCreate);
    request->presented = true;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    request->onDone = [&](Request& r) {
        done = true;
        status = r.status;
    };
    if (init.hasFileObjectConfig && init.fileConfig.EvtDeviceFileCreate) {
        auto create = init.fileConfig.EvtDeviceFileCreate;
        WDFDEVICE d = device->deviceHandle();
        WDFREQUEST r = static_cast<WDFREQUEST>(request->handle());
        WDFFILEOBJECT f = static_cast<WDFFILEOBJECT>(file->handle());
        fw::callDriver(k, PASSIVE_LEVEL, "EvtDeviceFileCreate", request->describe(), [&] { create(d, r, f); });
    } else {
        request->completeByFramework(STATUS_SUCCESS, 0);
    }
    if (!k.scheduler().runUntil([&] { return done; }, k.scheduler().now() + impl_->limitUs)) {
        k.report(checks::rule::RequestCompleted, request->describe(), "EvtDeviceFileCreate",
                 "the open was never completed");
        request->onDone = nullptr;
        file->deleteObject();
        return {0, STATUS_PENDING, win32ErrorOf(STATUS_PENDING)};
    }
    if (!NT_SUCCESS(status)) {
        file->deleteObject();
        return {0, status, win32ErrorOf(status)};
    }
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
    Handle handle = impl_->nextHandle++;
    Impl::HandleRecord record;
    record.device = found;
    record.file = file;
    impl_->handles[handle] = std::move(record);
    return {handle, status, 0};
}

void Machine::close(Handle handle)
{
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
        auto it = impl_->handles.find(handle);
        if (it == impl_->handles.end() || it->second.closed) {
            return;
        }
        it->second.closed = true;
        if (!it->second.file) {
            return;
        }
    }
    impl_->cleanupFile(*kernel_, handle);
    bool idle;
    {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
        const auto& record = impl_->handles[handle];
        idle = record.cleanedUp && record.pending == 0;
    }
    // Otherwise the close comes when the handle's last request is done.
    if (idle) {
        impl_->closeFile(*kernel_, handle);
    }
}

// The last handle to the file is closed: the framework cancels the file's
// requests still waiting in its queues, then tells the driver (EvtFileCleanup).
// Requests the driver holds are the driver's to finish.
void Machine::Impl::cleanupFile(Kernel& k, Handle handle)
{
    std::shared_ptr<fw::FileObject> file;
    std::vector<std::shared_ptr<Request>> requests;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        auto& record = handles[handle];
        if (record.cleanupStarted || !record.file) {
            return;
        }
        record.cleanupStarted = true;
        file = record.file;
        for (auto& [id, op] : operations) {
            if (op->handle == handle && op->request) {
                requests.push_back(op->request);
            }
        }
    }
    for (auto& r : requests) {
        if (auto q = r->queue.lock()) {
            q->cancelWaiting(*r);
        }
    }
    auto device = file->device();
    if (device && device->init().hasFileObjectConfig && device->init().fileConfig.EvtFileCleanup) {
        auto cleanup = device->init().fileConfig.EvtFileCleanup;
        WDFFILEOBJECT f = static_cast<WDFFILEOBJECT>(file->handle());
        fw::callDriver(k, PASSIVE_LEVEL, "EvtFileCleanup", file->describe(), [&] { cleanup(f); });
    }
    std::lock_guard<std::recursive_mutex> guard(mutex);
    handles[handle].cleanedUp = true;
}

// The file object's last reference is gone (cleanup done, no request of it
// left): EvtFileClose, then the object goes. Runs once per file.
void Machine::Impl::closeFile(Kernel& k, Handle handle)
{
    std::shared_ptr<fw::FileObject> file;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        auto it = handles.find(handle);
        if (it == handles.end() || !it->second.file) {
            return;
        }
        file = std::move(it->second.file);
        it->second.closing = true;
    }
    auto device = file->device();
    if (device && device->init().hasFileObjectConfig && device->init().fileConfig.EvtFileClose) {
        auto closeFn = device->init().fileConfig.EvtFileClose;
        WDFFILEOBJECT f = static_cast<WDFFILEOBJECT>(file->handle());
        fw::callDriver(k, PASSIVE_LEVEL, "EvtFileClose", file->describe(), [&] { closeFn(f); });
    }
    file->deleteObject();
    std::lock_guard<std::recursive_mutex> guard(mutex);
    handles[handle].closing = false;
}

std::shared_ptr<Machine::Impl::Operation> Machine::Impl::operation(OperationId id)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    auto it = operations.find(id);
    return it == operations.end() ? nullptr : it->second;
}

OperationId Machine::Impl::start(Kernel& k, Handle handle, WDF_REQUEST_TYPE type, std::vector<std::uint8_t> buffer,
                                 std::vector<std::uint8_t> input, std::uint32_t code)
{
    auto op = std::make_shared<Operation>();
    op->handle = handle;
    OperationId id;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        id = nextOperation++;
        operations[id] = op;
    }
    op->result.data = std::move(buffer);
    op->input = std::move(input);
    op->isWrite = type == WdfRequestTypeWrite;
    auto fail = [&](NTSTATUS status) {
        op->done = true;
        op->result.pending = false;
        op->result.status = status;
        op->result.win32Error = win32ErrorOf(status);
        return id;
    };
    std::unique_lock<std::recursive_mutex> handleLock(mutex);
    auto hit = handles.find(handle);
    if (hit == handles.end() || hit->second.closed) {
        return fail(STATUS_INVALID_HANDLE);
    }
    auto& handleRecord = hit->second;
    auto file = handleRecord.file;
    handleLock.unlock();
    auto device = file ? file->device() : nullptr;
    if (!device || stateOf(k, *device) == Device::State::Removed) {
        return fail(STATUS_NO_SUCH_DEVICE);
    }
    auto queue = device->defaultQueue();
    if (!queue) {
        return fail(STATUS_INVALID_DEVICE_REQUEST);
    }
    const auto& init = device->init();
    auto r = userRequest(k, device, file, type);
    bool direct = init.ioType == WdfDeviceIoDirect || init.ioType == WdfDeviceIoBufferedOrDirect;
    if (type == WdfRequestTypeRead || type == WdfRequestTypeWrite) {
        std::vector<std::uint8_t>& data = type == WdfRequestTypeWrite ? op->input : op->result.data;
        r->length = data.size();
        if (direct) {
            r->directIo = true;
            r->callerBuffer = data.data();
        } else {
            r->systemBuffer = data;
            if (r->systemBuffer.empty()) {
                r->systemBuffer.resize(1);
            }
        }
    } else {
        r->ioControlCode = code;
        r->inputLength = op->input.size();
        r->outputLength = op->result.data.size();
        ULONG method = METHOD_FROM_CTL_CODE(code);
        if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
            r->systemBuffer = op->input;
            r->directIo = !op->result.data.empty();
            r->callerBuffer = op->result.data.data();
        } else {
            // The system buffer comes from pool: past the input it holds whatever was there.
            r->systemBuffer.assign(std::max(op->input.size(), op->result.data.size()), 0xCD);
            std::copy(op->input.begin(), op->input.end(), r->systemBuffer.begin());
        }
        if (r->systemBuffer.empty()) {
            r->systemBuffer.resize(1);
        }
    }
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        op->request = r;
        ++handleRecord.pending;
    }
    Machine::Impl* self = this;
    r->onDone = [self, op, direct](Request& done) {
        Kernel& kernel = done.kernel();
        std::lock_guard<std::recursive_mutex> opGuard(self->mutex);
        op->result.status = done.status;
        op->result.information = done.information;
        op->result.win32Error = win32ErrorOf(done.status);
        op->result.priorityBoost = done.boost;
        std::size_t room = op->result.data.size();
        bool copies = done.type == WdfRequestTypeDeviceControl ? !done.directIo
                                                               : (done.type == WdfRequestTypeRead && !direct);
        // With no output buffer the I/O manager copies nothing back and only
        // reports Information; a copy can overrun only a buffer that is there.
        bool overrun = done.information > room &&
                       (done.type == WdfRequestTypeRead || (done.type == WdfRequestTypeDeviceControl && room > 0));
        if (overrun) {
            kernel.report(checks::rule::BufferOverrun, done.describe(), "request completion",
                          "information " + std::to_string(done.information) + " is larger than the caller's buffer of " +
                              std::to_string(room) + " bytes");
        }
        if (copies && room > 0 && (NT_SUCCESS(done.status) || NT_WARNING(done.status))) {
            std::size_t n = std::min<std::size_t>(done.information, room);
            std::copy(done.systemBuffer.begin(), done.systemBuffer.begin() + std::min(n, done.systemBuffer.size()),
                      op->result.data.begin());
        }
        auto h = self->handles.find(op->handle);
        if (h != self->handles.end()) {
            --h->second.pending;
            if (h->second.cleanedUp && h->second.pending == 0 && h->second.file) {
                Handle handle = op->handle;
                kernel.scheduler().after(0, [self, &kernel, handle] { self->closeFile(kernel, handle); });
            }
        }
        op->request.reset();
        op->done = true;
    };
    queue->enqueue(r);
    return id;
}

Result Machine::Impl::finished(OperationId, const std::shared_ptr<Operation>& op)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    Result result = op->result;
    if (op->isWrite) {
        // A write's buffer as it stands: the driver may write into it (records).
        result.data = op->input;
    }
    if (!op->done) {
        result.pending = true;
        result.status = STATUS_PENDING;
        result.win32Error = win32ErrorOf(STATUS_PENDING);
    }
    return result;
}

OperationId Machine::startRead(Handle handle, std::size_t length)
{
    return startRead(handle, std::vector<std::uint8_t>(length, 0));
}

OperationId Machine::startRead(Handle handle, std::vector<std::uint8_t> buffer)
{
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    return impl_->start(*kernel_, handle, WdfRequestTypeRead, std::move(buffer), {}, 0);
}

OperationId Machine::startWrite(Handle handle, std::vector<std::uint8_t> data)
{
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
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    return impl_->start(*kernel_, handle, WdfRequestTypeDeviceControl, std::move(output), std::move(input), code);
}

void Machine::Impl::enterIdleWhereDue()
{
    for (auto& [id, record] : liveDevices()) {
        record->device->enterIdleIfDue();
    }
}

std::uint64_t Machine::Impl::nextIdleDue()
{
    std::uint64_t next = UINT64_MAX;
    for (auto& [id, record] : liveDevices()) {
        if (auto due = record->device->idleDueAt()) {
            next = std::min(next, *due);
        }
    }
    return next;
}

bool Machine::Impl::runUntil(Kernel& k, const std::function<bool()>& done, std::uint64_t limitUs)
{
    auto& scheduler = k.scheduler();
    for (;;) {
        enterIdleWhereDue();
        const std::uint64_t due = nextIdleDue();
        if (scheduler.runUntil(done, std::min(limitUs, due))) {
            return true;
        }
        if (due > limitUs) {
            return false;
        }
        // Nothing ended it before the idle timer did: time reaches the timer.
        if (scheduler.now() < due) {
            scheduler.runFor(due - scheduler.now());
        }
    }
}

void Machine::Impl::runFor(Kernel& k, std::uint64_t us)
{
    auto& scheduler = k.scheduler();
    const std::uint64_t end = scheduler.now() + us;
    for (;;) {
        enterIdleWhereDue();
        const std::uint64_t due = nextIdleDue();
        if (due >= end || due < scheduler.now()) {
            break;
        }
        scheduler.runFor(due - scheduler.now());
    }
    scheduler.runFor(end - scheduler.now());
    enterIdleWhereDue();
}

Result Machine::wait(OperationId id, std::uint64_t limitUs)
{
    Kernel::Scope scope(*kernel_);
    auto op = impl_->operation(id);
    if (!op) {
        Result r;
        r.status = STATUS_INVALID_HANDLE;
        r.win32Error = win32ErrorOf(r.status);
        return r;
    }
    impl_->runUntil(*kernel_, [&] { return op->done.load(); }, kernel_->scheduler().now() + limitUs);
    return impl_->finished(id, op);
}

Result Machine::wait(OperationId id)
{
    return wait(id, options_.blockingLimitUs);
}

bool Machine::done(OperationId id) const
{
    auto op = impl_->operation(id);
    return op && op->done;
}

Result Machine::collect(OperationId id, std::uint64_t limitUs)
{
    Kernel::Scope scope(*kernel_);
    auto op = impl_->operation(id);
    if (!op) {
        return wait(id, limitUs);
    }
    impl_->runUntil(*kernel_, [&] { return op->done.load(); }, kernel_->scheduler().now() + limitUs);
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
    if (!op->done) {
        return impl_->finished(id, op);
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
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
    auto it = impl_->operations.find(id);
    if (it == impl_->operations.end() || !it->second->done) {
        return false;
    }
    impl_->operations.erase(it);
    return true;
}

bool Machine::cancel(OperationId id)
{
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    auto op = impl_->operation(id);
    std::shared_ptr<Request> request;
    {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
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

std::uint64_t Machine::now()
{
    return kernel_->scheduler().now();
}

void Machine::runFor(std::uint64_t us)
{
    Kernel::Scope scope(*kernel_);
    impl_->runFor(*kernel_, us);
}

void Machine::settle(std::uint64_t limitUs)
{
    Kernel::Scope scope(*kernel_);
    impl_->runUntil(*kernel_, [this] { return kernel_->scheduler().idle(); }, kernel_->scheduler().now() + limitUs);
}

}  // namespace host
