/*
 * Carries out the URBs that requests bring, moving data between their buffers and the attached
 * instrument at times set by the scheduler. submit checks the URB and hands it to a handler by
 * function code; bulk and interrupt transfers then queue per endpoint and move piece by piece in
 * serviceEndpoint, while an isochronous transfer is settled in one go by finishIsoch once its last
 * slot is over. A tracked transfer goes from Pending to Moving to Finished under mutex_, and
 * whoever sets Moving owns it until it is put back or retired. Data moves and deliveries happen
 * outside the lock. retire must succeed before a tracked transfer is delivered, which keeps
 * timers, cancels and unplugs from completing it twice.
 */
#include "usb/engine.h"

#include <usbdlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "framework/memory.h"
#include "usb/bus.h"
#include "usb/observe.h"
#include "usb/status.h"

namespace usb {
namespace {

// These names tell the checks which call to blame when a buffer or URB turns out too small.
constexpr const char* kSubmit = "IOCTL_INTERNAL_USB_SUBMIT_URB";
constexpr const char* kBulkCall = "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER";
constexpr const char* kIsochCall = "URB_FUNCTION_ISOCH_TRANSFER";

// Upper limits on NumberOfPackets in one isochronous URB; startIsoch also wants a high-speed count
// to fill whole frames.
constexpr ULONG kMaxPacketsFullSpeed = 255;
constexpr ULONG kMaxPacketsHighSpeed = 1024;

// Largest power of two not above v, so 10 gives 8; 0 gives 1, which keeps the result usable as a
// divisor.
std::uint64_t pow2Floor(std::uint64_t v)
{
    std::uint64_t p = 1;
    while (p * 2 <= v) p *= 2;
    return p;
}

// Microframes between two services of a high-speed interrupt or isochronous endpoint: 2^(bInterval-1).
std::uint64_t highSpeedPeriod(const Endpoint& e)
{
    // The clamp keeps the shift between 0 and 15: an interval of 0 would otherwise wrap to a huge
    // shift count. An interval of 4 gives 8 microframes, one full frame.
    const unsigned interval = std::clamp<unsigned>(e.interval, 1, 16);
    return std::uint64_t{1} << (interval - 1);
}

}  // namespace

// ---------------------------------------------------------------- engine: entry

void Engine::submit(const std::shared_ptr<fw::Request>& request)
{
    fw::Request& r = *request;
    const fw::Request::Formatted format = r.formatted();
    if (format.kind != fw::Request::Format::Kind::Urb) {
        // Only URBs reach the USB stack through these targets.
        deliverBare(request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    // Without a memory object there is no URB to write a status into, so the request completes
    // with a null urb, which deliver allows for.
    auto memory = bus_.kernel().objects().get<fw::Memory>(format.memory, kSubmit);
    if (!memory) {
        completeAtOnce(request, nullptr, USBD_STATUS_INVALID_PARAMETER);
        return;
    }
    const std::size_t offset = format.offset;
    // The offset is compared first because the subtraction is unsigned: with 10 bytes of memory
    // and offset 12, 10 - 12 would wrap to a huge number and pass the second test.
    if (offset > memory->size() || memory->size() - offset < sizeof(struct _URB_HEADER)) {
        bus_.kernel().report(checks::rule::BufferOverrun, memory->describe(), kSubmit,
                             "the URB memory holds less than a URB header at offset " + std::to_string(offset));
        completeAtOnce(request, nullptr, USBD_STATUS_INVALID_PARAMETER);
        return;
    }
    auto urb = reinterpret_cast<PURB>(static_cast<unsigned char*>(memory->buffer()) + offset);
    // Length is the caller's claim. The handlers compare just this field with the size of their
    // structure, so it has to be tied to the real memory here, before any of them reads past the
    // header.
    if (urb->UrbHeader.Length > memory->size() - offset) {
        bus_.kernel().report(checks::rule::BufferOverrun, memory->describe(), kSubmit,
                             "URB header length " + std::to_string(urb->UrbHeader.Length) + " exceeds the " +
                                 std::to_string(memory->size() - offset) + " bytes of its memory");
        completeAtOnce(request, urb, USBD_STATUS_INVALID_PARAMETER);
        return;
    }
    // Observed ahead of the connection and suspend checks, so a URB that fails on those still
    // shows up as submitted before it shows up as completed.
    observeUrb(bus_, fw::UrbEvent::Kind::Submitted, r, urb);
    if (!bus_.instrument().connected()) {
        completeAtOnce(request, urb, USBD_STATUS_DEVICE_GONE);
        return;
    }
    // The frame number is let through because it comes from the bus's own counter and needs no
    // traffic to the device.
    if (bus_.suspended() && urb->UrbHeader.Function != URB_FUNCTION_GET_CURRENT_FRAME_NUMBER) {
        // The port is suspended: nothing reaches the device until it is back in D0.
        completeAtOnce(request, urb, USBD_STATUS_DEV_NOT_RESPONDING);
        return;
    }
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: startBulk(request, urb); return;
    case URB_FUNCTION_ISOCH_TRANSFER: startIsoch(request, urb); return;
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: frameNumberUrb(request, urb); return;
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: resetPipeUrb(request, urb); return;
    default: break;
    }
    const USHORT f = urb->UrbHeader.Function;
    // Goes by numeric order of the function codes. The extended control transfer lies above the
    // limit and is named separately; the reset and clear-stall codes also above it were handled in
    // the switch.
    const bool known = f <= URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR || f == URB_FUNCTION_CONTROL_TRANSFER_EX;
    // Known functions this stack does not carry out here answer "not supported", unknown ones
    // are invalid.
    completeAtOnce(request, urb, known ? USBD_STATUS_NOT_SUPPORTED : USBD_STATUS_INVALID_URB_FUNCTION);
}

// The transfer holds a share of the request, which keeps the request alive until the completion
// has run. It is not yet in transfers_: until track is called, cancel and failAll cannot find it,
// and it may simply be dropped.
Engine::TransferPtr Engine::newTransfer(const std::shared_ptr<fw::Request>& request, PURB urb)
{
    auto t = std::allocate_shared<Transfer>(fw::Recycling<Transfer>());
    t->request = request;
    t->urb = urb;
    return t;
}

// Call with mutex_ held. Taking the id and appending must be one step, or two threads could append
// out of order and break the binary searches in findTransfer and retire.
void Engine::track(const TransferPtr& t)
{
    t->id = nextId_++;
    transfers_.push_back(t);  // ids only grow: the deque stays in their order
}

// Call with mutex_ held. Null means that the transfer has been retired or was never tracked.
Engine::TransferPtr Engine::findTransfer(std::uint64_t id) const
{
    auto at = std::lower_bound(transfers_.begin(), transfers_.end(), id,
                               [](const TransferPtr& x, std::uint64_t wanted) { return x->id < wanted; });
    return at != transfers_.end() && (*at)->id == id ? *at : nullptr;
}

// Call with mutex_ held. Matches by the request's address, for which there is no index, hence the
// linear walk.
Engine::TransferPtr Engine::transferOf(const fw::Request& request) const
{
    for (const TransferPtr& t : transfers_) {
        if (t->request.get() == &request) return t;
    }
    return nullptr;
}

// For URBs that end without being queued. The transfer made here is never tracked, so it needs no
// retire, and its endpoint stays at the default, which tells deliver to leave the bulk fields of
// the URB alone.
void Engine::completeAtOnce(const std::shared_ptr<fw::Request>& request, PURB urb, USBD_STATUS status)
{
    deliver(newTransfer(request, urb), status);
}

// When the result is empty the request has already been completed with an invalid-handle status;
// the caller must return without completing it again.
std::optional<Endpoint> Engine::endpointFor(USBD_PIPE_HANDLE handle, PURB urb, const std::shared_ptr<fw::Request>& r)
{
    auto e = bus_.endpointOf(handle);
    if (!e) completeAtOnce(r, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    return e;
}

// Set t.length before calling. A zero-length transfer needs no buffer at all; otherwise one of
// buffer and MDL must be given. On false nothing has been completed yet, that is left to the
// caller.
bool Engine::bindBuffer(Transfer& t, PVOID buffer, PMDL mdl, const char* call)
{
    t.mdl = mdl;
    t.buffer = static_cast<unsigned char*>(buffer);
    if (t.length == 0) return true;
    if (mdl == nullptr && buffer == nullptr) return false;
    // The MDL must describe the whole transfer buffer (mdlBytes reports it when it does not).
    return mdl == nullptr || fw::mdlBytes(mdl, 0, t.length, call) != nullptr;
}

// The MDL wins when both it and a plain buffer are present. The length is checked on the MDL path
// alone; for a plain buffer the caller must stay within t.length.
unsigned char* Engine::bytes(Transfer& t, ULONG offset, ULONG length, const char* call)
{
    if (t.mdl != nullptr) return fw::mdlBytes(t.mdl, offset, length, call);
    return t.buffer ? t.buffer + offset : nullptr;
}

void Engine::frameNumberUrb(const std::shared_ptr<fw::Request>& request, PURB urb)
{
    if (urb->UrbHeader.Length < sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER)) {
        completeAtOnce(request, urb, USBD_STATUS_INVALID_PARAMETER);
        return;
    }
    // Just the presence of a fault matters here: whatever it holds, the caller sees a busy error
    // and FrameNumber is left unwritten.
    if (auto f = bus_.instrument().takeFrameNumberFault()) {
        (void)f;
        completeAtOnce(request, urb, USBD_STATUS_ERROR_BUSY);
        return;
    }
    urb->UrbGetCurrentFrameNumber.FrameNumber = bus_.frameNumber();
    completeAtOnce(request, urb, USBD_STATUS_SUCCESS);
}

void Engine::resetPipeUrb(const std::shared_ptr<fw::Request>& request, PURB urb)
{
    if (urb->UrbHeader.Length < sizeof(struct _URB_PIPE_REQUEST)) {
        completeAtOnce(request, urb, USBD_STATUS_INVALID_PARAMETER);
        return;
    }
    auto e = endpointFor(urb->UrbPipeRequest.PipeHandle, urb, request);
    if (!e) return;
    // The reason for a failed reset is not passed on; each failure becomes the same busy status in
    // the URB.
    const NTSTATUS s = bus_.resetPipe(*e);
    completeAtOnce(request, urb, NT_SUCCESS(s) ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_BUSY);
}

// ---------------------------------------------------------------- bulk and interrupt

void Engine::startBulk(const std::shared_ptr<fw::Request>& request, PURB urb)
{
    auto& b = urb->UrbBulkOrInterruptTransfer;
    // This structure has a fixed size, so the length must match exactly; an isochronous URB grows
    // with its packets and is tested against a minimum instead.
    if (urb->UrbHeader.Length != sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) {
        completeAtOnce(request, urb, USBD_STATUS_INVALID_PARAMETER);
        return;
    }
    auto e = endpointFor(b.PipeHandle, urb, request);
    if (!e) return;
    const bool in = (b.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // The direction flag has to agree with bit 7 of the endpoint address. An IN flag on an OUT
    // pipe is refused here, before anything is queued.
    if ((e->type != UsbdPipeTypeBulk && e->type != UsbdPipeTypeInterrupt) || in != e->in() ||
        (b.TransferFlags & ~VALID_TRANSFER_FLAGS_MASK) != 0) {
        completeAtOnce(request, urb, USBD_STATUS_INVALID_PARAMETER);
        return;
    }
    auto t = newTransfer(request, urb);
    t->endpoint = *e;
    t->in = in;
    t->shortOk = (b.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
    t->length = b.TransferBufferLength;
    if (!bindBuffer(*t, b.TransferBuffer, b.TransferBufferMDL, kBulkCall)) {
        deliver(t, USBD_STATUS_INVALID_PARAMETER);
        return;
    }
    // Asked for after the checks, so a rejected URB never gets this far. The fault belongs to this
    // transfer from now on, but takes effect when serviceEndpoint reaches it at the head of the
    // queue.
    t->fault = bus_.instrument().takeTransferFault(e->address);

    bool head = false;
    {
        fw::Guard lock(mutex_);
        track(t);
        auto& q = queues_[e->address];
        q.push_back(t->id);
        // Only a transfer that finds the queue empty starts a service. Those behind it are started
        // by retire when the head leaves, which keeps the endpoint's transfers in order.
        head = q.size() == 1;
    }
    if (head) scheduleService(e->address, nextServiceSlot(*e, bus_.nowMicroframe() + 1));
}

// Rounds a microframe up to the endpoint's next service time. Bulk gets 1 microframe at high speed
// and 8 at full speed. A full-speed interrupt interval of 10 is cut to 8 frames, 64 microframes,
// so microframe 65 becomes (65 + 63) / 64 * 64 = 128, while 64 stays 64.
std::uint64_t Engine::nextServiceSlot(const Endpoint& e, std::uint64_t microframe) const
{
    std::uint64_t period = 1;
    if (e.type == UsbdPipeTypeInterrupt) {
        period = bus_.highSpeed() ? highSpeedPeriod(e)
                                  : 8 * std::min<std::uint64_t>(32, pow2Floor(std::max<unsigned>(1, e.interval)));
    } else if (!bus_.highSpeed()) {
        period = 8;  // full speed: frames
    }
    return (microframe + period - 1) / period * period;
}

void Engine::scheduleService(std::uint8_t address, std::uint64_t microframe)
{
    auto& scheduler = bus_.kernel().scheduler();
    // The slot's start may already have passed by the time it is scheduled; the maximum keeps the
    // timer from lying in the past.
    const std::uint64_t when = std::max(scheduler.now(), bus_.clock().startOf(microframe));
    // Weak, so a pending timer does not keep the attachment alive; if it is gone when the timer
    // fires, nothing happens.
    std::weak_ptr<Attachment> weak = bus_.shared_from_this();
    scheduler.at(when, [weak, address] {
        if (auto b = weak.lock()) b->engine().serviceEndpoint(address);
    });
}

// Serves the head of one endpoint's queue: claims it under the lock, makes one attempt without the
// lock, then either retires and delivers it or puts it back and plans the next attempt. Extra
// calls do no harm, since an empty queue or a head that is not Pending ends them early.
void Engine::serviceEndpoint(std::uint8_t address)
{
    TransferPtr t;
    {
        fw::Guard lock(mutex_);
        auto q = queues_.find(address);
        if (q == queues_.end() || q->second.empty()) return;
        TransferPtr found = findTransfer(q->second.front());
        if (!found) return;
        if (found->state == Transfer::State::Moving) {
            // The thread moving it may just have been NAKed; it must look again, or this
            // wake-up would be lost.
            found->serviceAgain = true;
            return;
        }
        if (found->state != Transfer::State::Pending) return;
        t = found;
        t->serviceAgain = false;
        t->state = Transfer::State::Moving;
    }
    const ULONG before = t->moved;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    Outcome outcome = Outcome::Done;
    // An unplug outranks a fault, and either ends the transfer without asking the device for data.
    // What earlier attempts moved still counts.
    if (!bus_.instrument().connected()) {
        status = USBD_STATUS_DEVICE_GONE;
    } else if (t->fault) {
        status = *t->fault;
    } else {
        outcome = attemptBulk(*t, status);
    }
    // Read while this thread still owns the transfer: once it is Pending again, another
    // service of the endpoint may take it.
    const bool progressed = t->moved != before;
    bool again = false;
    {
        fw::Guard lock(mutex_);
        // claimToStop left this request while the data was moving. It applies only to a transfer
        // that would otherwise go on waiting; one that finished in this attempt keeps its own
        // result.
        if (outcome == Outcome::Waiting && t->stopWith) {
            outcome = Outcome::Done;
            status = *t->stopWith;
        }
        // Going back to Pending and reading serviceAgain share one lock section. A concurrent
        // wake-up therefore either sets the flag in time to be seen here or finds the transfer
        // Pending and serves it itself.
        if (outcome == Outcome::Waiting) {
            t->state = Transfer::State::Pending;
            again = t->serviceAgain;
            t->serviceAgain = false;
        }
    }
    if (outcome == Outcome::Done) {
        // False from retire means the transfer was already finished, and delivering again would
        // complete the request twice.
        if (retire(t)) deliver(t, status);
        // A halted endpoint halts its whole queue: what waits behind the stalled transfer fails too.
        if (status == USBD_STATUS_STALL_PID) failQueue(address, USBD_STATUS_STALL_PID);
        return;
    }
    // For IN the device is asked when it will next have data. Failing that, the next microframe is
    // tried if bytes moved or a wake-up came in meanwhile. With neither, no timer is set, and the
    // transfer waits until something such as kick serves the endpoint. Other threads may own the
    // transfer by now, but its direction and endpoint do not change once it is queued.
    std::optional<std::uint64_t> when;
    const std::uint64_t now = bus_.nowMicroframe();
    if (t->in) when = bus_.instrument().nextInMicroframe(address, now + 1);
    if (!when && (progressed || again)) when = now + 1;
    if (when) scheduleService(address, nextServiceSlot(t->endpoint, std::max(*when, now + 1)));
}

// One exchange with the device, made by the thread that set the state to Moving. Waiting means try
// again later, after a NAK, a suspension or partial progress; status is meaningful only with Done.
Engine::Outcome Engine::attemptBulk(Transfer& t, USBD_STATUS& status)
{
    instrument::Instrument& device = bus_.instrument();
    const std::uint64_t now = bus_.nowMicroframe();
    const ULONG remaining = t.length - t.moved;
    if (bus_.suspended()) return Outcome::Waiting;  // no tokens to a suspended device
    if (t.in) {
        instrument::InPacket packet = device.in(t.endpoint.address, remaining, now);
        if (packet.handshake == instrument::Handshake::Stall) {
            status = USBD_STATUS_STALL_PID;
            return Outcome::Done;
        }
        if (packet.handshake == instrument::Handshake::Nak) return Outcome::Waiting;
        const std::size_t n = packet.data.size();
        // More data than there is room for is an error and none of it is copied, so t.moved still
        // counts just the earlier packets.
        if (n > remaining) {
            status = USBD_STATUS_BABBLE_DETECTED;
            return Outcome::Done;
        }
        if (n > 0) {
            unsigned char* to = bytes(t, t.moved, static_cast<ULONG>(n), kBulkCall);
            if (to == nullptr) {
                status = USBD_STATUS_INVALID_PARAMETER;
                return Outcome::Done;
            }
            std::memcpy(to, packet.data.data(), n);
        }
        t.moved += static_cast<ULONG>(n);
        const std::size_t mps = t.endpoint.packetCapacity();
        // Data that is not a whole number of packets ends the transfer. With a capacity of 512,
        // 1024 bytes may be followed by more, but 700 leaves 188 over and is short. The test for 0
        // also guards the remainder against division by zero.
        const bool shortPacket = n == 0 || mps == 0 || n % mps != 0;
        // Tested before the short-packet rule: a 700-byte request filled by 700 bytes succeeds
        // even without the short-transfer flag.
        if (t.moved == t.length) {
            status = USBD_STATUS_SUCCESS;
            return Outcome::Done;
        }
        if (shortPacket || packet.ends) {
            status = t.shortOk ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_SHORT_TRANSFER;
            return Outcome::Done;
        }
        return Outcome::Waiting;
    }
    const unsigned char* from = nullptr;
    // A zero-length OUT skips the buffer lookup but still goes to the device, with a null pointer
    // and length 0; once acknowledged, it is complete at once.
    if (remaining > 0) {
        from = bytes(t, t.moved, remaining, kBulkCall);
        if (from == nullptr) {
            status = USBD_STATUS_INVALID_PARAMETER;
            return Outcome::Done;
        }
    }
    instrument::OutAck ack = device.out(t.endpoint.address, from, remaining, now);
    if (ack.handshake == instrument::Handshake::Stall) {
        status = USBD_STATUS_STALL_PID;
        return Outcome::Done;
    }
    if (ack.handshake == instrument::Handshake::Nak) return Outcome::Waiting;
    // The device may take just a part. If it accepts 512 of 1000 bytes, the next service offers
    // the remaining 488, starting at offset 512.
    t.moved += static_cast<ULONG>(ack.accepted);
    if (t.moved == t.length) {
        status = USBD_STATUS_SUCCESS;
        return Outcome::Done;
    }
    return Outcome::Waiting;
}

// ---------------------------------------------------------------- isochronous

void Engine::startIsoch(const std::shared_ptr<fw::Request>& request, PURB urb)
{
    auto& u = urb->UrbIsochronousTransfer;
    // Ensures the fixed part is there before any field is read; recordIsochUrb also relies on it
    // for an unsigned subtraction.
    if (urb->UrbHeader.Length < sizeof(struct _URB_ISOCH_TRANSFER)) {
        completeAtOnce(request, urb, USBD_STATUS_INVALID_PARAMETER);
        return;
    }
    auto e = endpointFor(u.PipeHandle, urb, request);
    if (!e) return;
    // Recorded before the parameters are judged, so URBs refused below are in the record too.
    recordIsochUrb(*e, urb);
    const bool high = bus_.highSpeed();
    const ULONG n = u.NumberOfPackets;
    const bool in = (u.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // Packets are counted per 1 ms frame. At high speed an interval of 1 gives period 1 and 8
    // packets per frame, an interval of 3 gives period 4 and 2 packets. An interval of 5 gives
    // period 16, where 8 / 16 is 0 and is raised to 1, so the remainder below never divides by
    // zero.
    const std::uint64_t period = high ? highSpeedPeriod(*e) : 8;
    const ULONG perFrame = high ? static_cast<ULONG>(std::max<std::uint64_t>(1, 8 / period)) : 1;
    const bool countOk = n > 0 && n <= (high ? kMaxPacketsHighSpeed : kMaxPacketsFullSpeed) && n % perFrame == 0;
    // countOk stands ahead of GET_ISO_URB_SIZE so that n is already bounded when the URB size is
    // computed from it; a huge count cannot overflow that product.
    if (e->type != UsbdPipeTypeIsochronous || in != e->in() || !countOk ||
        urb->UrbHeader.Length < GET_ISO_URB_SIZE(n) || u.TransferBufferLength == 0 ||
        (u.TransferFlags & ~VALID_TRANSFER_FLAGS_MASK) != 0) {
        completeAtOnce(request, urb, USBD_STATUS_INVALID_PARAMETER);
        return;
    }

    auto t = newTransfer(request, urb);
    t->endpoint = *e;
    t->isoch = true;
    t->in = in;
    t->length = u.TransferBufferLength;
    if (!bindBuffer(*t, u.TransferBuffer, u.TransferBufferMDL, kIsochCall)) {
        completeAtOnce(request, urb, USBD_STATUS_INVALID_PARAMETER);
        return;
    }
    // Packet buffers come from the offsets: each runs to the next one, the last to the end.
    t->packets.resize(n);
    Packet* const packets = t->packets.begin();
    const ULONG length = t->length;
    for (ULONG j = 0; j < n; ++j) {
        const ULONG offset = u.IsoPacket[j].Offset;
        const ULONG end = j + 1 < n ? u.IsoPacket[j + 1].Offset : length;
        // Offsets must rise strictly and stay inside the buffer, so no packet is empty. With
        // length 3000, offsets 0, 1024 and 2048 give sizes 1024, 1024 and 952. Just OUT packets
        // are held to the endpoint's capacity; an IN slot may be roomier. The transfer is not
        // tracked yet, so returning here drops it.
        if (offset >= length || end <= offset || end > length || (!in && end - offset > e->packetCapacity())) {
            completeAtOnce(request, urb, USBD_STATUS_INVALID_PARAMETER);
            return;
        }
        packets[j].offset = offset;
        packets[j].size = end - offset;
    }

    const std::uint64_t nowMicro = bus_.nowMicroframe();
    const std::uint64_t nowFrame = nowMicro / 8;
    std::int64_t start = 0;
    {
        fw::Guard lock(mutex_);
        // An ASAP transfer follows what is already planned on the endpoint: at frame 100 with
        // frames planned up to 107, it starts at 108; with nothing planned, at 101.
        if (u.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
            auto next = nextAsapFrame_.find(e->address);
            start = static_cast<std::int64_t>(nowFrame) + 1;
            if (next != nextAsapFrame_.end()) start = std::max(start, next->second);
        } else {
            start = BusClock::unwrapFrame(u.StartFrame, nowFrame);
        }
    }
    // Signed, because an explicit start may lie in the past. A start a little behind is accepted
    // and its missed packets are marked late below; one a full range away in either direction
    // fails as a whole.
    const std::int64_t distance = start - static_cast<std::int64_t>(nowFrame);
    if (distance >= USBD_ISO_START_FRAME_RANGE || distance <= -static_cast<std::int64_t>(USBD_ISO_START_FRAME_RANGE)) {
        for (ULONG j = 0; j < n; ++j) {
            u.IsoPacket[j].Status = USBD_STATUS_NOT_ACCESSED;
            if (in) u.IsoPacket[j].Length = 0;
        }
        u.ErrorCount = n;
        completeAtOnce(request, urb, USBD_STATUS_BAD_START_FRAME);
        return;
    }
    // Written back so the caller learns which frame an ASAP transfer was given.
    u.StartFrame = static_cast<ULONG>(start);
    // Slots are counted in microframes at either speed. Frame 101 starts at slot 808, and with
    // period 2 the packets get 808, 810, 812 and so on. A negative start is raised to 0 before the
    // cast to unsigned.
    const auto firstSlot = static_cast<std::uint64_t>(std::max<std::int64_t>(0, start)) * 8;
    for (ULONG j = 0; j < n; ++j) {
        Packet& p = packets[j];
        p.slot = firstSlot + j * period;
        // The frame has begun or passed: the host controller can no longer schedule it.
        if (p.slot <= nowMicro) p.state = Packet::State::Late;
    }
    t->fault = bus_.instrument().takeTransferFault(e->address, &t->faultSpareRequest);
    {
        fw::Guard lock(mutex_);
        track(t);
        // First frame after the last packet: a last slot of 822 lies in frame 102, so 103 is free.
        // Explicit starts move this mark too, and the maximum stops one with an early frame from
        // pulling it back.
        const std::int64_t endFrame = static_cast<std::int64_t>(t->packets.back().slot / 8) + 1;
        auto& next = nextAsapFrame_[e->address];
        next = std::max(next, endFrame);
    }
    completeIsochAt(t);
}

// Call after checking that the header length covers the fixed structure; otherwise the subtraction
// of the fixed part could wrap.
void Engine::recordIsochUrb(const Endpoint& e, PURB urb)
{
    if (!bus_.instrument().keepsRecords()) return;
    const auto& u = urb->UrbIsochronousTransfer;
    instrument::IsoUrbRecord r;
    r.endpoint = e.address;
    r.headerLength = u.Hdr.Length;
    r.transferFlags = u.TransferFlags;
    r.startFrame = u.StartFrame;
    r.numberOfPackets = u.NumberOfPackets;
    r.transferBufferLength = u.TransferBufferLength;
    const std::size_t fixed = offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket);
    const std::size_t room = (u.Hdr.Length - fixed) / sizeof(USBD_ISO_PACKET_DESCRIPTOR);
    // NumberOfPackets has not been validated yet, so reading is limited to the descriptors that
    // fit in the URB's stated length.
    const std::size_t described = std::min<std::size_t>(room, u.NumberOfPackets);
    r.packetOffsets.reserve(described);
    r.packetLengths.reserve(described);
    for (std::size_t j = 0; j < described; ++j) {
        r.packetOffsets.push_back(u.IsoPacket[j].Offset);
        r.packetLengths.push_back(u.IsoPacket[j].Length);
    }
    bus_.instrument().recordIsoUrb(std::move(r));
}

// At full speed a slot stands for a whole frame, so it ends 8 microframes after it starts, not 1.
std::uint64_t Engine::slotEndUs(std::uint64_t slot) const
{
    const std::uint64_t length = bus_.highSpeed() ? BusClock::kMicroframeUs : 8 * BusClock::kMicroframeUs;
    return bus_.clock().startOf(slot) + length;
}

// Sets a single timer for the end of the last slot; no packet moves before that unless the
// transfer is stopped first.
void Engine::completeIsochAt(const TransferPtr& t)
{
    auto& scheduler = bus_.kernel().scheduler();
    const std::uint64_t end = slotEndUs(t->packets.back().slot);
    std::weak_ptr<Attachment> weak = bus_.shared_from_this();
    std::weak_ptr<Transfer> wt = t;
    scheduler.at(std::max(end, scheduler.now()), [weak, wt] {
        auto b = weak.lock();
        auto transfer = wt.lock();
        if (!b || !transfer) return;
        {
            fw::Guard lock(b->engine().mutex_);
            // A cancel, abort or unplug may have claimed the transfer before the timer fired; its
            // new owner then finishes it.
            if (transfer->state != Transfer::State::Pending) return;
            transfer->state = Transfer::State::Moving;
        }
        b->engine().finishIsoch(transfer, std::nullopt);
    });
}

unsigned char* Engine::Moving::buffer(Engine& engine, Transfer& t)
{
    // The flag is kept apart from the pointer so that a failed lookup, which also yields null, is
    // remembered and not repeated for each packet.
    if (!looked) {
        looked = true;
        base = engine.bytes(t, 0, t.length, kIsochCall);
    }
    return base;
}

// Moves one due packet and fills in its descriptor. A missing buffer fails this packet alone;
// finishIsoch goes on with the others. The caller must own the transfer.
inline void Engine::movePacket(Transfer& t, Packet& p, USBD_ISO_PACKET_DESCRIPTOR& d, Moving& moving)
{
    instrument::Instrument& device = bus_.instrument();
    if (t.in) {
        // The device writes straight into the caller's buffer.
        ULONG fits = static_cast<ULONG>(std::min<std::size_t>(moving.deviceLength, p.size));
        unsigned char* to = nullptr;
        // When the device has nothing to send, no buffer is needed and isoIn is called with null
        // and length 0.
        if (fits > 0) {
            unsigned char* base = moving.buffer(*this, t);
            to = base ? base + p.offset : nullptr;
            if (to == nullptr) {
                p.state = Packet::State::Failed;
                d.Status = USBD_STATUS_DATA_BUFFER_ERROR;
                d.Length = 0;
                return;
            }
        }
        const std::size_t sent = device.isoIn(t.endpoint.address, p.slot, to, fits);
        // What was sent may exceed the room given. If the device sends 1500 bytes for a 1024-byte
        // packet, Length becomes 1024 and the status is an overrun: the bytes count as moved, yet
        // the packet counts as an error.
        fits = static_cast<ULONG>(std::min<std::size_t>(sent, fits));
        d.Length = fits;
        d.Status = sent > p.size ? USBD_STATUS_DATA_OVERRUN : USBD_STATUS_SUCCESS;
        t.moved += fits;
    } else {
        const unsigned char* base = moving.buffer(*this, t);
        const unsigned char* from = base ? base + p.offset : nullptr;
        if (from == nullptr) {
            p.state = Packet::State::Failed;
            d.Status = USBD_STATUS_DATA_BUFFER_ERROR;
            return;
        }
        // Isochronous OUT has no handshake, so the packet counts as a success once it has been
        // handed over.
        device.isoOut(t.endpoint.address, p.slot, from, p.size);
        d.Status = USBD_STATUS_SUCCESS;
        t.moved += p.size;
    }
    p.state = Packet::State::Moved;
}

// Settles each packet, then the whole transfer. The state must already be Moving, since the
// packets are touched without the lock. stop is empty when the timer ends the transfer and holds
// the reason when it is cut short.
void Engine::finishIsoch(const TransferPtr& t, std::optional<USBD_STATUS> stop)
{
    auto& u = t->urb->UrbIsochronousTransfer;
    const std::uint64_t nowUs = bus_.kernel().scheduler().now();
    const bool connected = bus_.instrument().connected();
    // The caller's buffer is looked up once, when the first packet moves; the device's
    // packet length is the same for all of them.
    Moving moving;
    moving.deviceLength = t->in ? bus_.instrument().isoInLength(t->endpoint.address) : 0;
    // A bus never suspended has no packet to lose to a suspension.
    const bool mayBeSuspended = bus_.everSuspended();
    const BusClock& clock = bus_.clock();
    const std::uint64_t slotUs = bus_.highSpeed() ? BusClock::kMicroframeUs : 8 * BusClock::kMicroframeUs;
    ULONG errors = 0;
    Packet* const packets = t->packets.begin();
    const std::size_t count = t->packets.size();
    for (std::size_t i = 0; i < count; ++i) {
        Packet& p = packets[i];
        USBD_ISO_PACKET_DESCRIPTOR& d = u.IsoPacket[i];
        if (p.state == Packet::State::Waiting) {
            const std::uint64_t startUs = clock.startOf(p.slot);
            // A packet is due when its whole slot has passed. With 125 us microframes, a
            // high-speed slot starting at 1000 us is due from 1125 us. When a transfer is stopped
            // midway, due packets therefore still move and the later ones take the stop status.
            const bool due = startUs + slotUs <= nowUs;
            if (due && connected && !t->fault && mayBeSuspended && bus_.suspendedAt(startUs)) {
                p.state = Packet::State::Failed;
                d.Status = USBD_STATUS_DEV_NOT_RESPONDING;
                if (t->in) d.Length = 0;
            } else if (due && connected && !t->fault) {
                movePacket(*t, p, d, moving);
            } else {
                p.state = Packet::State::Failed;
                d.Status = t->fault ? *t->fault : (stop ? *stop : USBD_STATUS_DEVICE_GONE);
                if (t->in) d.Length = 0;
            }
        } else if (p.state == Packet::State::Late) {
            d.Status = USBD_STATUS_ISO_NA_LATE_USBPORT;
            if (t->in) d.Length = 0;
        }
        // Late packets are counted as well, since their status is an error code.
        if (!USBD_SUCCESS(d.Status)) ++errors;
    }
    u.ErrorCount = errors;
    u.TransferBufferLength = t->moved;
    // The first reason that applies wins: a stop, then a fault, then an unplug.
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    if (stop) {
        status = *stop;
    } else if (t->fault) {
        status = *t->fault;
    } else if (!connected) {
        status = USBD_STATUS_DEVICE_GONE;
    } else if (errors == count) {
        // Reached only when no packet succeeded. If 3 of 8 fail, the URB reports success with an
        // ErrorCount of 3, and the caller has to look at the packets.
        status = USBD_STATUS_ISOCH_REQUEST_FAILED;
    }
    if (retire(t)) deliver(t, status);
}

// ---------------------------------------------------------------- cancel, unplug, abort

void Engine::cancel(fw::Request& request)
{
    // Claims under the lock and finishes after it, because retire takes mutex_ itself. A request
    // that is not found has already finished or was never tracked, and is left alone.
    std::vector<TransferPtr> claimed;
    {
        fw::Guard lock(mutex_);
        TransferPtr found = transferOf(request);
        if (!found) return;
        claimToStop(found, USBD_STATUS_CANCELED, claimed);
    }
    finishStopped(claimed, USBD_STATUS_CANCELED);
}

// Under the lock: a transfer still waiting is taken over by the caller; one being moved is
// asked to stop when its move is done.
void Engine::claimToStop(const TransferPtr& t, USBD_STATUS status, std::vector<TransferPtr>& claimed)
{
    if (t->state == Transfer::State::Pending) {
        t->state = Transfer::State::Moving;
        claimed.push_back(t);
    } else if (t->state == Transfer::State::Moving) {
        // The owner reads this in serviceEndpoint after its attempt, so the transfer is stopped
        // there and must not be added to claimed.
        t->stopWith = status;
    }
}

// Takes transfers that claimToStop moved to Moving, so the caller is their sole owner. Call
// without mutex_ held.
void Engine::finishStopped(const std::vector<TransferPtr>& claimed, USBD_STATUS status)
{
    for (const TransferPtr& t : claimed) {
        if (t->isoch) {
            finishIsoch(t, status);
        } else {
            t->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = t->moved;
            if (retire(t)) deliver(t, status);
        }
    }
}

// Collects first and finishes later: retire erases from transfers_, which would upset this loop.
void Engine::failAll(USBD_STATUS status)
{
    std::vector<TransferPtr> claimed;
    {
        fw::Guard lock(mutex_);
        for (const TransferPtr& t : transfers_) {
            claimToStop(t, status, claimed);
        }
    }
    finishStopped(claimed, status);
}

// Forgets where the last transfer ended, so the next ASAP transfer starts at the coming frame.
// Without an address this applies to all endpoints.
void Engine::restartAsap(std::optional<std::uint8_t> address)
{
    fw::Guard lock(mutex_);
    if (address) {
        nextAsapFrame_.erase(*address);
    } else {
        nextAsapFrame_.clear();
    }
}

// Stops what is tracked on the endpoint and returns a test that turns true once all of it has been
// delivered, including transfers another thread was still moving. It holds shares of them, so it
// works after they leave transfers_. Transfers submitted later are not covered, and with none
// found it is true at once.
std::function<bool()> Engine::abortEndpoint(std::uint8_t address)
{
    restartAsap(address);
    std::vector<TransferPtr> claimed, all;
    {
        fw::Guard lock(mutex_);
        for (const TransferPtr& t : transfers_) {
            if (t->endpoint.address != address) continue;
            all.push_back(t);
            claimToStop(t, USBD_STATUS_CANCELED, claimed);
        }
    }
    finishStopped(claimed, USBD_STATUS_CANCELED);
    return
        [all] { return std::all_of(all.begin(), all.end(), [](const TransferPtr& t) { return t->delivered.load(); }); };
}

// Called after the stalled head has been retired, so the queue holds just the transfers behind it.
// Ids are resolved and claimed under the lock and finished after it, as retire shortens this same
// queue.
void Engine::failQueue(std::uint8_t address, USBD_STATUS status)
{
    std::vector<TransferPtr> claimed;
    {
        fw::Guard lock(mutex_);
        auto q = queues_.find(address);
        if (q == queues_.end()) return;
        for (std::uint64_t id : q->second) {
            if (TransferPtr found = findTransfer(id)) claimToStop(found, status, claimed);
        }
    }
    finishStopped(claimed, status);
}

// Wakes all endpoints with queued transfers at the next microframe, for instance those whose IN
// transfer was NAKed with no further time known. Calls made while a wake-up is pending merge into
// it.
void Engine::kick()
{
    if (kickPending_.exchange(true)) return;
    auto& scheduler = bus_.kernel().scheduler();
    const std::uint64_t when = std::max(scheduler.now(), bus_.clock().startOf(bus_.nowMicroframe() + 1));
    std::weak_ptr<Attachment> weak = bus_.shared_from_this();
    scheduler.at(when, [weak] {
        auto b = weak.lock();
        if (!b) return;
        Engine& e = b->engine();
        // Cleared before any work, so a kick that arrives during the servicing below plans a new
        // wake-up and is not lost.
        e.kickPending_.store(false);
        if (!b->instrument().connected()) {
            e.failAll(USBD_STATUS_DEVICE_GONE);
            return;
        }
        // The addresses are copied out because serviceEndpoint takes mutex_ itself.
        std::vector<std::uint8_t> busy;
        {
            fw::Guard lock(e.mutex_);
            for (const auto& q : e.queues_) {
                if (!q.second.empty()) busy.push_back(q.first);
            }
        }
        for (std::uint8_t address : busy) e.serviceEndpoint(address);
    });
}

// ---------------------------------------------------------------- completion

bool Engine::retire(const TransferPtr& t)
{
    // Takes a transfer out of the books; the first caller gets true and with it the duty to
    // deliver, later ones get false.
    std::optional<std::uint8_t> serveNext;
    {
        fw::Guard lock(mutex_);
        // Transfers mostly finish in the order they started: the oldest is tried first.
        auto at = !transfers_.empty() && transfers_.front() == t
                      ? transfers_.begin()
                      : std::lower_bound(transfers_.begin(), transfers_.end(), t->id,
                                         [](const TransferPtr& x, std::uint64_t id) { return x->id < id; });
        if (t->state == Transfer::State::Finished || at == transfers_.end() || (*at)->id != t->id) return false;
        transfers_.erase(at);
        t->state = Transfer::State::Finished;
        if (!t->isoch) {
            auto q = queues_.find(t->endpoint.address);
            if (q != queues_.end()) {
                // Removing a transfer from the middle leaves the head's own schedule in place.
                // When the head goes, nothing else would start its successor, so a service is
                // planned for it once the lock is released.
                const bool wasHead = !q->second.empty() && q->second.front() == t->id;
                q->second.erase(std::remove(q->second.begin(), q->second.end(), t->id), q->second.end());
                if (wasHead && !q->second.empty()) serveNext = t->endpoint.address;
            }
        }
    }
    if (serveNext) scheduleService(*serveNext, nextServiceSlot(t->endpoint, bus_.nowMicroframe() + 1));
    return true;
}

// Writes the results into the URB, the record and the completion parameters, then completes the
// request through the scheduler. A tracked transfer must have been retired first.
void Engine::deliver(const TransferPtr& t, USBD_STATUS status)
{
    if (t->urb != nullptr) {
        t->urb->UrbHeader.Status = status;
        // Address 0 marks a transfer that completeAtOnce made. Its URB may be of another kind,
        // where this field would overwrite something else.
        if (!t->isoch && t->endpoint.address != 0) t->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = t->moved;
    }
    // track hands out the ids, so URBs refused before queueing stay out of the transfer records.
    if (t->id != 0) {
        instrument::TransferRecord record;
        record.endpoint = t->endpoint.address;
        record.requested = t->length;
        record.moved = t->moved;
        record.usbdStatus = status;
        bus_.instrument().recordTransfer(record);
    }
    WDF_USB_REQUEST_COMPLETION_PARAMS usbParams{};
    usbParams.UsbdStatus = status;
    usbParams.Type = WdfUsbRequestTypePipeUrb;
    usbParams.Parameters.PipeUrb.Buffer = t->request->formatted().memory;
    t->request->setUsbCompletionParams(&usbParams);
    if (t->urb != nullptr) observeUrb(bus_, fw::UrbEvent::Kind::Completed, *t->request, t->urb);
    // With faultSpareRequest the URB and the USB parameters carry the fault while the request
    // itself reports success, so a driver that looks just at the request status misses it. A
    // transfer that ended with another status, such as a cancel, is translated normally.
    const NTSTATUS nt =
        (t->faultSpareRequest && t->fault && status == *t->fault) ? STATUS_SUCCESS : ntStatusFor(status);
    const std::uint64_t delay = bus_.instrument().completionDelay();
    // The capture keeps the transfer and its request alive until the timer runs. delivered is set
    // after completeFromLower returns, so the test from abortEndpoint cannot turn true before the
    // completion has been made.
    bus_.kernel().scheduler().after(delay, [t, nt] {
        t->request->completeFromLower(nt, 0);
        t->delivered.store(true);
    });
}

// For requests that carry no URB: just the NTSTATUS is passed, with no USB completion parameters,
// no record and no device delay.
void Engine::deliverBare(const std::shared_ptr<fw::Request>& request, NTSTATUS status)
{
    bus_.kernel().scheduler().after(0, [request, status] { request->completeFromLower(status, 0); });
}

}  // namespace usb
