#include "framework/device.h"

#include <algorithm>

#include "framework/iotarget.h"
#include "framework/queue.h"
#include "framework/registry.h"

namespace fw {

Device::Device(Kernel& kernel, DeviceInitData init) : Object(kernel, "WDFDEVICE"), init_(std::move(init)) {}

std::string Device::note() const
{
    return init_.lower ? init_.lower->name() : std::string();
}

namespace {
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
    if (attributes->ExecutionLevel == WdfExecutionLevelPassive) {
        executionLevel = WdfExecutionLevelPassive;
    }
    if (attributes->SynchronizationScope == WdfSynchronizationScopeDevice ||
        attributes->SynchronizationScope == WdfSynchronizationScopeQueue) {
        synchronizationScope = attributes->SynchronizationScope;
    }
}

void Device::addInterface(const GUID& guid, std::u16string reference)
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    interfaces.push_back(Interface{guid, std::move(reference)});
}

std::vector<std::shared_ptr<Queue>> Device::queues() const
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    return stillAlive(queues_);
}

void Device::addQueue(const std::shared_ptr<Queue>& q)
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    queues_.push_back(q);
}

std::vector<std::shared_ptr<IoTarget>> Device::targets() const
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    return stillAlive(targets_);
}

void Device::addTarget(const std::shared_ptr<IoTarget>& t)
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    targets_.push_back(t);
}

std::uint64_t Device::idleTimeoutUs() const
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    if (!idleSettings || idleSettings->Enabled == WdfFalse) {
        return 0;
    }
    // A timeout of 0 asks for the framework's default of 5 seconds.
    ULONG ms = idleSettings->IdleTimeout == IdleTimeoutDefaultValue ? 5000 : idleSettings->IdleTimeout;
    return std::uint64_t(ms) * 1000;
}

std::optional<std::uint64_t> Device::idleDueAt() const
{
    std::uint64_t timeout = idleTimeoutUs();
    if (timeout == 0) {
        return std::nullopt;
    }
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    if (state != State::Started || !powered || idle || powerReferences > 0) {
        return std::nullopt;
    }
    for (auto& q : queues()) {
        if (q->powerManaged && (!q->presented().empty() || q->waiting() > 0)) {
            return std::nullopt;
        }
    }
    return lastIoUs + timeout;
}

void Device::enterIdleIfDue()
{
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        auto due = idleDueAt();
        if (!due || kernel().scheduler().now() < *due) {
            return;
        }
        idle = true;
        powered = false;
        leavingD0 = true;
        ++idleEntries;
    }
    exitD0(WdfPowerDeviceD3);
    if (init_.lower) {
        init_.lower->setPowered(false);  // selective suspend: the bus stops talking to it
    }
    bool wake;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        leavingD0 = false;
        wake = wakeWhenDown;
        wakeWhenDown = false;
    }
    if (wake) {
        leaveIdle();
    }
}

void Device::leaveIdle()
{
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        if (!idle) {
            return;
        }
        if (leavingD0) {
            wakeWhenDown = true;
            return;
        }
        idle = false;
        ++idleExits;
    }
    if (init_.lower) {
        init_.lower->setPowered(true);
    }
    enterD0(WdfPowerDeviceD3);
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        powered = true;
        lastIoUs = kernel().scheduler().now();
    }
    for (auto& q : queues()) {
        q->start();
    }
}

NTSTATUS Device::stopIdle(bool waitForD0)
{
    bool wake;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        if (state != State::Started) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        ++powerReferences;
        wake = idle;
        if (!wake && powered) {
            return STATUS_SUCCESS;
        }
    }
    if (!waitForD0) {
        if (wake) {
            std::weak_ptr<Device> me = std::static_pointer_cast<Device>(shared_from_this());
            kernel().scheduler().at(kernel().scheduler().now(), [me] {
                if (auto d = me.lock()) {
                    d->leaveIdle();
                }
            });
        }
        return STATUS_PENDING;
    }
    if (wake) {
        leaveIdle();
    }
    // Another thread may be bringing it back (a request, a resume): D0 is what the caller waits for.
    auto inD0 = [this] {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        return powered;
    };
    auto settled = [this] {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        return powered || state != State::Started;
    };
    if (!kernel().waitFor(settled, "WdfDeviceStopIdle", describe()) || !inD0()) {
        resumeIdle();
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

bool Device::resumeIdle()
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    if (powerReferences == 0) {
        return false;
    }
    if (--powerReferences == 0) {
        lastIoUs = kernel().scheduler().now();
    }
    return true;
}

NTSTATUS Device::enterD0(WDF_POWER_DEVICE_STATE previous)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (auto entry = init_.pnp.EvtDeviceD0Entry) {
        WDFDEVICE h = deviceHandle();
        PowerPathScope powerPath("EvtDeviceD0Entry");
        callDriver(kernel(), PASSIVE_LEVEL, "EvtDeviceD0Entry", *this, [&] { status = entry(h, previous); });
    }
    return status;
}

void Device::exitD0(WDF_POWER_DEVICE_STATE target)
{
    if (auto exit = init_.pnp.EvtDeviceD0Exit) {
        WDFDEVICE h = deviceHandle();
        PowerPathScope powerPath("EvtDeviceD0Exit");
        callDriver(kernel(), PASSIVE_LEVEL, "EvtDeviceD0Exit", *this, [&] { exit(h, target); });
    }
}

void Device::releaseHardware()
{
    if (auto release = init_.pnp.EvtDeviceReleaseHardware) {
        WDFDEVICE h = deviceHandle();
        callDriver(kernel(), PASSIVE_LEVEL, "EvtDeviceReleaseHardware", *this, [&] { release(h, nullptr); });
    }
}

FileObject::FileObject(Kernel& kernel, std::weak_ptr<Device> device, std::u16string name)
    : Object(kernel, "WDFFILEOBJECT"), device_(std::move(device)), name_(std::move(name))
{
    unicode_.Buffer = name_.empty() ? nullptr : reinterpret_cast<PWSTR>(name_.data());
    unicode_.Length = static_cast<USHORT>(name_.size() * sizeof(WCHAR));
    unicode_.MaximumLength = unicode_.Length;
}

std::string FileObject::note() const
{
    return "\"" + narrow(name_) + "\"";
}

}  // namespace fw
