// The user-mode side of one simulated machine: load a driver, plug and unplug
// devices, find device interfaces, open, read, write, device control (blocking
// or pending), cancel, close. Results carry the NTSTATUS, the information
// value and the Win32 error that the I/O manager maps the status to.
//
// Who may call it: in deterministic mode the thread that made the machine; in
// threaded mode any program thread, several at once. Never driver code,
// wherever it runs, nor what it calls (the fault observer); from a scheduler event only
// the calls that return at once (the start forms, cancel, done, release and the
// queries). Each call checks this and aborts, saying which call and why.
#pragma once

#include <wdf.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checks/checker.h"
#include "checks/faults.h"
#include "framework/kernel.h"

namespace instrument {
struct Description;
}

namespace fw {
class Device;
class LowerDevice;
class Driver;
}  // namespace fw

namespace host {

struct MachineOptions {
    fw::Mode mode = fw::Mode::Deterministic;
    std::uint64_t seed = 1;
    unsigned threads = 4;  // worker threads in threaded mode
    // Threaded mode: how far past the oldest running event the clock may move on.
    std::uint64_t skewUs = 2000;
    // The DWORD "MaximumTransferSize" in the driver's Parameters key; absent when not set.
    std::optional<std::uint32_t> maximumTransferSize;
    // Other DWORD values of the Parameters key.
    std::map<std::u16string, std::uint32_t> parameters;
    // The driver to load: its DriverEntry (the real driver's, or a test's toy driver).
    PDRIVER_INITIALIZE driverEntry = nullptr;
    checks::FaultPlan faults;
    // Driver allocations must carry this pool tag ("USBS"); 0 accepts any tag.
    std::uint32_t requiredPoolTag = 0x53425355;
    // Limit of virtual time a blocking call waits before it answers "pending".
    std::uint64_t blockingLimitUs = 10'000'000;
    // What watches the machine's I/O (framework/observer.h); not owned, outlives the machine.
    fw::Observer* observer = nullptr;
};

using DeviceId = int;
using Handle = std::uint32_t;       // 0 is no handle
using OperationId = std::uint64_t;  // 0 is no operation

struct PlugResult {
    DeviceId id = 0;                   // 0 when the device was not added
    NTSTATUS status = STATUS_SUCCESS;  // of device add, or of the start when add succeeded
    bool started() const { return id != 0 && NT_SUCCESS(status); }
};

struct OpenResult {
    Handle handle = 0;
    NTSTATUS status = STATUS_SUCCESS;
    std::uint32_t win32Error = 0;
    bool ok() const { return handle != 0; }
};

struct Result {
    bool pending = false;  // still pending when the wait ended
    NTSTATUS status = STATUS_PENDING;
    std::uint64_t information = 0;
    std::uint32_t win32Error = 0;    // 0 on success; ERROR_IO_PENDING (997) while pending
    std::vector<std::uint8_t> data;  // the caller's buffer after the operation (read / output)
    int priorityBoost = 0;
};

// RtlNtStatusToDosError for the statuses that occur here (status/win32_errors.h).
std::uint32_t win32ErrorOf(NTSTATUS status);

class Machine {
public:
    explicit Machine(MachineOptions options);
    // Unplugs every device, unloads the driver, and runs the final leak
    // checks; the destructor does it if the test has not.
    void shutdown();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    fw::Kernel& kernel() { return *kernel_; }
    checks::Checker& checker();
    checks::FaultInjector& faults();
    const MachineOptions& options() const { return options_; }

    // ---- Plug and Play ----
    // Loads the driver on first use (DriverEntry once per machine), adds the
    // device (EvtDriverDeviceAdd), prepares the hardware and starts its queues.
    PlugResult plug(const instrument::Description& description);
    PlugResult plug(std::shared_ptr<fw::LowerDevice> lower);
    NTSTATUS driverEntryStatus() const { return driverStatus_; }
    // Surprise removal and removal: stop and purge the queues, stop the
    // targets, wait for the driver's requests, delete the device, then check
    // that nothing of it is left.
    void unplug(DeviceId id);
    // PnP stop and start again (a rebalance): prepare hardware runs again.
    NTSTATUS restart(DeviceId id);
    // Power down (suspend flag to EvtIoStop) and back up.
    void suspend(DeviceId id);
    void resume(DeviceId id);
    std::shared_ptr<fw::Device> device(DeviceId id);
    std::shared_ptr<fw::LowerDevice> lowerDevice(DeviceId id);
    std::vector<DeviceId> devices() const;

    // ---- user mode ----
    std::vector<std::string> interfacePaths(const GUID& interfaceClass);
    // CreateFile: an interface path followed by a file name (the pipe name).
    OpenResult open(const std::string& path);
    void close(Handle handle);

    Result read(Handle handle, std::size_t length);
    Result read(Handle handle, std::vector<std::uint8_t> buffer);
    Result write(Handle handle, std::vector<std::uint8_t> data);
    Result deviceIoControl(Handle handle, std::uint32_t code, std::vector<std::uint8_t> input,
                           std::size_t outputLength);
    Result deviceIoControl(Handle handle, std::uint32_t code, std::vector<std::uint8_t> input,
                           std::vector<std::uint8_t> output);

    // Overlapped forms: start, then wait or cancel.
    OperationId startRead(Handle handle, std::size_t length);
    OperationId startRead(Handle handle, std::vector<std::uint8_t> buffer);
    OperationId startWrite(Handle handle, std::vector<std::uint8_t> data);
    OperationId startDeviceIoControl(Handle handle, std::uint32_t code, std::vector<std::uint8_t> input,
                                     std::size_t outputLength);
    OperationId startDeviceIoControl(Handle handle, std::uint32_t code, std::vector<std::uint8_t> input,
                                     std::vector<std::uint8_t> output);
    // Waits at most limitUs of virtual time; result.pending when it is not done.
    Result wait(OperationId op, std::uint64_t limitUs);
    Result wait(OperationId op);  // with the blocking limit
    // wait() without the buffer (the result's data left empty), for a caller that looks only
    // at the status: no copy of a buffer of any size.
    Result waitStatus(OperationId op, std::uint64_t limitUs);
    bool done(OperationId op) const;
    // wait(), and once the operation is done its result with the buffer itself (not a copy), the
    // operation forgotten as release() does; a pending one stays.
    Result collect(OperationId op, std::uint64_t limitUs);
    Result collect(OperationId op);  // with the blocking limit
    // Forgets a finished operation and its buffer (the host keeps every operation until then, so
    // that it can be waited for again); false when it is unknown or still pending.
    bool release(OperationId op);
    // CancelIoEx for one operation: false when it is not pending (ERROR_NOT_FOUND).
    bool cancel(OperationId op);

    // ---- time ----
    std::uint64_t now();
    void runFor(std::uint64_t us);
    void runFrames(std::uint32_t frames) { runFor(std::uint64_t(frames) * 1000); }
    // Runs until nothing is due any more (or limitUs of virtual time passed).
    void settle(std::uint64_t limitUs = 1'000'000);

private:
    struct Impl;
    MachineOptions options_;
    std::unique_ptr<fw::Kernel> kernel_;
    std::unique_ptr<Impl> impl_;
    NTSTATUS driverStatus_ = STATUS_SUCCESS;
    bool shutDown_ = false;
};

}  // namespace host
