// A simulated machine with the real corvane driver loaded and instruments
// plugged in, as the driver tests use it. The rule checker is on throughout:
// a violation fails the test that caused it, and every test ends by checking
// that none went unclaimed.
#pragma once

#include <gtest/gtest.h>

#include "host/machine.h"
#include "instrument/description.h"
#include "instrument/instrument.h"

#include "corvane_public.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" DRIVER_INITIALIZE DriverEntry;

namespace corvane_test {

using Bytes = std::vector<std::uint8_t>;

// Options for a machine running the real driver; "MaximumTransferSize" is 0 (65536 bytes).
host::MachineOptions driverOptions();
// The same in threaded mode, in the seed's order, with `threads` workers.
host::MachineOptions threadedDriverOptions(std::uint64_t seed, unsigned threads = 4);

// The live instrument behind a plugged device.
instrument::Instrument& liveInstrument(host::Machine& machine, host::DeviceId id);

// Plugs an instrument in and finds the interface path it published.
struct Plugged {
    host::DeviceId id = 0;
    std::string path;
    NTSTATUS status = STATUS_SUCCESS;
};
Plugged plugInstrument(host::Machine& machine, const instrument::Description& description);

// A machine with one instrument plugged in and started.
class DriverRig {
public:
    explicit DriverRig(instrument::Description description = instrument::defaultInstrument(),
                       host::MachineOptions options = driverOptions());
    ~DriverRig();

    host::Machine& machine() { return machine_; }
    host::DeviceId id() const { return id_; }
    instrument::Instrument& device() { return liveInstrument(machine_, id_); }
    const std::string& path() const { return path_; }

    // Opens the interface path followed by `pipeName`; the test fails when the open does.
    host::Handle open(const std::string& pipeName);

private:
    host::Machine machine_;
    host::DeviceId id_ = 0;
    std::string path_;
};

// A pattern that differs from one byte to the next and from one call to the next.
Bytes pattern(std::size_t length, std::uint32_t seed);

// Writes `length` bytes of pattern(length, seed) to `out` and reads them back whole from
// `in`: the loopback carries data, so both pipes work.
void expectLoopbackCarries(host::Machine& machine, host::Handle out, host::Handle in, std::size_t length,
                           std::uint32_t seed);

// The standard instrument with its bulk OUT (0x01) and bulk IN (0x81) pipes open.
struct LoopbackRig : DriverRig {
    using DriverRig::DriverRig;
    host::Handle out = open("\\1");
    host::Handle in = open("\\129");

    void expectLoopbackWorks(std::size_t length, std::uint32_t seed)
    {
        expectLoopbackCarries(machine(), out, in, length, seed);
    }
};

// Little-endian helpers for the wire records.
Bytes vendorHeader(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint16_t length);
std::uint32_t readLe32(const Bytes& bytes, std::size_t offset);

// Fails the running test for every checker violation no expectation claimed.
void expectNoViolations(host::Machine& machine);

}  // namespace corvane_test
