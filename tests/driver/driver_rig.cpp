/*
 * Builds the simulated machine the driver tests run on, plugs an instrument into it and checks
 * traffic through its pipes. A rig plugs its instrument in while it is constructed and keeps the
 * device id and interface path, to which open appends a pipe name. Failed expectations are
 * recorded without stopping the test, so later steps still run, except where no live instrument
 * can be returned.
 */
#include "driver_rig.h"

#include <algorithm>
#include <cstdlib>

#include "usb/attach.h"

namespace corvane_test {

host::MachineOptions driverOptions()
{
    host::MachineOptions options;
    options.driverEntry = DriverEntry;
    options.maximumTransferSize = 0;
    return options;
}

host::MachineOptions threadedDriverOptions(std::uint64_t seed, unsigned threads)
{
    host::MachineOptions options = driverOptions();
    options.mode = fw::Mode::Threaded;
    options.seed = seed;
    options.threads = threads;
    return options;
}

instrument::Instrument& liveInstrument(host::Machine& machine, host::DeviceId id)
{
    auto lower = machine.lowerDevice(id);
    auto* live = lower ? usb::instrumentOf(*lower) : nullptr;
    if (live == nullptr) {
        // A harness error, not a driver one: there is nothing sensible to go on with.
        ADD_FAILURE() << "device " << id << " is not a simulated instrument";
        // The function returns a reference, so it has no value with which to report failure to its
        // caller.
        std::abort();
    }
    return *live;
}

Plugged plugInstrument(host::Machine& machine, const instrument::Description& description)
{
    // Taken before the plug, so that a path missing from this list must be new; this keeps
    // instruments plugged in earlier from being mistaken for this one.
    auto before = machine.interfacePaths(GUID_DEVINTERFACE_CORVANE);
    auto result = machine.plug(description);
    Plugged plugged{result.id, {}, result.status};
    // A device that did not start comes back with an empty path and its status, and fails no
    // expectation here, so callers can test failing plugs.
    if (!result.started()) {
        return plugged;
    }
    for (const auto& path : machine.interfacePaths(GUID_DEVINTERFACE_CORVANE)) {
        if (std::find(before.begin(), before.end(), path) == before.end()) {
            EXPECT_TRUE(plugged.path.empty()) << "one device published two interfaces";
            plugged.path = path;
        }
    }
    EXPECT_FALSE(plugged.path.empty()) << "the device published no interface of the driver's class";
    return plugged;
}

DriverRig::DriverRig(instrument::Description description, host::MachineOptions options) : machine_(std::move(options))
{
    auto plugged = plugInstrument(machine_, description);
    EXPECT_TRUE(plugged.id != 0 && NT_SUCCESS(plugged.status)) << "plug status 0x" << std::hex << plugged.status;
    id_ = plugged.id;
    path_ = plugged.path;
}

DriverRig::~DriverRig()
{
    // Runs before machine_ is destroyed, while its checker can still be read.
    expectNoViolations(machine_);
}

host::Handle DriverRig::open(const std::string& pipeName)
{
    auto opened = machine_.open(path_ + pipeName);
    EXPECT_TRUE(opened.ok()) << "open " << pipeName << ": 0x" << std::hex << opened.status;
    return opened.handle;
}

Bytes pattern(std::size_t length, std::uint32_t seed)
{
    Bytes bytes(length);
    // The added 1 gives seed 0 a nonzero start, since shifts and xors can't leave zero. Seed 0
    // starts at 1, steps to 0x42021 and yields 0x21 as its first byte.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

void expectLoopbackCarries(host::Machine& machine, host::Handle out, host::Handle in, std::size_t length,
                           std::uint32_t seed)
{
    auto data = pattern(length, seed);
    auto written = machine.write(out, data);
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.information, length);
    auto back = machine.read(in, length);
    EXPECT_EQ(back.status, STATUS_SUCCESS);
    EXPECT_EQ(back.information, length);
    EXPECT_EQ(back.data, data);
}

Bytes vendorHeader(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint16_t length)
{
    // Ten bytes, with the low byte of each 16-bit field first: value 0x1234 is stored as 0x34,
    // 0x12.
    return Bytes{0x00,
                 0x00,
                 request,
                 0x00,
                 static_cast<std::uint8_t>(value),
                 static_cast<std::uint8_t>(value >> 8),
                 static_cast<std::uint8_t>(index),
                 static_cast<std::uint8_t>(index >> 8),
                 static_cast<std::uint8_t>(length),
                 static_cast<std::uint8_t>(length >> 8)};
}

std::uint32_t readLe32(const Bytes& bytes, std::size_t offset)
{
    // Bytes 78 56 34 12 give 0x12345678. Fewer than four bytes from offset makes at() throw.
    return std::uint32_t(bytes.at(offset)) | std::uint32_t(bytes.at(offset + 1)) << 8 |
           std::uint32_t(bytes.at(offset + 2)) << 16 | std::uint32_t(bytes.at(offset + 3)) << 24;
}

void expectNoViolations(host::Machine& machine)
{
    for (const auto& violation : machine.checker().unexpected()) {
        ADD_FAILURE() << "rule broken: " << violation.describe();
    }
}

}  // namespace corvane_test
