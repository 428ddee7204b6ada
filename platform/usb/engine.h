// The URBs in flight on one attached instrument, and how the stack carries them out.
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
#include <vector>

#include "framework/lock.h"
#include "framework/recycle.h"
#include "framework/small_vector.h"
#include "framework/request.h"
#include "usb/endpoint.h"

namespace usb {

class Attachment;

// URB processing: validation with the stack's statuses, bulk/interrupt transfers served one at
// a time per endpoint in submission order, isochronous packets in their (micro)frames,
// cancellation, unplug. Requests complete from scheduler events, never inline.
class Engine {
public:
    Engine(Attachment& bus, fw::Locking locking) : bus_(bus), mutex_(locking) {}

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
        ULONG size = 0;  // buffer bytes it owns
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
        bool serviceAgain = false;            // a service came while it was moving
        fw::SmallVector<Packet, 8> packets;
        std::atomic<bool> delivered{false};  // its completion routine has returned
    };
    using TransferPtr = std::shared_ptr<Transfer>;
    enum class Outcome { Done, Waiting };

    // A transfer of the request's URB, not yet on the books; track() puts it there (under the lock).
    TransferPtr newTransfer(const std::shared_ptr<fw::Request>& request, PURB urb);
    void track(const TransferPtr& t) REQUIRES(mutex_);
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
    void claimToStop(const TransferPtr& t, USBD_STATUS status, std::vector<TransferPtr>& claimed) REQUIRES(mutex_);
    void finishStopped(const std::vector<TransferPtr>& claimed, USBD_STATUS status);
    Outcome attemptBulk(Transfer& t, USBD_STATUS& status);
    void scheduleService(std::uint8_t address, std::uint64_t microframe);
    std::uint64_t nextServiceSlot(const Endpoint& e, std::uint64_t afterMicroframe) const;

    void recordIsochUrb(const Endpoint& e, PURB urb);
    // Virtual time at which an isochronous packet's slot (a microframe; a frame at full speed) ends.
    std::uint64_t slotEndUs(std::uint64_t slot) const;
    void completeIsochAt(const TransferPtr& t);
    void finishIsoch(const TransferPtr& t, std::optional<USBD_STATUS> stop);
    // What the packets of one completing URB share.
    struct Moving {
        std::size_t deviceLength = 0;  // IN: what the device sends in a packet
        unsigned char* base = nullptr;
        bool looked = false;
        // The whole transfer buffer, checked once (null after the check reported why).
        unsigned char* buffer(Engine& engine, Transfer& t);
    };
    void movePacket(Transfer& t, Packet& p, USBD_ISO_PACKET_DESCRIPTOR& d, Moving& moving);

    // Takes t off the books (under the lock); false when someone else already did.
    bool retire(const TransferPtr& t);
    void deliver(const TransferPtr& t, USBD_STATUS status);
    void deliverBare(const std::shared_ptr<fw::Request>& request, NTSTATUS status);
    unsigned char* bytes(Transfer& t, ULONG offset, ULONG length, const char* call);

    // The transfer with this id, or of this request; null when it is not in flight.
    TransferPtr findTransfer(std::uint64_t id) const REQUIRES(mutex_);
    TransferPtr transferOf(const fw::Request& request) const REQUIRES(mutex_);

    Attachment& bus_;
    mutable fw::Mutex mutex_;
    std::uint64_t nextId_ GUARDED_BY(mutex_) = 1;
    // In flight, in the order they came (by id): a few dozen at a time, the oldest most
    // often the first to go.
    std::deque<TransferPtr> transfers_ GUARDED_BY(mutex_);
    std::map<std::uint8_t, std::deque<std::uint64_t>> queues_ GUARDED_BY(mutex_);  // bulk/interrupt, per endpoint
    std::map<std::uint8_t, std::int64_t> nextAsapFrame_ GUARDED_BY(mutex_);        // isochronous, per endpoint
    std::atomic<bool> kickPending_{false};
};

}  // namespace usb
