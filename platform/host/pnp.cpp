// Plug and Play and power, as the PnP manager and the framework drive them: the
// driver loaded on first plug, device add, prepare hardware and D0 entry, PnP
// stop and start, power down and up, surprise removal and the removal that
// waits for the driver, closes the device's handles and checks what is left.
#include "host/machine.h"

#include "checks/leaks.h"
#include "framework/device.h"
#include "framework/deviceinit.h"
#include "framework/iotarget.h"
#include "framework/queue.h"
#include "framework/request.h"
#include "host/machine_impl.h"
#include "usb/attach.h"

namespace host {

using fw::Device;
using fw::Kernel;
using fw::Request;

namespace {

// Both resource lists handed to prepare hardware are of this type. It holds no descriptors, only
// an object with a handle. startDevice deletes the two as soon as the callback returns, so their
// handles are good only inside that callback.
class ResourceList : public fw::Object {
public:
    explicit ResourceList(Kernel& kernel) : Object(kernel, "WDFCMRESLIST") {}
    const char* deletedByFramework() const override
    {
        return "resource lists belong to the framework's start sequence";
    }
};

}  // namespace

// The result is a copy taken under the lock, so the state may have moved on by the time the caller
// acts on it.
Device::State stateOf(Kernel& k, const Device& device)
{
    fw::Guard guard(k.lock());
    return device.state;
}

Machine::Impl::DeviceRecord* Machine::Impl::findDevice(DeviceId id, bool evenRemoved)
{
    fw::Guard guard(mutex);
    auto it = devices.find(id);
    // The conditional binds last, so the whole || expression is its condition: an unknown id gives
    // null, and so does a removed device unless evenRemoved is set.
    return it == devices.end() || (it->second.removed && !evenRemoved) ? nullptr : &it->second;
}

// Takes a snapshot under the lock, in ascending id order, so callers can walk it and run driver
// code without holding the lock. A device may be removed meanwhile, but its record pointer stays
// good.
std::vector<std::pair<DeviceId, Machine::Impl::DeviceRecord*>> Machine::Impl::liveDevices()
{
    std::vector<std::pair<DeviceId, DeviceRecord*>> live;
    fw::Guard guard(mutex);
    for (auto& [id, record] : devices) {
        if (!record.removed) {
            live.emplace_back(id, &record);
        }
    }
    return live;
}

PlugResult Machine::plug(const instrument::Description& description)
{
    Kernel::Scope scope(*kernel_);
    return plug(usb::attachInstrument(*kernel_, description));
}

// Id 0 means the driver failed to load or the add failed. A failed start instead returns a real id
// with the failing status, so callers must test started() and not the id alone.
PlugResult Machine::plug(std::shared_ptr<fw::LowerDevice> lower)
{
    Impl::Call call(*impl_, __func__, Impl::Call::Runs);
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    Kernel& k = *kernel_;
    if (!impl_->driverLoaded) {
        // Set before DriverEntry runs and never cleared here, so a failed load is not tried again:
        // each later plug returns the same driverStatus_.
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
    // DriverEntry may report success without having created a driver object or registered a
    // device-add callback; either way there is nothing to add the device with.
    if (!driver || !driver->config.EvtDriverDeviceAdd) {
        return {0, STATUS_INVALID_DEVICE_REQUEST};
    }
    WDFDEVICE_INIT init;
    init.data.lower = lower;
    init.data.driver = driver;
    NTSTATUS status = STATUS_SUCCESS;
    auto add = driver->config.EvtDriverDeviceAdd;
    WDFDRIVER driverHandle = static_cast<WDFDRIVER>(driver->handle());
    fw::callDriver(k, PASSIVE_LEVEL, "EvtDriverDeviceAdd", *driver, [&] { status = add(driverHandle, &init); });
    if (!NT_SUCCESS(status)) {
        // An add that fails after creating its device leaves that device to be torn down here. It
        // never got an id, so a local record serves and the device map is not touched.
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
        // The lock covers only the id and the insertion, because startDevice runs driver
        // callbacks. The pointer stays valid afterwards, as later insertions into a std::map do
        // not move its elements.
        fw::Guard guard(impl_->mutex);
        id = impl_->nextDevice++;
        added = &(impl_->devices[id] = Impl::DeviceRecord{init.created, lower, false});
    }
    auto& record = *added;
    status = impl_->startDevice(k, record, true);
    if (!NT_SUCCESS(status)) {
        // The record stays in the map marked as removed: device(id) still finds it, while
        // unplug(id) does nothing.
        impl_->tearDown(k, record, false, "the device failed to start");
    }
    return {id, status};
}

// Brings a device up in a fixed order: bus power, prepare hardware, D0 entry, state, queues. A
// failure returns at once with the state not set to Started and the queues not started; the
// callers then run tearDown.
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
        fw::callDriver(k, PASSIVE_LEVEL, "EvtDevicePrepareHardware", *device, [&] { status = prepare(h, r, t); });
        // Both lists go before the status is looked at, so a failing prepare leaves none behind.
        raw->deleteObject();
        translated->deleteObject();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // The argument is the power state the device comes from: D3Final on its first start, D3 on a
    // restart, where stopDevice has powered it down to D3.
    status = device->enterD0(first ? WdfPowerDeviceD3Final : WdfPowerDeviceD3);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    {
        // These fields change under one hold of the kernel's lock, so a reader that takes it
        // cannot see a started device still marked unpowered. Setting lastIoUs to the present
        // keeps time before this start from counting as idle.
        fw::Guard guard(k.lock());
        device->state = Device::State::Started;
        device->powered = true;
        device->idle = false;
        device->lastIoUs = k.scheduler().now();
    }
    // Queues start last, since from here on requests can reach driver callbacks that rely on
    // prepared hardware and D0.
    for (auto& q : device->queues()) {
        q->start();
    }
    return STATUS_SUCCESS;
}

// The power-down of a suspend or a PnP stop, as the framework runs every one
// (Device::powerDown). The framework neither flushes nor waits for a driver's
// work items: a removal runs them down when it deletes the device, their
// parent, after release hardware.
void Machine::Impl::stopDevice(Kernel&, DeviceRecord& record, const char* why)
{
    record.device->powerDown(WdfPowerDeviceD3, limitUs, why);
}

// The device is removed only once every handle to it is closed: the users
// close theirs when told it is gone.
void Machine::Impl::closeHandlesOf(Kernel& k, const std::shared_ptr<Device>& device, const char* why)
{
    // The handles are gathered first and closed after the lock is released, because cleanup and
    // close call into the driver and change the handle records.
    std::vector<Handle> open;
    {
        fw::Guard guard(mutex);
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
        fw::Guard guard(mutex);
        for (auto& [id, handle] : handles) {
            auto owner = devices.find(handle.device);
            // Matches by the handle's device id and not by its file, since the file pointer may
            // already be gone while the close is still under way.
            if (handle.closing && owner != devices.end() && owner->second.device == device) {
                return true;
            }
        }
        return false;
    };
    k.waitFor([&] { return !closesUnderWay(); }, why, *device);
}

// The common end of an unplug, a failed add, a failed start and a failed restart; only unplug
// passes surprise. The order matters: new work is cut off first, then held requests are waited
// for, then power, handles and the device itself go, and the leak checks come last.
void Machine::Impl::tearDown(Kernel& k, DeviceRecord& record, bool surprise, const char* why)
{
    auto device = record.device;
    WDFDEVICE h = device->deviceHandle();
    const auto& pnp = device->init().pnp;
    bool wasStarted;
    {
        fw::Guard guard(k.lock());
        // The old state is read and replaced under one hold of the lock. It has to be remembered,
        // because the D0 exit and release hardware further down depend on it.
        wasStarted = device->state == Device::State::Started;
        device->state = Device::State::Removed;
    }
    {
        fw::Guard guard(mutex);
        // From here findDevice and liveDevices pass over the device, so a later unplug, restart or
        // suspend finds nothing to act on.
        record.removed = true;
    }
    if (surprise) {
        if (record.lower) {
            record.lower->surpriseRemoved();
        }
        if (pnp.EvtDeviceSurpriseRemoval) {
            auto removal = pnp.EvtDeviceSurpriseRemoval;
            fw::callDriver(k, PASSIVE_LEVEL, "EvtDeviceSurpriseRemoval", *device, [&] { removal(h); });
        }
    }
    for (auto& q : device->queues()) {
        q->stopForPower(true);
    }
    // Targets close before the wait below, because a request the driver holds may itself be
    // waiting for one it sent to a target.
    for (auto& t : device->targets()) {
        t->close(why);
    }
    device->waitForHeldRequests(true, limitUs, why);
    if (wasStarted) {
        device->exitD0(WdfPowerDeviceD3Final);
        device->releaseHardware();
    }
    closeHandlesOf(k, device, why);
    // The handle's value is kept as a plain number, because the leftover check still needs it to
    // identify the device after the deletion.
    auto owner = reinterpret_cast<std::uintptr_t>(device->handle());
    // Must come before deleteObject, which also deletes the device's child objects and would hide
    // requests the driver forgot.
    checks::reportDriverRequestsNotDeleted(k, owner, why);
    device->deleteObject();
    // The condition is never true and the limit is the present instant, so this runs what is
    // already due without moving the clock on. Work set off by the deletion thus gets its turn
    // before leftovers are counted.
    k.scheduler().runUntil([] { return false; }, k.scheduler().now());
    checks::reportDeviceLeftovers(k, owner, why);
    bool anyLeft = false;
    // Mappings and MDLs are checked without an owner, so one found now could belong to another
    // device still in use. The check therefore waits until no other live device remains.
    for (auto& [id, other] : liveDevices()) {
        anyLeft = anyLeft || other->device != device;
    }
    if (!anyLeft) {
        checks::reportMappingAndMdlLeaks(k, why);
    }
}

// An unknown or already removed id is ignored, so unplugging twice does nothing more. The thread
// check and the kernel scope are left to the caller, as Machine::unplug shows.
void Machine::Impl::unplug(Kernel& k, DeviceId id)
{
    fw::Scheduler::Activity active(k.scheduler());
    auto* record = findDevice(id);
    if (!record) {
        return;
    }
    tearDown(k, *record, true, "unplug");
}

void Machine::unplug(DeviceId id)
{
    Impl::Call call(*impl_, __func__, Impl::Call::Runs);
    Kernel::Scope scope(*kernel_);
    impl_->unplug(*kernel_, id);
}

NTSTATUS Machine::restart(DeviceId id)
{
    Impl::Call call(*impl_, __func__, Impl::Call::Runs);
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    auto* found = impl_->findDevice(id);
    if (!found) {
        return STATUS_NO_SUCH_DEVICE;
    }
    auto& record = *found;
    impl_->stopDevice(*kernel_, record, "PnP stop");
    record.device->releaseHardware();
    {
        fw::Guard guard(kernel_->lock());
        // With the state no longer Started, a tearDown after a failed start does not repeat the D0
        // exit and release hardware already done above.
        record.device->state = Device::State::Stopped;
    }
    NTSTATUS status = impl_->startDevice(*kernel_, record, false);
    if (!NT_SUCCESS(status)) {
        // A failed restart ends in removal, so the next restart of this id returns
        // STATUS_NO_SUCH_DEVICE.
        impl_->tearDown(*kernel_, record, false, "the device failed to restart");
    }
    return status;
}

// Only powers down: unlike restart, it neither releases the hardware nor sets the state to
// Stopped. That is why resume can use powerUp alone, without startDevice and a new prepare
// hardware.
void Machine::suspend(DeviceId id)
{
    Impl::Call call(*impl_, __func__, Impl::Call::Runs);
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    if (auto* record = impl_->findDevice(id)) {
        impl_->stopDevice(*kernel_, *record, "power down");
    }
}

void Machine::resume(DeviceId id)
{
    Impl::Call call(*impl_, __func__, Impl::Call::Runs);
    Kernel::Scope scope(*kernel_);
    fw::Scheduler::Activity active(kernel_->scheduler());
    auto* record = impl_->findDevice(id);
    if (!record) {
        return;
    }
    record->device->powerUp(WdfPowerDeviceD3);
}

std::shared_ptr<fw::Device> Machine::device(DeviceId id)
{
    Impl::Call call(*impl_, __func__, Impl::Call::AtOnce);
    // Removed devices are found too, so a test can still inspect one after its unplug; null means
    // the id was never given out.
    auto* record = impl_->findDevice(id, true);
    return record ? record->device : nullptr;
}

std::shared_ptr<fw::LowerDevice> Machine::lowerDevice(DeviceId id)
{
    Impl::Call call(*impl_, __func__, Impl::Call::AtOnce);
    auto* record = impl_->findDevice(id, true);
    return record ? record->lower : nullptr;
}

std::vector<DeviceId> Machine::devices() const
{
    Impl::Call call(*impl_, __func__, Impl::Call::AtOnce);
    std::vector<DeviceId> ids;
    for (auto& [id, record] : impl_->liveDevices()) {
        ids.push_back(id);
    }
    return ids;
}

}  // namespace host
