// What the host's parts share behind host::Machine: the records of devices,
// handles and operations, and the steps of PnP, the I/O manager and time that
// the public calls are made of. machine.cpp builds and shuts down a machine,
// pnp.cpp plugs, starts, stops and removes devices, files.cpp finds interfaces
// and opens and closes files, io_manager.cpp runs reads, writes and device
// controls, clock.cpp lets time pass.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/device.h"
#include "framework/request.h"
#include "host/machine.h"

namespace host {

struct Machine::Impl {
    struct DeviceRecord {
        std::shared_ptr<fw::Device> device;
        std::shared_ptr<fw::LowerDevice> lower;
        bool removed = false;
    };
    struct HandleRecord {
        DeviceId device = 0;
        std::shared_ptr<fw::FileObject> file;  // until the file object is closed
        bool closed = false;                   // the user closed the handle
        bool cleanupStarted = false;
        bool cleanedUp = false;  // EvtFileCleanup has returned
        bool closing = false;    // EvtFileClose and the deletion under way
        int pending = 0;
    };
    struct Operation {
        std::shared_ptr<fw::Request> request;
        Handle handle = 0;
        bool isWrite = false;
        std::atomic<bool> done{false};
        Result result;
        std::vector<std::uint8_t> input;
        // Refused before it reached the driver: done at once with `status`.
        void fail(NTSTATUS status);
    };

    DRIVER_OBJECT wdm{};
    std::u16string registryPathText = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvane";
    UNICODE_STRING registryPath{};
    bool driverLoaded = false;
    explicit Impl(fw::Locking locking) : mutex(locking) {}

    // The host's lock: the records below, with each record's `removed` and a
    // handle's state. A device record is never erased and its device and
    // lower device never change, so one found under the lock may be used
    // after it.
    fw::RecursiveMutex mutex;
    DeviceId nextDevice GUARDED_BY(mutex) = 1;
    Handle nextHandle GUARDED_BY(mutex) = 1;
    OperationId nextOperation GUARDED_BY(mutex) = 1;
    std::map<DeviceId, DeviceRecord> devices GUARDED_BY(mutex);
    std::map<Handle, HandleRecord> handles GUARDED_BY(mutex);
    std::map<OperationId, std::shared_ptr<Operation>> operations GUARDED_BY(mutex);
    std::uint64_t limitUs = 10'000'000;
    fw::Mode mode = fw::Mode::Deterministic;
    std::thread::id owner = std::this_thread::get_id();  // the thread that made the machine

    // The thread rule of the host, checked where each public call begins. In
    // deterministic mode the thread that made the machine drives it; in
    // threaded mode several program threads may call it at once. No call may
    // come from driver code a host call runs (or a callback it makes, such as
    // the fault observer): it would run the machine within itself. From a
    // scheduler event (on a worker, or run by a thread waiting in a host call)
    // only the calls that return at once may come, as a user's action at that
    // instant (a test schedules a cancel so); one that runs the machine (lets
    // time pass, or waits for the driver) would wait for the event it is
    // called from. A call that breaks the rule says which call and why on
    // stderr and aborts, as a kernel call made outside any machine does.
    // Calls that only forward to another (the overloads taking a length or a
    // description, the blocking forms, the waits with the blocking limit) are
    // checked by the one they forward to.
    class Call {
    public:
        enum Kind {
            AtOnce,  // starts, cancels or looks, and returns
            Runs,    // lets virtual time pass or waits for the driver
        };
        Call(const Impl& impl, const char* name, Kind kind);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        const char* outerName_;
        int outerDepth_;
    };

    // ---- the steps of unplug and shutdown (pnp.cpp) ----
    void unplug(fw::Kernel& k, DeviceId id);

    // ---- PnP (pnp.cpp) ----
    DeviceRecord* findDevice(DeviceId id, bool evenRemoved = false);
    std::vector<std::pair<DeviceId, DeviceRecord*>> liveDevices();
    NTSTATUS startDevice(fw::Kernel& k, DeviceRecord& record, bool first);
    void stopDevice(fw::Kernel& k, DeviceRecord& record, const char* why);
    void tearDown(fw::Kernel& k, DeviceRecord& record, bool surprise, const char* why);
    void closeHandlesOf(fw::Kernel& k, const std::shared_ptr<fw::Device>& device, const char* why);

    // ---- files (files.cpp) ----
    void cleanupFile(fw::Kernel& k, Handle handle);
    void closeFile(fw::Kernel& k, Handle handle);

    // ---- I/O (io_manager.cpp) ----
    std::shared_ptr<Operation> operation(OperationId id);
    std::pair<OperationId, std::shared_ptr<Operation>> newOperation(Handle handle, WDF_REQUEST_TYPE type,
                                                                    std::vector<std::uint8_t> buffer,
                                                                    std::vector<std::uint8_t> input);
    // Null when the user closed the handle or never had it; else its record, and its file as it is.
    HandleRecord* openHandle(Handle handle, std::shared_ptr<fw::FileObject>& file);
    OperationId start(fw::Kernel& k, Handle handle, WDF_REQUEST_TYPE type, std::vector<std::uint8_t> buffer,
                      std::vector<std::uint8_t> input, std::uint32_t code);
    void completed(Operation& op, fw::Request& done, bool direct) REQUIRES(mutex);
    void requestOfHandleDone(fw::Kernel& k, Handle handle) REQUIRES(mutex);
    Result finished(const std::shared_ptr<Operation>& op, bool withData = true);
    Result wait(fw::Kernel& k, OperationId id, std::uint64_t limitUs, bool withData = true);

    // ---- time (clock.cpp) ----
    // Time passing with the devices' idle timers running: a device whose
    // timeout expires on the way goes to Dx at that instant.
    bool runUntil(fw::Kernel& k, const std::function<bool()>& done, std::uint64_t limitUs);
    void runFor(fw::Kernel& k, std::uint64_t us);
    void enterIdleWhereDue();
    std::uint64_t nextIdleDue();  // UINT64_MAX: no device is waiting to idle
};

// PnP changes a device's state under the kernel's lock, on whichever program
// thread plugs, restarts or unplugs it.
fw::Device::State stateOf(fw::Kernel& k, const fw::Device& device);

// A request the framework presents for a user's operation on a file, with
// the request context the driver asked for.
std::shared_ptr<fw::Request> userRequest(fw::Kernel& k, const std::shared_ptr<fw::Device>& device,
                                         const std::shared_ptr<fw::FileObject>& file, WDF_REQUEST_TYPE type);

}  // namespace host
