// Power, as the framework runs it for a device: the power-down every Dx
// transition takes (a suspend, a PnP stop, going idle) and the power-up back
// to D0, the idle timer of selective suspend, power references, and the
// driver's D0 callbacks.
#include <algorithm>

#include "framework/device.h"
#include "framework/queue.h"
#include "framework/request.h"

namespace fw {

void Device::powerDown(WDF_POWER_DEVICE_STATE target, std::uint64_t limitUs, const char* why)
{
    for (auto& q : queues()) {
        q->stopForPower(false);
    }
    waitForHeldRequests(false, limitUs, why);
    exitD0(target);
    if (init_.lower) {
        init_.lower->setPowered(false);
    }
    Guard guard(kernel().lock());
    powered = false;
}

NTSTATUS Device::powerUp(WDF_POWER_DEVICE_STATE previous)
{
    if (init_.lower) {
        init_.lower->setPowered(true);
    }
    NTSTATUS status = enterD0(previous);
    {
        Guard guard(kernel().lock());
        powered = true;
        lastIoUs = kernel().scheduler().now();
    }
    for (auto& q : queues()) {
        q->start();
    }
    return status;
}

// Only the requests the driver holds: the framework neither flushes nor waits
// for a driver's work items when the device leaves D0. A power-down leaves
// the queues that are not power-managed alone, and does not wait for what the
// driver holds from them; a removal purges every queue.
void Device::waitForHeldRequests(bool purge, std::uint64_t limitUs, const char* why)
{
    auto stopped = [&] {
        std::vector<std::shared_ptr<Queue>> all = queues();
        if (!purge) {
            all.erase(std::remove_if(all.begin(), all.end(), [](const auto& q) { return !q->powerManaged; }),
                      all.end());
        }
        return all;
    };
    auto settled = [&] {
        for (auto& q : stopped()) {
            for (auto& r : q->presented()) {
                if (purge || !r->stopAcknowledged()) {
                    return false;
                }
            }
        }
        return true;
    };
    if (kernel().scheduler().runUntil(settled, kernel().scheduler().now() + limitUs)) {
        return;
    }
    for (auto& q : stopped()) {
        for (auto& r : q->presented()) {
            if (purge || !r->stopAcknowledged()) {
                kernel().report(checks::rule::RequestCompleted, r->describe(), why,
                                purge ? "the driver never completed it"
                                      : "the driver neither completed it nor acknowledged the stop");
                if (purge) {
                    r->takeBack(STATUS_CANCELLED);
                }
            }
        }
    }
}

std::uint64_t Device::idleTimeoutUs() const
{
    Guard guard(kernel().lock());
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
    Guard guard(kernel().lock());
    if (state != State::Started || !powered || idle || powerReferences > 0) {
        return std::nullopt;
    }
    for (const auto& weak : queues_) {
        auto q = weak.lock();
        if (q && q->powerManaged && q->busy()) {
            return std::nullopt;
        }
    }
    return lastIoUs + timeout;
}

void Device::enterIdleIfDue(std::uint64_t limitUs)
{
    {
        Guard guard(kernel().lock());
        auto due = idleDueAt();
        if (!due || kernel().scheduler().now() < *due) {
            return;
        }
        idle = true;
        powered = false;
        leavingD0 = true;
        ++idleEntries;
    }
    // Selective suspend goes through the power-down every Dx transition takes;
    // the bus stops talking to the device at its end.
    powerDown(WdfPowerDeviceD3, limitUs, "the idle power-down");
    bool wake;
    {
        Guard guard(kernel().lock());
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
        Guard guard(kernel().lock());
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
    powerUp(WdfPowerDeviceD3);
}

NTSTATUS Device::stopIdle(bool waitForD0)
{
    bool wake;
    {
        Guard guard(kernel().lock());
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
        Guard guard(kernel().lock());
        return powered;
    };
    auto settled = [this] {
        Guard guard(kernel().lock());
        return powered || state != State::Started;
    };
    if (!kernel().waitFor(settled, "WdfDeviceStopIdle", *this) || !inD0()) {
        resumeIdle();
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

bool Device::resumeIdle()
{
    Guard guard(kernel().lock());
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

}  // namespace fw
