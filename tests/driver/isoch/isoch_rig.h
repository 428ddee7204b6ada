// A machine with the real driver and one simulated instrument, and the few
// operations the isochronous tests need: open a pipe, switch on packet
// records, start reads and writes that stay pending, wait, cancel, and look
// at the bus and the device.
#pragma once

#include "instrument/description.h"
#include "instrument/instrument.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {
class Machine;
}
namespace fw {
class Observer;
}

namespace isochtest {

// Little-endian views of the caller's buffer layout.
struct Record {
    std::int64_t timestampUs = 0;
    std::uint32_t frameNumber = 0;
    std::uint32_t packetLength = 0;
};
Record recordAt(const std::vector<std::uint8_t>& buffer, std::size_t index);
void setRecord(std::vector<std::uint8_t>& buffer, std::size_t index, const Record& record);
std::uint32_t le32(const std::uint8_t* bytes);

// One isochronous URB as the driver handed it down.
using UrbSeen = instrument::IsoUrbRecord;

struct Outcome {
    bool completed = false;
    std::int32_t status = 0;
    std::uint64_t information = 0;
    int priorityBoost = 0;
};

// One instrument whose isochronous endpoints 0x82 (IN) and 0x03 (OUT) have the given
// packet size and interval; everything else as the standard device of that speed.
instrument::Description isochInstrument(instrument::Speed speed, std::uint16_t maxPacketSize, std::uint8_t interval,
                                        std::uint32_t firstFrame = 6000);

struct IsochRigOptions {
    bool threaded = false;
    std::uint64_t seed = 1;
    unsigned threads = 4;
    fw::Observer* observer = nullptr;  // watches the machine's I/O; outlives the rig
};

class IsochRig {
public:
    explicit IsochRig(instrument::Description description, IsochRigOptions options = {});
    ~IsochRig();
    IsochRig(const IsochRig&) = delete;
    IsochRig& operator=(const IsochRig&) = delete;

    using Handle = std::uint64_t;
    using Op = std::uint64_t;

    // Opens the interface path plus "\<endpoint>"; fails the test if the open fails.
    Handle open(std::uint8_t endpoint);
    void close(Handle handle);
    std::int32_t enablePacketRecords(Handle handle);

    // The buffer must outlive the operation; the driver writes into it directly.
    Op startRead(Handle handle, std::vector<std::uint8_t>& buffer);
    Op startWrite(Handle handle, std::vector<std::uint8_t>& buffer);
    Outcome wait(Op op, std::uint64_t limitUs = 2'000'000);
    void cancel(Op op);
    Outcome read(Handle handle, std::vector<std::uint8_t>& buffer);
    Outcome write(Handle handle, std::vector<std::uint8_t>& buffer);

    std::uint32_t busFrame();
    std::uint64_t nowUs();
    void runFor(std::uint64_t us);
    // Advances the clock to the start of the given bus frame (which must not have begun).
    void runToFrame(std::uint32_t frame);
    // Virtual time at which the given bus frame (near the current one) ends.
    std::uint64_t frameEndUs(std::uint32_t frame);
    // Cancels the operation from a scheduler event at the given virtual time, as a
    // thread of the program would at that moment; in threaded mode it runs beside
    // whatever else falls due then (completions among them).
    void cancelAt(Op op, std::uint64_t timeUs);

    instrument::Instrument& device();
    // The isochronous URBs the endpoint received, in the order they were handed down.
    std::vector<UrbSeen> urbs(std::uint8_t endpoint);
    void unplug();
    // Power down (the device's queues stop, D0 exit) and back up.
    void suspend();
    void resume();
    // A stop and a start: the configuration is selected again and its pipes replaced.
    std::int32_t restart();

    // The whole machine, for the fault injector and the checker.
    host::Machine& machine();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace isochtest
