/*
 * Simulates one USB device: it answers control requests, loops bulk data back, produces interrupt
 * reports and exchanges isochronous packets. Transfer calls take the mutex, look up the role the
 * constructor stored for the endpoint, and work on the shared loopback store, report streams and
 * records. Changes that may let a waiting transfer go on call notify(), after the mutex is
 * released. Fault setters only arm state: halts and length limits act inside the transfer calls,
 * while the other faults wait until the stack collects them through the take methods.
 */
#include "instrument/instrument.h"

#include <algorithm>
#include <cstring>

namespace instrument {
namespace {

constexpr std::uint8_t kDirIn = 0x80;
// Splits bmRequestType: 0xC0 is direction IN (0x80) plus vendor type (0x40) with recipient 0, the
// device.
constexpr std::uint8_t kTypeMask = 0x60;
constexpr std::uint8_t kTypeStandard = 0x00;
constexpr std::uint8_t kTypeVendor = 0x40;
constexpr std::uint8_t kRecipientMask = 0x1F;

constexpr std::uint8_t kGetStatus = 0x00;
constexpr std::uint8_t kClearFeature = 0x01;
constexpr std::uint8_t kSetFeature = 0x03;
constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kGetConfiguration = 0x08;
constexpr std::uint8_t kSetConfiguration = 0x09;
constexpr std::uint8_t kSetInterface = 0x0B;

constexpr std::uint16_t kFeatureEndpointHalt = 0;
constexpr std::uint16_t kFeatureRemoteWakeup = 1;

constexpr std::size_t kReportSize = 16;

void putLe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v)
{
    // Bytes that would fall past the end of the vector are dropped; it never grows.
    for (int i = 0; i < 4 && at + i < out.size(); ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The 32-bit little-endian value repeated over n bytes (the last copy cut short if n is not a
// multiple of 4): 16 bytes of it at a time, which stay in one register.
inline void fillLe32(std::uint8_t* to, std::size_t n, std::uint32_t v)
{
    // An empty packet may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n == 0) return;
    std::uint8_t block[16];
    for (int i = 0; i < 4; ++i) block[i] = static_cast<std::uint8_t>(v >> (8 * i));
    // Doubles the filled part from 4 to 8 and then to 16 bytes. A source never overlaps its
    // destination, as memcpy requires.
    std::memcpy(block + 4, block, 4);
    std::memcpy(block + 8, block, 8);
    std::size_t done = 0;
    // Large packets go in steps of 128 bytes, the rest in steps of 16, then a tail. For n = 200
    // that is one pass here, four passes of 16 up to byte 192, and a tail of 8.
    for (; n - done >= 128; done += 128) {
        std::uint8_t* at = to + done;
        std::memcpy(at, block, 16);
        std::memcpy(at + 16, block, 16);
        std::memcpy(at + 32, block, 16);
        std::memcpy(at + 48, block, 16);
        std::memcpy(at + 64, block, 16);
        std::memcpy(at + 80, block, 16);
        std::memcpy(at + 96, block, 16);
        std::memcpy(at + 112, block, 16);
    }
    for (; n - done >= 16; done += 16) {
        std::memcpy(to + done, block, 16);
    }
    // The tail starts at a multiple of 16, so the value's bytes stay in step with those before it.
    if (done < n) std::memcpy(to + done, block, n - done);
}

// Copies the matching records in their stored order. It serves any record type that has an
// endpoint member.
template <typename Record>
std::vector<Record> ofEndpoint(const std::vector<Record>& records, std::uint8_t endpoint)
{
    std::vector<Record> out;
    for (const Record& r : records) {
        if (r.endpoint == endpoint) out.push_back(r);
    }
    return out;
}

ControlOutcome stallOutcome()
{
    return ControlOutcome{Handshake::Stall, {}, 0};
}

// The host's wLength caps the answer: asking for 9 bytes of a 53-byte configuration block returns
// just its header. An answer shorter than wLength is returned as it is, without padding.
ControlOutcome inOutcome(const std::vector<std::uint8_t>& bytes, std::size_t wLength)
{
    ControlOutcome o;
    o.handshake = Handshake::Ack;
    o.in.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), wLength)));
    return o;
}

}  // namespace

std::optional<Status> Instrument::FaultSwitch::take()
{
    // Zero means the switch is off. A positive count is used up one call at a time, and a negative
    // count never runs out.
    if (remaining == 0) return std::nullopt;
    if (remaining > 0) --remaining;
    return status;
}

// The body reads description_, not the parameter, because the parameter has been moved from.
// Roles, packet sizes and the first report frames are worked out here once, so later calls need
// not parse the descriptors.
Instrument::Instrument(Description description, fw::Locking locking)
    : description_(std::move(description)), mutex_(locking), memory_(description_.memorySize, 0)
{
    // A period of 0 is treated as 1, which keeps the divisions here and in takeReport() defined.
    const std::uint64_t period = std::max<std::uint32_t>(1, description_.eventEveryFrames);
    // The first report falls on the next multiple of the period strictly after the attach frame:
    // 6000 with period 8 gives (750 + 1) * 8 = 6008.
    const std::uint64_t first = (description_.firstFrame / period + 1) * period;
    for (const EndpointRole& r : description_.roles) {
        if (r.role == Role::EventReports) reports_[r.address] = ReportStream{first, first};
    }
    // In one pass over the descriptor: the first endpoint descriptor of an address gives its size.
    const std::vector<std::uint8_t>& c = description_.configDescriptor;
    std::array<bool, 256> seen{};
    for (std::size_t at = 0; at + 2 <= c.size();) {
        const std::size_t len = c[at];
        // A length below 2 could leave the loop stuck in place, and one that runs past the block
        // would read outside it. The walk ends there and keeps the sizes found so far.
        if (len < 2 || at + len > c.size()) break;
        if (c[at + 1] == 0x05 && len >= 7 && !seen[c[at + 2]]) {
            seen[c[at + 2]] = true;
            // Bits 0 to 10 hold the packet size; the mask drops the bits above, which count extra
            // transactions per microframe. Bytes 00 02 give 512.
            packetSizes_[c[at + 2]] = static_cast<std::uint16_t>((c[at + 4] | (c[at + 5] << 8)) & 0x07FF);
        }
        at += len;
    }
    roles_.fill(Role::Silent);
    // The first role named for an address is its role, as Description::roleOf answers.
    for (auto r = description_.roles.rbegin(); r != description_.roles.rend(); ++r) {
        // Walking the list backwards lets the earliest entry for an address write last and so win.
        roles_[r->address] = r->role;
    }
}

// Eight microframes make a frame: 48005 is frame 6000, microframe 5 at high speed. At full speed
// the microframe is always 0.
BusTime Instrument::busTime(std::uint64_t busMicroframe, Speed speed)
{
    BusTime t;
    t.frame = static_cast<std::uint32_t>(busMicroframe / 8);
    t.microframe = speed == Speed::High ? static_cast<std::uint8_t>(busMicroframe % 8) : 0;
    return t;
}

// Takes no lock, because only the constructor writes packetSizes_.
std::uint16_t Instrument::maxPacketSize(std::uint8_t endpoint) const
{
    return packetSizes_[endpoint];
}

void Instrument::setReadyListener(std::function<void()> listener)
{
    fw::Guard lock(mutex_);
    listener_ = std::move(listener);
}

// Copies the listener under the mutex and calls it after release, so the listener may itself call
// into the instrument. Callers must have let go of the mutex first. A listener replaced at the
// same moment can still receive one last call.
void Instrument::notify()
{
    std::function<void()> listener;
    {
        fw::Guard lock(mutex_);
        listener = listener_;
    }
    if (listener) listener();
}

// ---- control transfers

ControlOutcome Instrument::control(const SetupPacket& setup, const std::uint8_t* outData, std::size_t outLength,
                                   std::size_t inRoom)
{
    ControlOutcome outcome;
    {
        fw::Guard lock(mutex_);
        if ((setup.requestType & kTypeMask) == kTypeStandard) {
            outcome = standardRequest(setup);
        } else if ((setup.requestType & kTypeMask) == kTypeVendor) {
            outcome = vendorRequest(setup, outData, outLength);
        } else {
            outcome = stallOutcome();
        }
        SetupRecord record;
        record.setup = setup;
        // For IN, dataLength is the room offered and moved is what the device returned; for OUT
        // they are the bytes offered and accepted. inRoom goes only into the record: the answer
        // itself is bounded by setup.length.
        record.dataLength = (setup.requestType & kDirIn) ? inRoom : outLength;
        record.moved = (setup.requestType & kDirIn) ? outcome.in.size() : outcome.accepted;
        record.stalled = outcome.handshake == Handshake::Stall;
        // Stalled requests are recorded too, so a test can see what was refused.
        if (description_.keepRecords) setups_.push_back(record);
    }
    return outcome;
}

// Each branch matches direction, request and recipient together, and whatever matches none of them
// stalls. The caller holds the mutex.
ControlOutcome Instrument::standardRequest(const SetupPacket& s)
{
    const std::uint8_t recipient = s.requestType & kRecipientMask;
    const bool in = (s.requestType & kDirIn) != 0;
    if (in && s.request == kGetDescriptor && recipient == 0) {
        // wValue carries the descriptor type in its high byte and the index in its low byte, so
        // 0x0200 asks for configuration descriptor 0. String descriptors and other types stall.
        const std::uint8_t type = static_cast<std::uint8_t>(s.value >> 8);
        const std::uint8_t index = static_cast<std::uint8_t>(s.value & 0xFF);
        if (type == 0x01) return inOutcome(description_.deviceDescriptor, s.length);
        if (type == 0x02 && index == 0) return inOutcome(description_.configDescriptor, s.length);
        return stallOutcome();
    }
    if (in && s.request == kGetStatus) {
        std::vector<std::uint8_t> status(2, 0);
        if (recipient == 0) {
            // Bit 0x40 of bmAttributes, self-powered, becomes status bit 0, and enabled remote
            // wake becomes bit 1, so a device with both answers 3.
            const bool self = description_.configDescriptor.size() >= 8 && (description_.configDescriptor[7] & 0x40);
            status[0] = static_cast<std::uint8_t>((self ? 1 : 0) | (remoteWakeEnabled_ ? 2 : 0));
        } else if (recipient == 2) {
            // The low byte of wIndex is the endpoint address with its direction bit. The lookup
            // adds a false entry for an address not seen before, which still reads as not halted.
            status[0] = halted_[static_cast<std::uint8_t>(s.index)] ? 1 : 0;
        }
        return inOutcome(status, s.length);
    }
    if (in && s.request == kGetConfiguration && recipient == 0) {
        return inOutcome({configurationValue_}, s.length);
    }
    if (!in && (s.request == kSetFeature || s.request == kClearFeature)) {
        const bool set = s.request == kSetFeature;
        // A device whose descriptor does not offer remote wake stalls the request, whether it sets
        // or clears the feature.
        if (recipient == 0 && s.value == kFeatureRemoteWakeup && description_.remoteWakeCapable()) {
            remoteWakeEnabled_ = set;
            return ControlOutcome{Handshake::Ack, {}, 0};
        }
        if (recipient == 2 && s.value == kFeatureEndpointHalt) {
            halted_[static_cast<std::uint8_t>(s.index)] = set;
            return ControlOutcome{Handshake::Ack, {}, 0};
        }
        return stallOutcome();
    }
    if (!in && s.request == kSetConfiguration && recipient == 0) {
        // The value is stored without a look at the descriptor, and GET_CONFIGURATION returns it
        // as given.
        configurationValue_ = static_cast<std::uint8_t>(s.value);
        return ControlOutcome{Handshake::Ack, {}, 0};
    }
    if (!in && s.request == kSetInterface && recipient == 1) {
        // Acknowledged without storing the alternate setting; endpoints act the same whichever one
        // is chosen.
        return ControlOutcome{Handshake::Ack, {}, 0};
    }
    return stallOutcome();
}

// Reads and writes the device memory, with wIndex as the byte offset. Only requests addressed to
// the device are served, and the caller holds the mutex.
ControlOutcome Instrument::vendorRequest(const SetupPacket& s, const std::uint8_t* outData, std::size_t outLength)
{
    const bool in = (s.requestType & kDirIn) != 0;
    const bool toDevice = (s.requestType & kRecipientMask) == 0;
    const std::size_t offset = s.index;
    if (!toDevice) return stallOutcome();
    if (in && s.request == description_.vendorReadRequest) {
        // An offset equal to the size is allowed and yields no bytes. Anything beyond must stop
        // here, since the subtraction in the next statement is unsigned and would wrap. With 4096
        // bytes, offset 4090 and length 16, six bytes come back.
        if (offset > memory_.size()) return stallOutcome();
        const std::size_t n = std::min<std::size_t>(s.length, memory_.size() - offset);
        ControlOutcome o;
        o.handshake = Handshake::Ack;
        o.in.assign(memory_.begin() + static_cast<std::ptrdiff_t>(offset),
                    memory_.begin() + static_cast<std::ptrdiff_t>(offset + n));
        return o;
    }
    if (!in && s.request == description_.vendorWriteRequest) {
        // More data than the setup packet announced, or past the memory: the device refuses.
        if (outLength > s.length || offset + outLength > memory_.size()) return stallOutcome();
        if (outLength > 0)
            std::copy(outData, outData + outLength, memory_.begin() + static_cast<std::ptrdiff_t>(offset));
        return ControlOutcome{Handshake::Ack, {}, outLength};
    }
    return stallOutcome();
}

// ---- bulk and interrupt

std::vector<std::uint8_t> Instrument::takeReport(ReportStream& stream, std::uint64_t frame)
{
    const std::uint64_t period = std::max<std::uint32_t>(1, description_.eventEveryFrames);
    // An empty result means that no report is due yet, and the stream is left unchanged.
    if (frame < stream.nextFrame) return {};
    // Reports are not queued in memory; their number follows from the time passed. With nextFrame
    // 6008, period 8 and frame 6030 it is 22 / 8 + 1 = 3, for frames 6008, 6016 and 6024.
    const std::uint64_t waiting = (frame - stream.nextFrame) / period + 1;
    const std::uint64_t depth = std::max<std::size_t>(1, description_.eventQueueDepth);
    // Drops the oldest reports by moving the stream forward. With depth 32 and 40 waiting, 8 are
    // lost and nextFrame moves on by 64 frames.
    if (waiting > depth) {
        droppedReports_ += waiting - depth;
        stream.nextFrame += (waiting - depth) * period;
    }
    std::vector<std::uint8_t> report(kReportSize, 0);
    // The sequence number is derived from the due frame, so dropped reports leave a visible gap in
    // it. The due frame follows in bytes 4 to 7, and the remaining bytes stay zero.
    putLe32(report, 0, static_cast<std::uint32_t>((stream.nextFrame - stream.firstFrame) / period));
    putLe32(report, 4, static_cast<std::uint32_t>(stream.nextFrame));
    stream.nextFrame += period;
    return report;
}

InPacket Instrument::in(std::uint8_t endpoint, std::size_t maxLength, std::uint64_t busMicroframe)
{
    bool drained = false;
    InPacket packet;
    {
        fw::Guard lock(mutex_);
        // A halt is checked before the role, so a halted endpoint stalls even when it has data to
        // return.
        if (halted_[endpoint]) return InPacket{Handshake::Stall, {}};
        std::size_t limit = maxLength;
        auto l = limits_.find(endpoint);
        // An armed limit can only shorten the request, never lengthen it.
        if (l != limits_.end()) limit = std::min(limit, l->second);
        switch (roles_[endpoint]) {
        case Role::LoopbackIn: {
            if (loopback_.empty()) return InPacket{Handshake::Nak, {}};
            const std::size_t n = std::min(limit, loopback_.size());
            packet.handshake = Handshake::Ack;
            packet.ends = true;
            packet.data.assign(loopback_.begin(), loopback_.begin() + static_cast<std::ptrdiff_t>(n));
            loopback_.erase(loopback_.begin(), loopback_.begin() + static_cast<std::ptrdiff_t>(n));
            // Bytes taken out make room for an OUT transfer that was refused while the store was
            // full, so the listener has to hear of it.
            drained = n > 0;
            break;
        }
        case Role::EventReports: {
            auto stream = reports_.find(endpoint);
            if (stream == reports_.end()) return InPacket{Handshake::Nak, {}};
            std::vector<std::uint8_t> report = takeReport(stream->second, busMicroframe / 8);
            if (report.empty()) return InPacket{Handshake::Nak, {}};
            // Only an armed limit shortens a report; maxLength does not, so the caller must be
            // ready for up to 16 bytes. The bytes cut off are gone, since the stream has already
            // moved on.
            if (l != limits_.end() && report.size() > l->second) report.resize(l->second);
            packet.handshake = Handshake::Ack;
            packet.data = std::move(report);
            break;
        }
        default: return InPacket{Handshake::Nak, {}};
        }
    }
    // Runs once the lock's scope has ended. The early returns above skip it, because they took
    // nothing out.
    if (drained) notify();
    return packet;
}

OutAck Instrument::out(std::uint8_t endpoint, const std::uint8_t* data, std::size_t length, std::uint64_t)
{
    OutAck ack;
    bool filled = false;
    {
        fw::Guard lock(mutex_);
        if (halted_[endpoint]) return OutAck{Handshake::Stall, 0};
        switch (roles_[endpoint]) {
        case Role::LoopbackOut: {
            // The inner min() keeps the unsigned subtraction from wrapping should the store ever
            // hold more than its capacity.
            const std::size_t room =
                description_.loopbackCapacity - std::min(description_.loopbackCapacity, loopback_.size());
            // A packet may be accepted in part: with room for 100 of 512 bytes the answer is Ack
            // with 100, and the caller has to offer the other 412 again. An empty packet is
            // acknowledged even when the store is full.
            const std::size_t n = std::min(room, length);
            if (n == 0 && length > 0) return OutAck{Handshake::Nak, 0};
            loopback_.insert(loopback_.end(), data, data + n);
            ack = OutAck{Handshake::Ack, n};
            filled = n > 0;
            break;
        }
        case Role::Sink: ack = OutAck{Handshake::Ack, length}; break;
        default: return OutAck{Handshake::Nak, 0};
        }
    }
    if (filled) notify();
    return ack;
}

// Tells the stack when polling this endpoint can next succeed. Only report streams run to a
// timetable; loopback data depends on other transfers, so for it there is no answer. Frame 6008
// becomes microframe 48064, and a report already due gives the time passed in.
std::optional<std::uint64_t> Instrument::nextInMicroframe(std::uint8_t endpoint, std::uint64_t busMicroframe)
{
    fw::Guard lock(mutex_);
    if (roles_[endpoint] != Role::EventReports) return std::nullopt;
    auto stream = reports_.find(endpoint);
    if (stream == reports_.end()) return std::nullopt;
    return std::max(busMicroframe, stream->second.nextFrame * 8);
}

// ---- isochronous

inline std::size_t Instrument::isoInLengthLocked(std::uint8_t endpoint) const
{
    // Needs the mutex held by the caller. Endpoints that are not isochronous counters have length
    // 0.
    if (roles_[endpoint] != Role::IsoCounter) return 0;
    std::size_t size = packetSizes_[endpoint];
    if (!limits_.empty()) {
        auto l = limits_.find(endpoint);
        if (l != limits_.end()) size = std::min(size, l->second);
    }
    return size;
}

std::size_t Instrument::isoInLength(std::uint8_t endpoint) const
{
    fw::Guard lock(mutex_);
    return isoInLengthLocked(endpoint);
}

// Returns the full packet length even when room was smaller and only part was written, so a result
// above room tells the caller that the data was cut.
std::size_t Instrument::isoIn(std::uint8_t endpoint, std::uint64_t busMicroframe, std::uint8_t* to, std::size_t room)
{
    fw::Guard lock(mutex_);
    const BusTime when = busTime(busMicroframe, description_.speed);
    const std::size_t size = isoInLengthLocked(endpoint);
    // High speed numbers packets by microframe, cut to 32 bits, and full speed by frame:
    // microframe 48005 carries 48005 or 6000.
    const std::uint32_t number =
        description_.speed == Speed::High ? static_cast<std::uint32_t>(busMicroframe) : when.frame;
    const std::size_t written = std::min(size, room);
    fillLe32(to, written, number);
    if (description_.keepRecords) {
        // The record holds the whole packet, however little room the caller had.
        IsoPacketRecord record{when, static_cast<std::uint32_t>(size), std::vector<std::uint8_t>(size)};
        fillLe32(record.bytes.data(), size, number);
        isoPackets_[endpoint].emplace(busMicroframe, std::move(record));
    }
    return size;
}

std::vector<std::uint8_t> Instrument::isoIn(std::uint8_t endpoint, std::uint64_t busMicroframe)
{
    std::vector<std::uint8_t> packet(isoInLength(endpoint));
    // Length and data come from two separate locked calls, and a limit may change in between. The
    // resize follows what the second call reports.
    packet.resize(isoIn(endpoint, busMicroframe, packet.data(), packet.size()));
    return packet;
}

void Instrument::isoOut(std::uint8_t endpoint, std::uint64_t busMicroframe, const std::uint8_t* data,
                        std::size_t length)
{
    fw::Guard lock(mutex_);
    // The recorder's only effect is its records, so with keepRecords off the data is simply
    // dropped.
    if (roles_[endpoint] != Role::IsoRecorder || !description_.keepRecords) return;
    IsoPacketRecord record{busTime(busMicroframe, description_.speed), static_cast<std::uint32_t>(length),
                           std::vector<std::uint8_t>(data, data + length)};
    isoPackets_[endpoint].emplace(busMicroframe, std::move(record));
}

void Instrument::clearHalt(std::uint8_t endpoint)
{
    fw::Guard lock(mutex_);
    halted_[endpoint] = false;
}

// Clears halts and the remote-wake setting only. Loopback data, device memory, the configuration
// value and other armed faults survive a reset.
void Instrument::busReset()
{
    fw::Guard lock(mutex_);
    halted_.clear();
    remoteWakeEnabled_ = false;
}

// ---- fault switches

void Instrument::stall(std::uint8_t endpoint)
{
    {
        fw::Guard lock(mutex_);
        halted_[endpoint] = true;
    }
    // Wakes waiting transfers, so that they try again and see the stall instead of waiting for
    // data.
    notify();
}

bool Instrument::halted(std::uint8_t endpoint) const
{
    fw::Guard lock(mutex_);
    // Uses find() because operator[] would add an entry, which a const method cannot do.
    auto h = halted_.find(endpoint);
    return h != halted_.end() && h->second;
}

// nth counts from 1, the next matching transfer, and 0 is treated as 1. Without an endpoint,
// transfers on every endpoint count. Each call adds a fault beside those already armed.
void Instrument::failTransfer(unsigned nth, Status usbdStatus, std::optional<std::uint8_t> endpoint, bool halts)
{
    fw::Guard lock(mutex_);
    transferFaults_.push_back(TransferFault{std::max(1u, nth), usbdStatus, endpoint, halts});
}

void Instrument::failIsochUrbOnly(unsigned nth, std::uint8_t endpoint, Status usbdStatus)
{
    fw::Guard lock(mutex_);
    // The final true comes back through requestSucceeds in takeTransferFault(), which lets the
    // stack fail the URB while the request around it succeeds.
    transferFaults_.push_back(TransferFault{std::max(1u, nth), usbdStatus, endpoint, false, true});
}

// Holds for IN and isochronous IN data until clearFaults(); out() does not consult it. A second
// call for the same endpoint replaces the first.
void Instrument::limitTransfers(std::uint8_t endpoint, std::size_t maxBytes)
{
    fw::Guard lock(mutex_);
    limits_[endpoint] = maxBytes;
}

void Instrument::unplug()
{
    {
        fw::Guard lock(mutex_);
        // The transfer methods do not test this flag; the stack has to ask connected(). No method
        // sets it back to true.
        connected_ = false;
    }
    notify();
}

bool Instrument::connected() const
{
    fw::Guard lock(mutex_);
    return connected_;
}

// A negative times keeps the fault armed until clearFaults(), and 0 switches it off. A new call
// replaces the earlier setting, as with the three setters that follow.
void Instrument::failPipeResets(Status status, int times)
{
    fw::Guard lock(mutex_);
    pipeResetFault_ = FaultSwitch{times, status};
}

void Instrument::failPortResets(Status status, int times)
{
    fw::Guard lock(mutex_);
    portResetFault_ = FaultSwitch{times, status};
}

void Instrument::failFrameNumberQuery(Status status, int times)
{
    fw::Guard lock(mutex_);
    frameNumberFault_ = FaultSwitch{times, status};
}

void Instrument::failConnectionQuery(Status status, int times)
{
    fw::Guard lock(mutex_);
    connectionFault_ = FaultSwitch{times, status};
}

void Instrument::delayCompletions(std::uint64_t microseconds)
{
    fw::Guard lock(mutex_);
    // Only stored here; the stack reads it through completionDelay() and does the waiting.
    completionDelay_ = microseconds;
}

void Instrument::clearFaults()
{
    {
        fw::Guard lock(mutex_);
        transferFaults_.clear();
        limits_.clear();
        // Lifts every halt, including those the host set through SET_FEATURE. An unplugged
        // instrument stays unplugged.
        halted_.clear();
        pipeResetFault_ = portResetFault_ = frameNumberFault_ = connectionFault_ = FaultSwitch{};
        completionDelay_ = 0;
    }
    notify();
}

// ---- consulted by the stack

std::optional<Status> Instrument::takeTransferFault(std::uint8_t endpoint, bool* requestSucceeds)
{
    fw::Guard lock(mutex_);
    std::optional<Status> hit;
    // Written before the search, so the caller gets a defined value even when no fault strikes.
    if (requestSucceeds != nullptr) *requestSucceeds = false;
    for (auto f = transferFaults_.begin(); f != transferFaults_.end();) {
        if (f->endpoint && *f->endpoint != endpoint) {
            ++f;
            continue;
        }
        // Each matching fault counts this transfer, even after another has struck. With faults
        // armed for transfers 1 and 2, the first transfer triggers one and brings the other down
        // to 1, ready for the second. If several run out together, the one armed first supplies
        // the status and all of them are removed.
        if (--f->countdown == 0) {
            if (!hit) {
                hit = f->status;
                if (requestSucceeds != nullptr) *requestSucceeds = f->requestSucceeds;
            }
            // Endpoint 0 is never left halted, so control requests keep working after a fault.
            if (f->halts && endpoint != 0) halted_[endpoint] = true;
            f = transferFaults_.erase(f);
        } else {
            ++f;
        }
    }
    return hit;
}

std::optional<Status> Instrument::takePipeResetFault()
{
    fw::Guard lock(mutex_);
    return pipeResetFault_.take();
}

std::optional<Status> Instrument::takePortResetFault()
{
    fw::Guard lock(mutex_);
    return portResetFault_.take();
}

std::optional<Status> Instrument::takeFrameNumberFault()
{
    fw::Guard lock(mutex_);
    return frameNumberFault_.take();
}

std::optional<Status> Instrument::takeConnectionFault()
{
    fw::Guard lock(mutex_);
    return connectionFault_.take();
}

std::uint64_t Instrument::completionDelay() const
{
    fw::Guard lock(mutex_);
    return completionDelay_;
}

void Instrument::recordTransfer(const TransferRecord& record)
{
    fw::Guard lock(mutex_);
    if (description_.keepRecords) transfers_.push_back(record);
}

void Instrument::recordIsoUrb(IsoUrbRecord record)
{
    fw::Guard lock(mutex_);
    if (description_.keepRecords) isoUrbs_.push_back(std::move(record));
}

void Instrument::recordPipeReset(std::uint8_t endpoint)
{
    fw::Guard lock(mutex_);
    // Reset counts are kept even when keepRecords is off; they do not grow in size as the record
    // lists do.
    ++pipeResets_[endpoint];
}

void Instrument::recordPortReset()
{
    fw::Guard lock(mutex_);
    ++portResets_;
}

// ---- records

std::vector<SetupRecord> Instrument::setups() const
{
    // Returns a copy made under the mutex, as the other readers do, so a test can examine it while
    // transfers continue.
    fw::Guard lock(mutex_);
    return setups_;
}

std::vector<TransferRecord> Instrument::transfers(std::uint8_t endpoint) const
{
    fw::Guard lock(mutex_);
    return ofEndpoint(transfers_, endpoint);
}

std::vector<IsoPacketRecord> Instrument::isoPackets(std::uint8_t endpoint) const
{
    fw::Guard lock(mutex_);
    std::vector<IsoPacketRecord> out;
    auto e = isoPackets_.find(endpoint);
    if (e == isoPackets_.end()) return out;
    for (const auto& p : e->second) out.push_back(p.second);
    return out;
}

std::vector<IsoUrbRecord> Instrument::isoUrbs(std::uint8_t endpoint) const
{
    fw::Guard lock(mutex_);
    return ofEndpoint(isoUrbs_, endpoint);
}

std::vector<std::uint8_t> Instrument::loopbackContents() const
{
    fw::Guard lock(mutex_);
    return std::vector<std::uint8_t>(loopback_.begin(), loopback_.end());
}

std::vector<std::uint8_t> Instrument::memory() const
{
    fw::Guard lock(mutex_);
    return memory_;
}

void Instrument::setMemory(std::size_t offset, const std::vector<std::uint8_t>& bytes)
{
    fw::Guard lock(mutex_);
    // Bytes that would land past the end are ignored, so the memory keeps the size the description
    // gave it.
    for (std::size_t i = 0; i < bytes.size() && offset + i < memory_.size(); ++i) memory_[offset + i] = bytes[i];
}

unsigned Instrument::pipeResets(std::uint8_t endpoint) const
{
    fw::Guard lock(mutex_);
    auto r = pipeResets_.find(endpoint);
    return r == pipeResets_.end() ? 0 : r->second;
}

unsigned Instrument::portResets() const
{
    fw::Guard lock(mutex_);
    return portResets_;
}

std::uint64_t Instrument::droppedReports() const
{
    fw::Guard lock(mutex_);
    // Losses are counted only when a report is read, so an endpoint that nobody polls adds nothing
    // until its next read.
    return droppedReports_;
}

// Empties the record lists and reset counts. The dropped-report count, device memory and loopback
// contents are kept.
void Instrument::clearRecords()
{
    fw::Guard lock(mutex_);
    setups_.clear();
    transfers_.clear();
    isoUrbs_.clear();
    isoPackets_.clear();
    pipeResets_.clear();
    portResets_ = 0;
}

}  // namespace instrument
