// The driver object, device objects with what the driver configured on them,
// file objects, and the physical device below the driver.
#pragma once

#include <wdf.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/object.h"
#include "framework/scope.h"

namespace fw {

class Queue;
class IoTarget;

// The physical device object below the driver. The USB side implements it as
// the bus attachment of an instrument; WdfUsbTargetDeviceCreate finds the
// instrument through Device::lower().
class LowerDevice {
public:
    virtual ~LowerDevice() = default;
    // The device is gone from the bus: fail what is pending, refuse what comes.
    virtual void surpriseRemoved() = 0;
    // For interface paths and messages.
    virtual std::string name() const { return "device"; }
    virtual std::uint16_t vendorId() const { return 0; }
    virtual std::uint16_t productId() const { return 0; }
    // Whether the bus reports that the device can wake the system.
    virtual bool canWake() const { return false; }
    // The device's hardware enters D0 (true) or leaves it for Dx (false).
    virtual void setPowered(bool) {}
};

class Driver : public Object {
public:
    explicit Driver(Kernel& kernel) : Object(kernel, "WDFDRIVER") {}
    const char* deletedByFramework() const override
    {
        return "the framework deletes the driver object when the driver unloads";
    }
    WDF_DRIVER_CONFIG config{};
    DRIVER_OBJECT wdm{};
    std::u16string registryPath;
};

// What EvtDriverDeviceAdd configures before WdfDeviceCreate.
struct DeviceInitData {
    std::shared_ptr<LowerDevice> lower;
    std::weak_ptr<Driver> driver;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    bool hasRequestAttributes = false;
    WDF_OBJECT_ATTRIBUTES requestAttributes{};
    bool hasFileObjectConfig = false;
    WDF_FILEOBJECT_CONFIG fileConfig{};
    bool hasFileAttributes = false;
    WDF_OBJECT_ATTRIBUTES fileAttributes{};
    WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
    bool consumed = false;
};

class Device : public Object {
public:
    Device(Kernel& kernel, DeviceInitData init);
    std::string note() const override;
    const char* deletedByFramework() const override
    {
        return "the framework deletes a device object when the device is removed";
    }

    bool isDevice() const override { return true; }
    const DeviceInitData& init() const { return init_; }
    const std::shared_ptr<LowerDevice>& lower() const { return init_.lower; }
    WDFDEVICE deviceHandle() const { return static_cast<WDFDEVICE>(handle()); }
    WDF_EXECUTION_LEVEL executionLevel = WdfExecutionLevelDispatch;
    WDF_SYNCHRONIZATION_SCOPE synchronizationScope = WdfSynchronizationScopeNone;
    // The execution level and synchronization scope the device's attributes ask for (its queues inherit them).
    void takeSynchronization(const WDF_OBJECT_ATTRIBUTES* attributes);
    SyncScope& syncScope() { return syncScope_; }

    // What the driver recorded, for tests.
    struct Interface {
        GUID guid;
        std::u16string reference;
    };
    std::vector<Interface> interfaces GUARDED_BY(frameworkLock);
    std::vector<Interface> interfaceList() const;  // a copy, taken under the lock
    void addInterface(const GUID& guid, std::u16string reference);
    std::optional<WDF_DEVICE_PNP_CAPABILITIES> pnpCapabilities GUARDED_BY(frameworkLock);
    std::optional<WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS> idleSettings GUARDED_BY(frameworkLock);
    std::optional<WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS> wakeSettings GUARDED_BY(frameworkLock);

    std::shared_ptr<Queue> defaultQueue() const;
    void setDefaultQueue(const std::shared_ptr<Queue>& q);
    std::vector<std::shared_ptr<Queue>> queues() const;
    void addQueue(const std::shared_ptr<Queue>& q);
    // Every I/O target created under this device (the USB side's included).
    std::vector<std::shared_ptr<IoTarget>> targets() const;
    void addTarget(const std::shared_ptr<IoTarget>& t);

    enum class State { Added, Started, Stopped, Removed };
    State state GUARDED_BY(frameworkLock) = State::Added;
    bool powered GUARDED_BY(frameworkLock) = true;  // D0; false while suspended or idle
    std::uint64_t lastIoUs GUARDED_BY(frameworkLock) = 0;

    // Selective suspend: with S0 idle settings assigned (and not disabled),
    // a started device whose power-managed queues have had nothing for the
    // idle timeout goes to Dx; the next request brings it back to D0.
    bool idle GUARDED_BY(frameworkLock) = false;
    bool leavingD0 GUARDED_BY(frameworkLock) = false;     // the idle power-down is under way
    bool wakeWhenDown GUARDED_BY(frameworkLock) = false;  // and a wake waits for it
    unsigned idleEntries GUARDED_BY(frameworkLock) = 0;
    unsigned idleExits GUARDED_BY(frameworkLock) = 0;
    std::uint64_t idleTimeoutUs() const;  // 0: the device does not idle
    // Goes idle when the timeout has passed, through powerDown; `limitUs` bounds the wait for held requests.
    void enterIdleIfDue(std::uint64_t limitUs);
    // A wake asked for while the idle power-down still runs (another thread's
    // D0 exit, or one below this call) waits for it: the framework never runs
    // D0 entry beside D0 exit. The power-down then brings the device back.
    void leaveIdle();
    // When the device goes idle if nothing happens until then; none while it
    // is busy, not idling, holds a power reference, or is already in Dx.
    std::optional<std::uint64_t> idleDueAt() const;

    // Power references (WdfDeviceStopIdle / WdfDeviceResumeIdle): while one
    // is held the device does not go idle. Taking one brings an idle device
    // back to D0, before stopIdle returns when waitForD0 is set, else from a
    // scheduler event (STATUS_PENDING). Fails, taking none, on a device that
    // is not started (before its start, stopped for a restart, being removed).
    unsigned powerReferences GUARDED_BY(frameworkLock) = 0;
    NTSTATUS stopIdle(bool waitForD0);
    // Drops one; the idle timeout starts again when the last goes. False:
    // none was held.
    bool resumeIdle();

    // The power-down every Dx transition of a started device takes (a suspend,
    // a PnP stop, going idle), in the framework's order: the power-managed
    // queues stop (EvtIoStop with the suspend flag for each request the driver
    // holds from them), the driver's held requests are waited for (each
    // completed or its stop acknowledged; at most `limitUs`, then reported),
    // EvtDeviceD0Exit, and then the bus is told the device left D0.
    void powerDown(WDF_POWER_DEVICE_STATE target, std::uint64_t limitUs, const char* why);
    // Back to D0: the bus powers the device, EvtDeviceD0Entry, then the queues
    // start (EvtIoResume for acknowledged requests, then what waited).
    NTSTATUS powerUp(WDF_POWER_DEVICE_STATE previous);
    // Waits until the driver holds no request, or (no purge) only ones whose
    // stop it acknowledged. What is left after `limitUs` is reported; on a
    // purge (removal) the framework then completes it.
    void waitForHeldRequests(bool purge, std::uint64_t limitUs, const char* why);

    // The driver's D0 callbacks (power.cpp) and release hardware, where it has them.
    NTSTATUS enterD0(WDF_POWER_DEVICE_STATE previous);
    void exitD0(WDF_POWER_DEVICE_STATE target);
    void releaseHardware();

    // The WDM device object the driver may ask for (opaque to it).
    PDEVICE_OBJECT wdmDevice() { return reinterpret_cast<PDEVICE_OBJECT>(&wdmDummy_); }

private:
    DeviceInitData init_;
    SyncScope syncScope_;
    std::weak_ptr<Queue> defaultQueue_ GUARDED_BY(frameworkLock);
    std::vector<std::weak_ptr<Queue>> queues_ GUARDED_BY(frameworkLock);
    std::vector<std::weak_ptr<IoTarget>> targets_ GUARDED_BY(frameworkLock);
    long long wdmDummy_ = 0;
};

class FileObject : public Object {
public:
    FileObject(Kernel& kernel, std::weak_ptr<Device> device, std::u16string name);
    std::string note() const override;
    const char* deletedByFramework() const override
    {
        return "the framework deletes a file object once its handle is closed";
    }
    PUNICODE_STRING fileName() { return &unicode_; }
    std::shared_ptr<Device> device() const { return device_.lock(); }

private:
    std::weak_ptr<Device> device_;
    std::u16string name_;
    UNICODE_STRING unicode_{};
};

}  // namespace fw
