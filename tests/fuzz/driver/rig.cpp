/*
 * Decodes fuzz input into numbers, byte runs and transfer lengths, and takes one machine with one
 * plugged device through its life while checking what it reports. The constructor plugs the device
 * and checks its published interface; after that, opened handles and tracked operations collect in
 * two lists. finish() walks both: it closes, unplugs, lets the machine settle and checks the
 * operations not collected yet. A failed check aborts the process, so the code after a check may
 * rely on it.
 */
#include "rig.h"

#include "usb/attach.h"

#include "corvane_public.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

extern "C" DRIVER_INITIALIZE DriverEntry;

namespace fuzzrig {

void fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

std::uint8_t Input::byte()
{
    // An exhausted input yields 0 and leaves position_ where it is, so callers need no end check
    // between an operation's arguments.
    return position_ < size_ ? data_[position_++] : 0;
}

std::uint16_t Input::u16()
{
    // Low byte first, and in a statement of its own: two byte() calls in one expression could run
    // in either order. Bytes 34 12 (hex) give 0x1234.
    std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
}

std::uint32_t Input::u32()
{
    std::uint32_t low = u16();
    return low | std::uint32_t(u16()) << 16;
}

Bytes Input::bytes(std::size_t count)
{
    const std::size_t start = std::min(position_, size_);
    // A short input gives a short result, not padding: with size_ 10, position_ 8 and count 5, two
    // bytes come back and position_ ends at 10.
    const std::size_t taken = std::min(count, size_ - start);
    position_ = start + taken;
    return Bytes(data_ + start, data_ + start + taken);
}

Bytes Input::rest()
{
    return bytes(size_ - std::min(position_, size_));
}

namespace {
host::MachineOptions optionsFor(std::uint64_t seed)
{
    host::MachineOptions options;
    options.driverEntry = DriverEntry;
    options.maximumTransferSize = 0;
    options.seed = seed;
    // The blocking limit stays the substitute's 10 s: a PnP stop waits for the
    // isochronous requests in flight to end on their own (their queues have no
    // stop callback), and a long stream takes as long as its frames.
    return options;
}
}  // namespace

Rig::Rig(const instrument::Description& description, std::uint64_t seed) : machine_(optionsFor(seed))
{
    auto plugged = machine_.plug(description);
    id_ = plugged.id;
    started_ = plugged.started();
    if (started_) {
        auto paths = machine_.interfacePaths(GUID_DEVINTERFACE_CORVANE);
        check(paths.size() == 1,
              [&] { return "a started device publishes one interface, not " + std::to_string(paths.size()); });
        // Set only here, so a device that did not start has no path; open() returns before using
        // it then.
        path_ = paths.front();
    } else {
        check(machine_.interfacePaths(GUID_DEVINTERFACE_CORVANE).empty(),
              "a device that failed to start left its interface published");
    }
}

Rig::~Rig()
{
    finish();
}

instrument::Instrument& Rig::device()
{
    auto lower = machine_.lowerDevice(id_);
    auto* live = lower ? usb::instrumentOf(*lower) : nullptr;
    check(live != nullptr, "the plugged device is not a simulated instrument");
    return *live;
}

host::Handle Rig::open(const std::string& name)
{
    if (!plugged()) {
        return 0;
    }
    auto opened = machine_.open(path_ + name);
    check(opened.ok() == NT_SUCCESS(opened.status), "an open's handle and status disagree");
    if (opened.ok()) {
        handles_.push_back(opened.handle);
    }
    return opened.handle;
}

void Rig::close(host::Handle handle)
{
    machine_.close(handle);
}

host::OperationId Rig::track(host::OperationId op, std::size_t room, const std::string& what)
{
    // Id 0 is never recorded, and comes back unchanged so that the caller can tell.
    if (op != 0) {
        operations_.push_back(Tracked{op, room, what});
    }
    return op;
}

// The result points into operations_ and is good only until the next track(), whose push_back may
// move the elements.
Rig::Tracked* Rig::find(host::OperationId op)
{
    for (auto& t : operations_) {
        if (t.op == op) {
            return &t;
        }
    }
    return nullptr;
}

void Rig::checkResult(const Tracked& tracked, const host::Result& result)
{
    // A pending result has no final status or byte count to check yet; finish() is the one caller
    // that refuses it.
    if (result.pending) {
        return;
    }
    check(result.status != STATUS_PENDING, [&] { return tracked.what + " ended with STATUS_PENDING"; });
    check(result.information <= tracked.room, [&] {
        return tracked.what + " reported " + std::to_string(result.information) + " bytes for a buffer of " +
               std::to_string(tracked.room);
    });
    check(NT_SUCCESS(result.status) == (result.win32Error == 0),
          [&] { return tracked.what + ": Win32 error and status disagree"; });
}

host::Result Rig::wait(host::OperationId op, std::uint64_t limitUs)
{
    auto result = machine_.waitStatus(op, limitUs);
    if (const Tracked* tracked = find(op)) {
        checkResult(*tracked, result);
    }
    return result;
}

host::Result Rig::collect(host::OperationId op, std::uint64_t limitUs)
{
    auto result = machine_.collect(op, limitUs);
    if (Tracked* tracked = find(op)) {
        checkResult(*tracked, result);
        // After a final result, finish() must not ask the machine for this operation again; a
        // pending one stays on its list.
        tracked->collected = !result.pending;
    }
    return result;
}

void Rig::unplug()
{
    if (plugged()) {
        machine_.unplug(id_);
        unplugged_ = true;
    }
}

void Rig::finish()
{
    if (finished_) {
        return;
    }
    // Set before the work, so that the destructor's call after an explicit finish() does nothing.
    finished_ = true;
    for (auto handle : handles_) {
        machine_.close(handle);
    }
    // The unplug comes before settle() and the collecting after it: the limit of 0 below grants no
    // more time, so every operation must have ended by then.
    unplug();
    machine_.settle();
    for (const auto& tracked : operations_) {
        if (tracked.collected) {
            continue;
        }
        const auto result = machine_.collect(tracked.op, 0);
        check(!result.pending, [&] { return tracked.what + " was still pending after the unplug"; });
        checkResult(tracked, result);
    }
    machine_.shutdown();
    // The checker notes every machine for its failure reports; one input's are enough.
    checks::clearNotedMachines();
}

// Rig::open() appends the result directly to the interface path, so the separating backslash
// belongs to the name.
std::string pipeName(Pipe pipe)
{
    switch (pipe) {
    case Pipe::Control: return "";
    case Pipe::BulkOut: return "\\1";
    case Pipe::BulkIn: return "\\129";
    case Pipe::Interrupt: return "\\131";
    case Pipe::IsoIn: return "\\130";
    case Pipe::IsoOut: return "\\3";
    }
    return "";
}

std::size_t transferLength(Input& input, instrument::Speed speed)
{
    const bool high = speed == instrument::Speed::High;
    const std::size_t packet = high ? 512 : 64;
    const std::size_t isoPacket = high ? 512 : 192;
    const std::size_t perFrame = high ? 8 : 1;
    // Both bytes are read whatever the case, and case 6 takes four more. Selector 42 with count 3
    // picks case 2 (42 % 8) and gives 3 * 256 + (42 >> 3) = 773.
    const std::uint8_t selector = input.byte();
    const std::size_t count = input.byte();
    switch (selector % 8) {
    case 0: return count;                                // short, often zero
    case 1: return count * packet;                       // whole bulk packets
    case 2: return count * 256 + (selector >> 3);        // around the 256-byte stages
    case 3: return count * isoPacket * perFrame;         // whole frames
    case 4: return count * (isoPacket + 16) * perFrame;  // whole frames with records
    case 5: return count * (isoPacket + 16);             // packets with records
    case 6: return input.u32() & 0x3FFFF;                // anything up to 256 KiB
    default: return std::size_t(count) << 10;            // up to the transfer limit and past it
    }
}

}  // namespace fuzzrig
