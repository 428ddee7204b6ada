// The simulated USB stack below the driver for one attached instrument: the bus clock, the
// open pipes and the URBs in flight.
#pragma once

#include <usb.h>
#include <wdfusb.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/device.h"
#include "framework/kernel.h"
#include "framework/memory.h"
#include "framework/request.h"
#include "instrument/instrument.h"
#include "usb/clock.h"

namespace usb {

// An endpoint as the stack opened it for a configured pipe.
struct Endpoint {
    std::uint8_t address = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    std::uint16_t maxPacketSize = 0;  // bits 0-10 of wMaxPacketSize
    std::uint8_t transactions = 1;    // high-bandwidth: 1 to 3 packets per microframe
    std::uint8_t interval = 0;
    bool in() const { return (address & 0x80) != 0; }
    std::size_t packetCapacity() const { return static_cast<std::size_t>(maxPacketSize) * transactions; }
};

class Attachment;

// URB processing: validation with the stack's statuses, bulk/interrupt transfers served one at
// a time per endpoint in submission order, isochronous packets in their (micro)frames,
// cancellation, unplug. Requests complete from scheduler events, never inline.
class Engine {
public:
    explicit Engine(Attachment& bus) : bus_(bus) {}

    void submit(const std::shared_ptr<fw::Request>& request);  // IoTarget::lowerSubmit
    void cancel(fw::Request& request);                         // IoTarget::lowerCancel
    // Something the device NAKed may go on now (instrument listener).
    void kick();
    // Fail every URB in flight with `status` (unplug: USBD_STATUS_DEVICE_GONE; port reset).
    void failAll(USBD_STATUS status);
    // Cancel every URB in flight on one endpoint; the result tells when all of them are back.
    std::function<bool()> abortEndpoint(std::uint8_t address);
    // The next ASAP isochronous URB on the endpoint starts afresh at the next frame
    // (pipe reset, abort, the pipe opened again); no address: every endpoint (port reset).
    void restartAsap(std::optional<std::uint8_t> address);

private:
    struct Packet {
        std::uint64_t slot = 0;  // bus microframe it moves in
        ULONG offset = 0;
        ULONG size = 0;          // buffer bytes it owns
        enum class State { Waiting, Moved, Late, Failed } state = State::Waiting;
    };
    struct Transfer {
        std::uint64_t id = 0;
        std::shared_ptr<fw::Request> request;
        PURB urb = nullptr;
        Endpoint endpoint;
        bool isoch = false;
        bool in = false;
        bool shortOk = false;
        ULONG length = 0;
        ULONG moved = 0;
        PMDL mdl = nullptr;
        unsigned char* buffer = nullptr;  // TransferBuffer when there is no MDL
        std::optional<USBD_STATUS> fault;
        bool faultSpareRequest = false;  // the fault shows in the URB only; the request succeeds
        enum class State { Pending, Moving, Finished } state = State::Pending;
        std::optional<USBD_STATUS> stopWith;  // asked to stop (cancel, unplug) while moving
        bool serviceAgain = false;             // a service came while it was moving
        std::vector<Packet> packets;
        WDF_USB_REQUEST_COMPLETION_PARAMS usbParams{};
        std::atomic<bool> delivered{false};  // its completion routine has returned
    };
    using TransferPtr = std::shared_ptr<Transfer>;
    enum class Outcome { Done, Waiting };

    // A transfer of the request's URB, not yet on the books; track() puts it there (under the lock).
    TransferPtr newTransfer(const std::shared_ptr<fw::Request>& request, PURB urb);
    void track(const TransferPtr& t);
    // Completes a URB the stack refuses (or finishes at once) with `status`.
    void completeAtOnce(const std::shared_ptr<fw::Request>& request, PURB urb, USBD_STATUS status);
    void startBulk(const std::shared_ptr<fw::Request>& request, PURB urb);
    void startIsoch(const std::shared_ptr<fw::Request>& request, PURB urb);
    void frameNumberUrb(const std::shared_ptr<fw::Request>& request, PURB urb);
    void resetPipeUrb(const std::shared_ptr<fw::Request>& request, PURB urb);
    std::optional<Endpoint> endpointFor(USBD_PIPE_HANDLE handle, PURB urb, const std::shared_ptr<fw::Request>& r);
    bool bindBuffer(Transfer& t, PVOID buffer, PMDL mdl, const char* call);

    void serviceEndpoint(std::uint8_t address);
    void failQueue(std::uint8_t address, USBD_STATUS status);
    void claimToStop(const TransferPtr& t, USBD_STATUS status, std::vector<TransferPtr>& claimed);
    void finishStopped(const std::vector<TransferPtr>& claimed, USBD_STATUS status);
    Outcome attemptBulk(Transfer& t, USBD_STATUS& status);
    void scheduleService(std::uint8_t address, std::uint64_t microframe);
    std::uint64_t nextServiceSlot(const Endpoint& e, std::uint64_t afterMicroframe) const;

    void recordIsochUrb(const Endpoint& e, PURB urb);
    // Virtual time at which an isochronous packet's slot (a microframe; a frame at full speed) ends.
    std::uint64_t slotEndUs(std::uint64_t slot) const;
    void completeIsochAt(const TransferPtr& t);
    void finishIsoch(const TransferPtr& t, std::optional<USBD_STATUS> stop);
    void movePacket(Transfer& t, std::size_t index, USBD_ISO_PACKET_DESCRIPTOR& d);

    // Takes t off the books (under the lock); false when someone else already did.
    bool retire(const TransferPtr& t);
    void deliver(const TransferPtr& t, USBD_STATUS status);
    void deliverBare(const std::shared_ptr<fw::Request>& request, NTSTATUS status);
    unsigned char* bytes(Transfer& t, ULONG offset, ULONG length, const char* call);

    Attachment& bus_;
    mutable std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, TransferPtr> transfers_;
    std::map<const fw::Request*, std::uint64_t> byRequest_;
    std::map<std::uint8_t, std::deque<std::uint64_t>> queues_;  // bulk/interrupt, per endpoint
    std::map<std::uint8_t, std::int64_t> nextAsapFrame_;       // isochronous, per endpoint
    std::atomic<bool> kickPending_{false};
};

class Attachment : public fw::LowerDevice, public std::enable_shared_from_this<Attachment> {
public:
    Attachment(fw::Kernel& kernel, const instrument::Description& description);
    ~Attachment() override;

    // fw::LowerDevice
    void surpriseRemoved() override;
    std::string name() const override;
    std::uint16_t vendorId() const override;
    std::uint16_t productId() const override;
    bool canWake() const override;  // the configuration's remote-wake bit
    // Selective suspend: while the device is out of D0 the bus moves nothing to
    // or from it. URBs sent then fail, those in flight wait (bulk, interrupt)
    // or lose the packets whose (micro)frames pass meanwhile (isochronous).
    void setPowered(bool d0) override;
    bool suspended() const;
    bool suspendedAt(std::uint64_t us) const;

    fw::Kernel& kernel() { return kernel_; }
    instrument::Instrument& instrument() { return *instrument_; }
    const std::shared_ptr<instrument::Instrument>& instrumentPtr() const { return instrument_; }
    Engine& engine() { return engine_; }
    bool highSpeed() const { return instrument_->speed() == instrument::Speed::High; }

    std::uint64_t nowMicroframe() const;
    std::uint32_t frameNumber() const;  // 1-ms frames, as the stack reports them
    const BusClock& clock() const { return clock_; }

    // Pipe handles are tokens the stack hands out at configuration selection; a URB naming a
    // handle that is not open fails with USBD_STATUS_INVALID_PIPE_HANDLE.
    USBD_PIPE_HANDLE openPipe(const Endpoint& endpoint);
    void closePipe(USBD_PIPE_HANDLE handle);
    std::optional<Endpoint> endpointOf(USBD_PIPE_HANDLE handle) const;

    // Control transfer on the default pipe, as the stack carries it out.
    struct ControlResult {
        USBD_STATUS usbd = USBD_STATUS_SUCCESS;
        NTSTATUS status = STATUS_SUCCESS;
        ULONG transferred = 0;
    };
    ControlResult control(const WDF_USB_CONTROL_SETUP_PACKET& setup, unsigned char* data, ULONG length);

    // Pipe reset (URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) and port reset.
    NTSTATUS resetPipe(const Endpoint& endpoint);
    NTSTATUS resetPort();

    // Lets a synchronous call take the bus's completion delay (late-completion switch), at most
    // `limitUs`; false when the limit ended the wait first.
    bool waitCompletionDelay(const char* call, const std::string& object, std::uint64_t limitUs = UINT64_MAX);

private:
    fw::Kernel& kernel_;
    std::shared_ptr<instrument::Instrument> instrument_;
    BusClock clock_;
    Engine engine_;
    mutable std::mutex pipesMutex_;
    std::map<USBD_PIPE_HANDLE, Endpoint> pipes_;
    std::uintptr_t nextPipeToken_ = 0;
    mutable std::mutex powerMutex_;
    // Virtual-time spans [from, to) the device spent in Dx; the last is open while it is there.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> suspensions_;
};

}  // namespace usb
