/*
 * Carries control transfers, resets, power changes and pipe bookkeeping between the driver side
 * and one simulated instrument. A control transfer goes through control(), which reports it to the
 * URB observer if there is one, and then carryControl(), which checks connection, power and
 * pending faults before the instrument sees the setup packet. Time spent out of D0 is kept as a
 * list of spans under powerMutex_, and open pipes as a map of tokens under pipesMutex_. Removal,
 * port reset and the return to D0 also act on the engine, which holds the transfers in flight.
 */
#include "usb/bus.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "usb/attach.h"
#include "usb/observe.h"
#include "usb/status.h"

namespace usb {

// Members are initialised in the order the class declares them, so engine_ receives *this before
// pipesMutex_ and powerMutex_ exist. Its constructor must not call back into the pipe or power
// methods.
Attachment::Attachment(fw::Kernel& kernel, const instrument::Description& description)
    : kernel_(kernel),
      instrument_(std::make_shared<instrument::Instrument>(description, kernel.locking())),
      clock_(kernel.scheduler().now(), description.firstFrame),
      engine_(*this, kernel.locking()),
      pipesMutex_(kernel.locking()),
      powerMutex_(kernel.locking())
{}

Attachment::~Attachment()
{
    // The instrument can outlive this object through instrumentPtr(), so the listener is taken off
    // rather than left behind in it.
    instrument_->setReadyListener(nullptr);
}

void Attachment::surpriseRemoved()
{
    // Unplugging comes first, so code that runs while failAll ends the transfers already finds the
    // instrument unplugged.
    instrument_->unplug();
    engine_.failAll(USBD_STATUS_DEVICE_GONE);
}

std::string Attachment::name() const
{
    return instrument_->description().name;
}

std::uint16_t Attachment::vendorId() const
{
    const auto& d = instrument_->description().deviceDescriptor;
    // The vendor ID is little-endian at offset 8: bytes 0x34 0x12 give 0x1234. A descriptor too
    // short to hold it gives 0.
    return d.size() >= 10 ? static_cast<std::uint16_t>(d[8] | (d[9] << 8)) : 0;
}

void Attachment::setPowered(bool d0)
{
    const std::uint64_t now = kernel_.scheduler().now();
    {
        fw::Guard lock(powerMutex_);
        // An end of UINT64_MAX marks a span as still open. A call that repeats the current state
        // returns below, adding no span and waking nothing.
        const bool open = !suspensions_.empty() && suspensions_.back().second == UINT64_MAX;
        if (d0 && open) {
            suspensions_.back().second = now;
        } else if (!d0 && !open) {
            suspensions_.emplace_back(now, UINT64_MAX);
        } else {
            return;
        }
    }
    // powerMutex_ is free again here, so the engine can ask suspended() without deadlock.
    if (d0) engine_.kick();  // what waited may go on
}

bool Attachment::suspended() const
{
    fw::Guard lock(powerMutex_);
    return !suspensions_.empty() && suspensions_.back().second == UINT64_MAX;
}

bool Attachment::everSuspended() const
{
    fw::Guard lock(powerMutex_);
    return !suspensions_.empty();
}

bool Attachment::suspendedAt(std::uint64_t us) const
{
    fw::Guard lock(powerMutex_);
    // Newest span first, since spans are stored in time order. With [100,200) and [500,open), time
    // 200 misses both, because ends are exclusive, and the search stops at the first span that
    // ended by then.
    for (auto it = suspensions_.rbegin(); it != suspensions_.rend(); ++it) {
        if (us >= it->first && us < it->second) return true;
        if (it->second <= us) break;
    }
    return false;
}

bool Attachment::canWake() const
{
    return instrument_->description().remoteWakeCapable();
}

std::uint16_t Attachment::productId() const
{
    const auto& d = instrument_->description().deviceDescriptor;
    return d.size() >= 12 ? static_cast<std::uint16_t>(d[10] | (d[11] << 8)) : 0;
}

std::uint64_t Attachment::nowMicroframe() const
{
    return clock_.microframeAt(kernel_.scheduler().now());
}

std::uint32_t Attachment::frameNumber() const
{
    // With firstFrame 100, 1000 us after attach is microframe 800 + 8 = 808, hence frame 101. The
    // cast keeps the low 32 bits.
    return static_cast<std::uint32_t>(nowMicroframe() / 8);
}

USBD_PIPE_HANDLE Attachment::openPipe(const Endpoint& endpoint)
{
    engine_.restartAsap(endpoint.address);
    fw::Guard lock(pipesMutex_);
    // Tokens look like kernel addresses but point nowhere; they are never dereferenced.
    auto handle = reinterpret_cast<USBD_PIPE_HANDLE>(0xFFFFB00000000000ull + (++nextPipeToken_) * 0x40);
    // The token counter only goes up, so a closed handle is not handed out again and a stale one
    // cannot name a newer pipe.
    pipes_[handle] = endpoint;
    return handle;
}

void Attachment::closePipe(USBD_PIPE_HANDLE handle)
{
    fw::Guard lock(pipesMutex_);
    pipes_.erase(handle);
}

std::optional<Endpoint> Attachment::endpointOf(USBD_PIPE_HANDLE handle) const
{
    fw::Guard lock(pipesMutex_);
    auto p = pipes_.find(handle);
    if (p == pipes_.end()) return std::nullopt;
    // Returns a copy, which stays valid if the pipe is closed once the lock is gone.
    return p->second;
}

Attachment::ControlResult Attachment::control(const WDF_USB_CONTROL_SETUP_PACKET& setup, unsigned char* data,
                                              ULONG length)
{
    fw::Observer* observer = fw::urbObserverOf(kernel_);
    if (!observer) return carryControl(setup, data, length);
    // Both reports carry this number, which pairs them. The first gives the length asked for, the
    // second the bytes moved and the final status.
    const std::uint64_t irp = newSynchronousIrp();
    reportControl(*observer, *this, fw::UrbEvent::Kind::Submitted, irp, setup, data, length, USBD_STATUS_SUCCESS);
    const ControlResult result = carryControl(setup, data, length);
    reportControl(*observer, *this, fw::UrbEvent::Kind::Completed, irp, setup, data, result.transferred, result.usbd);
    return result;
}

Attachment::ControlResult Attachment::carryControl(const WDF_USB_CONTROL_SETUP_PACKET& setup, unsigned char* data,
                                                   ULONG length)
{
    if (!instrument_->connected()) return {USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED, 0};
    if (suspended()) return {USBD_STATUS_DEV_NOT_RESPONDING, ntStatusFor(USBD_STATUS_DEV_NOT_RESPONDING), 0};
    // Asked for only after the connection and power checks, so a transfer they refuse does not
    // take a fault meant for a later one.
    if (auto fault = instrument_->takeTransferFault(0)) return {*fault, ntStatusFor(*fault), 0};

    instrument::SetupPacket packet;
    packet.requestType = setup.Generic.Bytes[0];
    packet.request = setup.Generic.Bytes[1];
    // The 16-bit setup fields are little-endian: bytes 0x00 0x01 here give value 0x0100.
    packet.value = static_cast<std::uint16_t>(setup.Generic.Bytes[2] | (setup.Generic.Bytes[3] << 8));
    packet.index = static_cast<std::uint16_t>(setup.Generic.Bytes[4] | (setup.Generic.Bytes[5] << 8));
    packet.length = static_cast<std::uint16_t>(setup.Generic.Bytes[6] | (setup.Generic.Bytes[7] << 8));
    const bool in = (packet.requestType & 0x80) != 0;

    instrument::ControlOutcome outcome =
        in ? instrument_->control(packet, nullptr, 0, length) : instrument_->control(packet, data, length);
    if (outcome.handshake != instrument::Handshake::Ack) return {USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 0};
    if (!in) return {USBD_STATUS_SUCCESS, STATUS_SUCCESS, static_cast<ULONG>(outcome.accepted)};

    const std::size_t n = outcome.in.size();
    const std::size_t fits = std::min<std::size_t>(n, length);
    // Copies no more than the caller's buffer holds. If 20 bytes arrive for a length of 18, 18 are
    // copied and reported along with the overrun status. Data may be null when nothing is copied.
    if (fits > 0) std::memcpy(data, outcome.in.data(), fits);
    // The device sent more than the data stage could hold: the host controller sees babble.
    if (n > length) return {USBD_STATUS_DATA_OVERRUN, STATUS_UNSUCCESSFUL, static_cast<ULONG>(fits)};
    return {USBD_STATUS_SUCCESS, STATUS_SUCCESS, static_cast<ULONG>(n)};
}

NTSTATUS Attachment::resetPipe(const Endpoint& endpoint)
{
    if (!instrument_->connected()) return STATUS_DEVICE_NOT_CONNECTED;
    if (suspended()) return ntStatusFor(USBD_STATUS_DEV_NOT_RESPONDING);
    if (auto fault = instrument_->takePipeResetFault()) return *fault;
    // Host side: the endpoint's halt and data toggle are cleared; device side: CLEAR_FEATURE(ENDPOINT_HALT).
    instrument::SetupPacket clear;
    // Host to device, standard request, endpoint as recipient.
    clear.requestType = 0x02;
    clear.request = USB_REQUEST_CLEAR_FEATURE;
    clear.value = USB_FEATURE_ENDPOINT_STALL;
    clear.index = endpoint.address;
    // Goes straight to the instrument and not through control(), so the URB observer does not see
    // it and no transfer fault is taken.
    instrument_->control(clear, nullptr, 0);
    instrument_->clearHalt(endpoint.address);
    instrument_->recordPipeReset(endpoint.address);
    engine_.restartAsap(endpoint.address);
    return STATUS_SUCCESS;
}

NTSTATUS Attachment::resetPort()
{
    if (!instrument_->connected()) return STATUS_DEVICE_NOT_CONNECTED;
    // A refused reset returns before anything changes: transfers in flight go on.
    if (auto fault = instrument_->takePortResetFault()) return *fault;
    // A bus reset ends whatever the device was doing.
    engine_.failAll(USBD_STATUS_CANCELED);
    engine_.restartAsap(std::nullopt);
    instrument_->busReset();
    instrument_->recordPortReset();
    return STATUS_SUCCESS;
}

bool Attachment::waitCompletionDelay(const char* call, const fw::Object& object, std::uint64_t limitUs)
{
    const std::uint64_t delay = instrument_->completionDelay();
    if (delay == 0) return true;
    // With a delay of 5000 us and a limit of 2000, the call waits 2000 and returns false. A delay
    // equal to the limit still counts as completed.
    const std::uint64_t wait = std::min(delay, limitUs);
    // The timer callback and the wait condition share ownership of the flag, so it lives until
    // both are gone.
    auto done = std::make_shared<std::atomic<bool>>(false);
    kernel_.scheduler().after(wait, [done] { done->store(true); });
    kernel_.waitFor([done] { return done->load(); }, call, object);
    return delay <= limitUs;
}

std::shared_ptr<fw::LowerDevice> attachInstrument(fw::Kernel& kernel, const instrument::Description& description)
{
    auto bus = std::make_shared<Attachment>(kernel, description);
    // The bus owns the instrument, which keeps the listener. A strong pointer in the listener
    // would form a cycle and neither would be freed.
    std::weak_ptr<Attachment> weak = bus;
    bus->instrument().setReadyListener([weak] {
        if (auto b = weak.lock()) b->engine().kick();
    });
    return bus;
}

instrument::Instrument* instrumentOf(fw::LowerDevice& lower)
{
    // The cast fails for other kinds of lower device, which gives null. The raw pointer does not
    // keep the instrument alive.
    auto* bus = dynamic_cast<Attachment*>(&lower);
    return bus ? &bus->instrument() : nullptr;
}

std::shared_ptr<instrument::Instrument> instrumentOf(const std::shared_ptr<fw::LowerDevice>& lower)
{
    // A null argument also gives null. The result shares ownership, so the instrument can outlive
    // the bus.
    auto bus = std::dynamic_pointer_cast<Attachment>(lower);
    return bus ? bus->instrumentPtr() : nullptr;
}

}  // namespace usb
