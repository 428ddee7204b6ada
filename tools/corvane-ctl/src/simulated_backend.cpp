/*
 * Implements the Backend interface on a simulated host machine that runs in this process with the
 * driver's own entry point. Construction builds the instrument description, the bus watcher and
 * the machine in that order, then plugs the instrument in. Each started read, write or ioctl gets
 * an OpId mapped to the machine's own operation id; peek, wait and collect move the finished
 * result from the machine into that entry, after which the machine is not asked about it again.
 * Host results are converted to the tool's IoResult on the way out.
 */
#include "simulated_backend.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>

#include "bus_watch.h"
#include "checks/checker.h"
#include "host/machine.h"
#include "instrument/description.h"
#include "protocol.h"
#include "session.h"
#include "sim_description.h"
#include "status.h"
#include "usb/bus.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

namespace corvane::ctl {
namespace {

// Takes the result by value so that the data can be moved into the buffer instead of copied. The
// signed status becomes the same 32 bits unsigned, which is the form the nt constants use.
IoResult fromHost(host::Result result)
{
    IoResult converted;
    converted.status = static_cast<uint32_t>(result.status);
    converted.win32 = result.win32Error;
    converted.information = result.information;
    converted.buffer = std::move(result.data);
    return converted;
}

// The observer may be null, which is what the back end passes when neither a capture nor a trace
// needs the bus watched.
host::MachineOptions machineOptions(const SimulatedSettings& settings, fw::Observer* observer)
{
    host::MachineOptions options;
    options.observer = observer;
    options.seed = settings.seed;
    // The installation always writes the value; 0 stands for 65536.
    options.maximumTransferSize = settings.maxTransferSize;
    options.driverEntry = DriverEntry;
    return options;
}

// A broken rule aborts the run, as it does by default; a capture is written
// out first, so that it holds everything up to the failure.
void abortWithCaptures(const checks::Violation& violation)
{
    // std::abort runs no destructors, so data still buffered in a capture would be lost without
    // this flush.
    UsbPcapWriter::flushAllOpen();
    std::fprintf(stderr, "rule violation: %s\n", violation.describe().c_str());
    std::abort();
}

class SimulatedBackend final : public Backend {
public:
    // The initialisers run in the order the members are declared, not the order written here.
    // machine_ reads watch_, so watch_ has to stay declared before it.
    explicit SimulatedBackend(const SimulatedSettings& settings)
        : description_(simulatedDevice(settings.device)),
          watch_(settings.capture, settings.captureDataLimit, settings.trace),
          machine_(machineOptions(settings, watch_.watching() ? &watch_ : nullptr))
    {
        if (settings.capture) checks::setFailureHook(abortWithCaptures);
        // Nothing here reads the instrument's records, and a long stream would keep them all.
        description_.keepRecords = false;
        const host::PlugResult plugged = machine_.plug(description_);
        // An id can exist even when the driver failed to start, so this is tested apart from
        // started(); unplug() then still has a device to remove.
        if (plugged.id != 0) device_ = plugged.id;
        watchFrames();
        // A failed start is reported on stderr and not thrown, so the constructor still succeeds
        // and commands run against a machine without a working instrument.
        if (!plugged.started()) {
            // Still a machine to look at: list then finds no instrument.
            std::cerr << "corvane-ctl: the driver did not start " << description_.name << ": "
                      << statusName(static_cast<uint32_t>(plugged.status)) << '\n';
        }
    }

    std::string describe() const override { return "simulated " + description_.name; }

    std::vector<std::string> devicePaths() override { return machine_.interfacePaths(GUID_DEVINTERFACE_CORVANE); }

    OpenResult open(const std::string& path) override
    {
        const host::OpenResult opened = machine_.open(path);
        OpenResult result;
        result.result.status = static_cast<uint32_t>(opened.status);
        result.result.win32 = opened.win32Error;
        // The handle is filled in on success alone; on failure the caller has to go by the status
        // and error.
        if (opened.ok()) result.handle = opened.handle;
        return result;
    }

    void close(HandleId handle) override { machine_.close(handle); }

    OpId startIoctl(HandleId handle, uint32_t code, const Bytes& input, size_t outputLength) override
    {
        return track(machine_.startDeviceIoControl(handle, code, input, outputLength), outputLength);
    }

    OpId startRead(HandleId handle, size_t length) override
    {
        return track(machine_.startRead(handle, length), length);
    }

    // The length is 0 because a write has no output buffer, so peek() shows an empty one while the
    // write is pending.
    OpId startWrite(HandleId handle, const Bytes& data) override { return track(machine_.startWrite(handle, data), 0); }

    // Looks without waiting. A finished operation is answered from the stored result; otherwise
    // the machine is polled with a zero timeout. If that poll finds it done, the machine's copy is
    // released and the result kept here, so later calls take the first path.
    IoResult peek(OpId id) override
    {
        Operation& op = operation(id);
        if (op.finished) return op.result;
        host::Result now = machine_.wait(op.host, 0);
        if (!now.pending) {
            machine_.release(op.host);
            return settle(op, std::move(now));
        }
        IoResult running = fromHost(std::move(now));
        running.status = nt::Pending;
        running.win32 = win32::IoPending;
        // The caller sees a buffer of the size it asked for even while nothing has arrived: a
        // pending read of 512 bytes yields 512 zero bytes unless the machine already returned that
        // many.
        if (running.buffer.size() != op.length) running.buffer.assign(op.length, 0);
        return running;
    }

    std::optional<IoResult> wait(OpId id) override
    {
        Operation& op = operation(id);
        if (op.finished) return op.result;
        if (!waitHost(op)) return std::nullopt;
        return op.result;
    }

    std::optional<IoResult> collect(OpId id) override
    {
        Operation& op = operation(id);
        // When the operation cannot finish, the entry stays in ops_, so the caller can still
        // cancel it and collect it again.
        if (!op.finished && !waitHost(op)) return std::nullopt;
        // Moved out before the erase, because op refers into the map entry that erase destroys.
        std::optional<IoResult> result = std::move(op.result);
        ops_.erase(id);
        return result;
    }

    // Asks for cancellation and does not wait for it. The entry and its eventual result remain
    // until they are collected or released. An operation that is already finished here must not
    // reach the machine, which has dropped its id.
    IoResult cancel(OpId id) override
    {
        Operation& op = operation(id);
        IoResult result;
        if (op.finished || !machine_.cancel(op.host)) {
            result.status = nt::NotFound;
            result.win32 = win32::NotFound;
        }
        return result;
    }

    void release(OpId id) override
    {
        const auto found = ops_.find(id);
        // An operation still running is left alone, since dropping its entry would lose the id
        // needed to cancel or collect it.
        if (found != ops_.end() && found->second.finished) ops_.erase(found);
    }

    bool simulated() const override { return true; }
    void runFrames(uint32_t frames) override { machine_.runFrames(frames); }

    void unplug() override
    {
        // Makes a second unplug, or one without a plugged device, do nothing.
        if (!device_) return;
        machine_.unplug(*device_);
        device_.reset();
    }

    uint64_t virtualTimeUs() override { return machine_.now(); }

    void finish() override { watch_.stop(); }

private:
    // The trace numbers the framework's steps by the bus frames of the attached instrument.
    void watchFrames()
    {
        // Needs device_, so the constructor calls it after plug(). If the lower device is not a
        // usb::Attachment, the trace gets no bus clock.
        if (!watch_.trace() || !device_) return;
        if (const auto* bus = dynamic_cast<const usb::Attachment*>(machine_.lowerDevice(*device_).get()))
            watch_.trace()->setBusClock(bus->clock(), bus->highSpeed());
    }

    struct Operation {
        host::OperationId host = 0;
        size_t length = 0;  // of the buffer the caller sees while it runs
        bool finished = false;
        IoResult result;
    };

    // Ids are handed out by this class, counting up from 1 and not reused, so a stale id fails the
    // lookup in operation() instead of reaching a newer request.
    OpId track(host::OperationId hostOp, size_t length)
    {
        if (hostOp == 0) throw std::logic_error("the simulated machine refused to start an operation");
        const OpId id = nextOp_++;
        ops_[id] = Operation{hostOp, length, false, {}};
        return id;
    }

    // The result is kept here until release(); the machine has forgotten the operation.
    IoResult settle(Operation& op, host::Result result)
    {
        op.finished = true;
        op.result = fromHost(std::move(result));
        return op.result;
    }

    // Waits for an unfinished operation; true once it finished and its result is here.
    bool waitHost(Operation& op)
    {
        // Collecting also removes a finished operation from the machine, so unlike peek() no
        // release follows. A pending result means waiting could not complete it, and op stays
        // unchanged for another attempt.
        host::Result result = machine_.collect(op.host);
        if (result.pending) return false;
        op.finished = true;
        op.result = fromHost(std::move(result));
        return true;
    }

    // The reference stays valid while other operations are added or erased, because std::map does
    // not move its entries.
    Operation& operation(OpId id)
    {
        const auto found = ops_.find(id);
        if (found == ops_.end()) throw std::logic_error("unknown operation");
        return found->second;
    }

    instrument::Description description_;
    BusWatch watch_;  // before the machine, which reports to it until it is gone
    host::Machine machine_;
    std::optional<host::DeviceId> device_;
    std::map<OpId, Operation> ops_;
    OpId nextOp_ = 1;
};

}  // namespace

std::unique_ptr<Backend> makeSimulatedBackend(const SimulatedSettings& settings)
{
    return std::make_unique<SimulatedBackend>(settings);
}

}  // namespace corvane::ctl
