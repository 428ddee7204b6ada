/*
 * Runs a simulated machine with the driver loaded and one instrument plugged in, on behalf of the
 * tests. Construction builds the machine, plugs the instrument and keeps the attach time and first
 * frame number, from which frame numbers and frame end times are later worked out. Each started
 * operation is remembered with the caller's vector until a wait sees it completed, and wait copies
 * the result bytes back into that vector. The other calls mostly pass straight to the machine or
 * to the instrument.
 */
#include "isoch_rig.h"

#include "host/machine.h"
#include "usb/attach.h"

#include <corvane_public.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>

extern "C" DRIVER_INITIALIZE DriverEntry;

namespace isochtest {

std::uint32_t le32(const std::uint8_t* bytes)
{
    // Each byte is widened before its shift; left as int, a top byte of 0x80 or more would be
    // shifted into the sign bit. The bytes 70 17 00 00 give 0x1770, which is 6000.
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

Record recordAt(const std::vector<std::uint8_t>& buffer, std::size_t index)
{
    Record record;
    // The bounds check is on the record's last byte, so a record that is only partly inside the
    // buffer throws too. Index 2 checks byte 47 and steps back to byte 32.
    const std::uint8_t* p = &buffer.at(index * 16 + 15) - 15;
    std::uint64_t timestamp = 0;
    for (int b = 7; b >= 0; b--) {
        timestamp = timestamp << 8 | p[b];
    }
    record.timestampUs = static_cast<std::int64_t>(timestamp);
    record.frameNumber = le32(p + 8);
    record.packetLength = le32(p + 12);
    return record;
}

void setRecord(std::vector<std::uint8_t>& buffer, std::size_t index, const Record& record)
{
    std::uint8_t* p = &buffer.at(index * 16 + 15) - 15;
    // Shifting the unsigned form keeps the bits of a negative timestamp without relying on how
    // signed shifts behave.
    auto timestamp = static_cast<std::uint64_t>(record.timestampUs);
    for (int b = 0; b < 8; b++) {
        p[b] = std::uint8_t(timestamp >> (8 * b));
    }
    for (int b = 0; b < 4; b++) {
        p[8 + b] = std::uint8_t(record.frameNumber >> (8 * b));
        p[12 + b] = std::uint8_t(record.packetLength >> (8 * b));
    }
}

instrument::Description isochInstrument(instrument::Speed speed, std::uint16_t maxPacketSize, std::uint8_t interval,
                                        std::uint32_t firstFrame)
{
    auto config = instrument::defaultConfiguration(speed);
    // Just the two isochronous endpoints of the first interface change; the others keep the
    // defaults for the speed.
    for (auto& endpoint : config.interfaces.at(0).endpoints) {
        if (endpoint.address == 0x82 || endpoint.address == 0x03) {
            endpoint.maxPacketSize = maxPacketSize;
            endpoint.interval = interval;
        }
    }
    instrument::Description description = instrument::describe(instrument::defaultDevice(speed), config, speed);
    description.firstFrame = firstFrame;
    return description;
}

struct IsochRig::Impl {
    explicit Impl(const IsochRigOptions& options)
        : machine([&] {
              host::MachineOptions machineOptions;
              machineOptions.mode = options.threaded ? fw::Mode::Threaded : fw::Mode::Deterministic;
              machineOptions.seed = options.seed;
              machineOptions.threads = options.threads;
              machineOptions.maximumTransferSize = 0;
              machineOptions.driverEntry = DriverEntry;
              machineOptions.observer = options.observer;
              return machineOptions;
          }())
    {}

    // Points at the caller's vector without owning it, so the vector must stay in place until a
    // wait has seen the operation complete.
    struct Pending {
        std::vector<std::uint8_t>* buffer;
    };

    // Declared before the instrument pointer, so it is destroyed after that shared reference is
    // released.
    host::Machine machine;
    host::DeviceId id = 0;
    // Together with firstFrame this ties virtual time to frame numbers: firstFrame begins at
    // attachUs.
    std::uint64_t attachUs = 0;
    std::uint32_t firstFrame = 0;
    std::shared_ptr<instrument::Instrument> instrument;
    std::string interfacePath;
    std::mutex pendingMutex;  // program threads may start and wait at once
    std::map<Op, Pending> pending;
};

IsochRig::IsochRig(instrument::Description description, IsochRigOptions options)
    : impl_(std::make_unique<Impl>(options))
{
    // Read before the plug, so any virtual time the plug takes counts as bus time.
    impl_->attachUs = impl_->machine.now();
    impl_->firstFrame = description.firstFrame;
    host::PlugResult plugged = impl_->machine.plug(description);
    // A non-fatal check, because GoogleTest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(plugged.started()) << "plug: status 0x" << std::hex << plugged.status;
    impl_->id = plugged.id;
    if (plugged.id != 0) {
        impl_->instrument = usb::instrumentOf(impl_->machine.lowerDevice(plugged.id));
    }
    auto paths = impl_->machine.interfacePaths(GUID_DEVINTERFACE_CORVANE);
    EXPECT_EQ(paths.size(), 1u);
    if (!paths.empty()) {
        impl_->interfacePath = paths.front();
    }
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
IsochRig::~IsochRig() = default;

IsochRig::Handle IsochRig::open(std::uint8_t endpoint)
{
    // The endpoint address is written in decimal: 0x82 becomes "\130" at the end of the path.
    host::OpenResult opened = impl_->machine.open(impl_->interfacePath + "\\" + std::to_string(endpoint));
    EXPECT_TRUE(opened.ok()) << "open of endpoint " << int(endpoint) << ": 0x" << std::hex << opened.status;
    return opened.handle;
}

void IsochRig::close(Handle handle)
{
    impl_->machine.close(static_cast<host::Handle>(handle));
}

std::int32_t IsochRig::enablePacketRecords(Handle handle)
{
    host::Result result =
        impl_->machine.deviceIoControl(static_cast<host::Handle>(handle), IOCTL_CORVANE_ENABLE_PACKET_RECORDS, {}, 0);
    return result.status;
}

IsochRig::Op IsochRig::startRead(Handle handle, std::vector<std::uint8_t>& buffer)
{
    Op op = impl_->machine.startRead(static_cast<host::Handle>(handle), buffer);
    // The lock covers the map alone, so program threads can be inside the machine's start call at
    // the same time.
    std::lock_guard<std::mutex> guard(impl_->pendingMutex);
    impl_->pending[op] = Impl::Pending{&buffer};
    return op;
}

IsochRig::Op IsochRig::startWrite(Handle handle, std::vector<std::uint8_t>& buffer)
{
    Op op = impl_->machine.startWrite(static_cast<host::Handle>(handle), buffer);
    std::lock_guard<std::mutex> guard(impl_->pendingMutex);
    impl_->pending[op] = Impl::Pending{&buffer};
    return op;
}

Outcome IsochRig::wait(Op op, std::uint64_t limitUs)
{
    // Waits without the lock, so one thread's long wait does not keep others from starting or
    // finishing operations.
    host::Result result = impl_->machine.wait(op, limitUs);
    std::lock_guard<std::mutex> guard(impl_->pendingMutex);
    auto found = impl_->pending.find(op);
    // Copies for a pending result too, which lets a wait with limit 0 show a half-filled buffer.
    // Writes are copied back as well, since the driver fills in their records. A result of another
    // size leaves the caller's bytes alone.
    if (found != impl_->pending.end() && result.data.size() == found->second.buffer->size()) {
        *found->second.buffer = result.data;
    }
    Outcome outcome;
    outcome.completed = !result.pending;
    outcome.status = result.status;
    outcome.information = result.information;
    outcome.priorityBoost = result.priorityBoost;
    // A wait that timed out keeps the entry, so a later wait can still deliver the data.
    if (outcome.completed && found != impl_->pending.end()) {
        impl_->pending.erase(found);
    }
    return outcome;
}

void IsochRig::cancel(Op op)
{
    impl_->machine.cancel(op);
}

Outcome IsochRig::read(Handle handle, std::vector<std::uint8_t>& buffer)
{
    // Uses wait's default limit of two virtual seconds, so the outcome can come back not
    // completed; callers check that first.
    return wait(startRead(handle, buffer));
}

Outcome IsochRig::write(Handle handle, std::vector<std::uint8_t>& buffer)
{
    return wait(startWrite(handle, buffer));
}

std::uint32_t IsochRig::busFrame()
{
    // Whole milliseconds since the attach are added to the first frame: 12,400 us after attaching
    // at frame 6000 the bus is in frame 6012. The cast lets the number wrap at 32 bits.
    return static_cast<std::uint32_t>(impl_->firstFrame + (impl_->machine.now() - impl_->attachUs) / 1000);
}

std::uint64_t IsochRig::nowUs()
{
    return impl_->machine.now();
}

void IsochRig::runFor(std::uint64_t us)
{
    impl_->machine.runFor(us);
}

void IsochRig::runToFrame(std::uint32_t frame)
{
    // Steps of a tenth of a frame cannot jump over the wanted frame, and testing for inequality
    // keeps working when the frame number wraps.
    while (busFrame() != frame) {
        impl_->machine.runFor(100);
    }
}

std::uint64_t IsochRig::frameEndUs(std::uint32_t frame)
{
    // The signed 32-bit difference stays small across a wrap: from first frame 0xFFFFFFFE, frame 1
    // is 3 frames on and ends 4000 us after the attach.
    const std::int64_t framesFromFirst = static_cast<std::int32_t>(frame - impl_->firstFrame);
    return impl_->attachUs + std::uint64_t(framesFromFirst + 1) * 1000;
}

void IsochRig::cancelAt(Op op, std::uint64_t timeUs)
{
    host::Machine* machine = &impl_->machine;
    // The event runs after this call has returned, so it holds copies of the machine pointer and
    // the operation, no references to locals.
    impl_->machine.kernel().scheduler().at(timeUs, [machine, op] { machine->cancel(op); });
}

instrument::Instrument& IsochRig::device()
{
    // Needs a plug that returned a device id; the pointer is not set otherwise.
    return *impl_->instrument;
}

std::vector<UrbSeen> IsochRig::urbs(std::uint8_t endpoint)
{
    // The caller gets its own copy, so a log taken early does not grow as more URBs are sent.
    return impl_->instrument->isoUrbs(endpoint);
}

host::Machine& IsochRig::machine()
{
    return impl_->machine;
}

void IsochRig::unplug()
{
    impl_->machine.unplug(impl_->id);
}

void IsochRig::suspend()
{
    impl_->machine.suspend(impl_->id);
}

void IsochRig::resume()
{
    impl_->machine.resume(impl_->id);
}

std::int32_t IsochRig::restart()
{
    return impl_->machine.restart(impl_->id);
}

}  // namespace isochtest
