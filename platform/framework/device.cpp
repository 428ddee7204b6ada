/*
 * Stores a device's configuration and tracks its queues and I/O targets, and builds the names of
 * file objects. Queues and targets are held weakly, so being listed here does not keep them alive.
 * The list getters return copies made under the framework lock, which callers can walk after it is
 * released.
 */
#include "framework/device.h"

#include <algorithm>

#include "framework/iotarget.h"
#include "framework/queue.h"
#include "framework/registry.h"

namespace fw {

Device::Device(Kernel& kernel, DeviceInitData init)
    : Object(kernel, "WDFDEVICE"), init_(std::move(init)), syncScope_(kernel.locking())
{}

std::string Device::note() const
{
    return init_.lower ? init_.lower->name() : std::string();
}

namespace {
// Expired entries are skipped but stay in the source list. The caller holds the lock that guards
// the list.
template <class T>
std::vector<std::shared_ptr<T>> stillAlive(const std::vector<std::weak_ptr<T>>& all)
{
    std::vector<std::shared_ptr<T>> alive;
    for (auto& w : all) {
        if (auto p = w.lock()) {
            alive.push_back(std::move(p));
        }
    }
    return alive;
}
}  // namespace

void Device::takeSynchronization(const WDF_OBJECT_ATTRIBUTES* attributes)
{
    if (!attributes) {
        return;
    }
    // Only a passive level is taken over; other values leave the device's current setting alone.
    if (attributes->ExecutionLevel == WdfExecutionLevelPassive) {
        executionLevel = WdfExecutionLevelPassive;
    }
    // Likewise, only device or queue scope replaces the current one.
    if (attributes->SynchronizationScope == WdfSynchronizationScopeDevice ||
        attributes->SynchronizationScope == WdfSynchronizationScopeQueue) {
        synchronizationScope = attributes->SynchronizationScope;
    }
}

std::vector<Device::Interface> Device::interfaceList() const
{
    Guard guard(kernel().lock());
    return interfaces;
}

std::shared_ptr<Queue> Device::defaultQueue() const
{
    Guard guard(kernel().lock());
    return defaultQueue_.lock();
}

void Device::setDefaultQueue(const std::shared_ptr<Queue>& q)
{
    Guard guard(kernel().lock());
    defaultQueue_ = q;
}

void Device::addInterface(const GUID& guid, std::u16string reference)
{
    Guard guard(kernel().lock());
    interfaces.push_back(Interface{guid, std::move(reference)});
}

std::vector<std::shared_ptr<Queue>> Device::queues() const
{
    Guard guard(kernel().lock());
    return stillAlive(queues_);
}

void Device::addQueue(const std::shared_ptr<Queue>& q)
{
    Guard guard(kernel().lock());
    queues_.push_back(q);
}

std::vector<std::shared_ptr<IoTarget>> Device::targets() const
{
    Guard guard(kernel().lock());
    return stillAlive(targets_);
}

void Device::addTarget(const std::shared_ptr<IoTarget>& t)
{
    Guard guard(kernel().lock());
    targets_.push_back(t);
}

void Device::releaseHardware()
{
    // The callback is optional. It runs through callDriver, so its IRQL and spin locks are checked
    // on return, and it gets null for its second argument.
    if (auto release = init_.pnp.EvtDeviceReleaseHardware) {
        WDFDEVICE h = deviceHandle();
        callDriver(kernel(), PASSIVE_LEVEL, "EvtDeviceReleaseHardware", *this, [&] { release(h, nullptr); });
    }
}

FileObject::FileObject(Kernel& kernel, std::weak_ptr<Device> device, std::u16string name)
    : Object(kernel, "WDFFILEOBJECT"), device_(std::move(device)), name_(std::move(name))
{
    // The string points into name_, so name_ must not change after this. Lengths are in bytes
    // without a terminator: a name of three characters gives 6 with a two-byte WCHAR.
    unicode_.Buffer = name_.empty() ? nullptr : reinterpret_cast<PWSTR>(name_.data());
    unicode_.Length = static_cast<USHORT>(name_.size() * sizeof(WCHAR));
    unicode_.MaximumLength = unicode_.Length;
}

std::string FileObject::note() const
{
    return "\"" + narrow(name_) + "\"";
}

}  // namespace fw
