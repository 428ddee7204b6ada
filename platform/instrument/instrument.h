// The live simulated instrument: the device end of the bus. The USB stack of the substitute
// calls the device-side operations; tests use the fault switches and read the records.
// Every member is safe to call from several threads at once.
#pragma once

#include "instrument/description.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/lock.h"

namespace instrument {

using Status = std::int32_t;  // an NTSTATUS or USBD_STATUS value

inline constexpr Status kStatusUnsuccessful = static_cast<Status>(0xC0000001u);
inline constexpr Status kUsbdXactError = static_cast<Status>(0xC0000011u);

enum class Handshake { Ack, Nak, Stall };

struct SetupPacket {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};

struct ControlOutcome {
    Handshake handshake = Handshake::Stall;
    std::vector<std::uint8_t> in;  // data stage the device returned (IN requests)
    std::size_t accepted = 0;      // data stage bytes the device took (OUT requests)
};

struct InPacket {
    Handshake handshake = Handshake::Nak;
    std::vector<std::uint8_t> data;
    bool ends = false;  // the device ends the transfer after this data (short or zero-length packet)
};

struct OutAck {
    Handshake handshake = Handshake::Nak;
    std::size_t accepted = 0;
};

// A bus time: 1-ms frame and 125-us microframe (0 at full speed).
struct BusTime {
    std::uint32_t frame = 0;
    std::uint8_t microframe = 0;
};

struct SetupRecord {
    SetupPacket setup;
    std::size_t dataLength = 0;  // data stage the host offered: bytes sent (OUT) or room given (IN)
    std::size_t moved = 0;       // bytes the device returned or took
    bool stalled = false;
};

// One bulk, interrupt or isochronous URB as the stack carried it out.
struct TransferRecord {
    std::uint8_t endpoint = 0;
    std::uint32_t requested = 0;  // TransferBufferLength handed down
    std::uint32_t moved = 0;      // bytes moved
    Status usbdStatus = 0;        // URB status at completion
};

// One isochronous URB as the driver handed it down, before the stack touched it.
struct IsoUrbRecord {
    std::uint8_t endpoint = 0;
    std::uint16_t headerLength = 0;
    std::uint32_t transferFlags = 0;
    std::uint32_t startFrame = 0;
    std::uint32_t numberOfPackets = 0;
    std::uint32_t transferBufferLength = 0;
    std::vector<std::uint32_t> packetOffsets;  // as many as the header's length holds
    std::vector<std::uint32_t> packetLengths;
};

struct IsoPacketRecord {
    BusTime when;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> bytes;  // what arrived (OUT) or was sent (IN)
};

class Instrument {
public:
    // The locking of the machine it is attached to (a deterministic machine has one thread).
    explicit Instrument(Description description, fw::Locking locking = fw::Locking::Threads);
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    const Description& description() const { return description_; }
    Speed speed() const { return description_.speed; }
    bool keepsRecords() const { return description_.keepRecords; }
    // wMaxPacketSize (bits 0-10) of the first endpoint descriptor with this address, 0 if none.
    std::uint16_t maxPacketSize(std::uint8_t endpoint) const;

    // ---- device side, called by the USB stack. busMicroframe counts 125-us microframes
    // since the bus started; at full speed only its frame part (busMicroframe / 8) matters.
    // outData/outLength: the data stage the host sends (OUT); inRoom: the room it offers (IN).
    ControlOutcome control(const SetupPacket& setup, const std::uint8_t* outData, std::size_t outLength,
                           std::size_t inRoom = 0);
    InPacket in(std::uint8_t endpoint, std::size_t maxLength, std::uint64_t busMicroframe);
    OutAck out(std::uint8_t endpoint, const std::uint8_t* data, std::size_t length, std::uint64_t busMicroframe);
    // For endpoints whose data comes with time (interrupt reports): the first microframe at or
    // after busMicroframe at which in() can answer. nullopt: the endpoint waits for events.
    std::optional<std::uint64_t> nextInMicroframe(std::uint8_t endpoint, std::uint64_t busMicroframe);
    // The isochronous IN packet the device sends in busMicroframe: its length is returned and
    // its first min(length, room) bytes are written to `to`. isoInLength: the length the next
    // packet will have.
    std::size_t isoIn(std::uint8_t endpoint, std::uint64_t busMicroframe, std::uint8_t* to, std::size_t room);
    std::size_t isoInLength(std::uint8_t endpoint) const;
    std::vector<std::uint8_t> isoIn(std::uint8_t endpoint, std::uint64_t busMicroframe);
    void isoOut(std::uint8_t endpoint, std::uint64_t busMicroframe, const std::uint8_t* data, std::size_t length);
    void clearHalt(std::uint8_t endpoint);
    void busReset();
    // Called (outside the instrument's lock) when something that answered NAK or that is
    // waiting may now go on: loopback data arrived or drained, a stall, an unplug.
    void setReadyListener(std::function<void()> listener);

    // ---- fault switches.
    void stall(std::uint8_t endpoint);  // bulk/interrupt/control: STALL until the pipe is reset
    bool halted(std::uint8_t endpoint) const;
    // The nth transfer (1 = the next one) on the endpoint (nullopt: on any endpoint,
    // endpoint 0 included) fails with usbdStatus; halts: the endpoint stalls afterwards.
    void failTransfer(unsigned nth, Status usbdStatus = kUsbdXactError,
                      std::optional<std::uint8_t> endpoint = std::nullopt, bool halts = true);
    // Like failTransfer on an isochronous endpoint, but the request carrying the URB completes
    // with STATUS_SUCCESS: the failure shows only in the URB (header and packet statuses).
    void failIsochUrbOnly(unsigned nth, std::uint8_t endpoint, Status usbdStatus = kUsbdXactError);
    // IN transfers on the endpoint return at most maxBytes each (short packets).
    void limitTransfers(std::uint8_t endpoint, std::size_t maxBytes);
    void unplug();
    bool connected() const;
    // times < 0: until clearFaults(). status: the NTSTATUS the call fails with.
    void failPipeResets(Status status = kStatusUnsuccessful, int times = -1);
    void failPortResets(Status status = kStatusUnsuccessful, int times = -1);
    void failFrameNumberQuery(Status status = kStatusUnsuccessful, int times = -1);
    void failConnectionQuery(Status status = kStatusUnsuccessful, int times = -1);
    // Every URB completes this much later than the bus finished it.
    void delayCompletions(std::uint64_t microseconds);
    void clearFaults();

    // ---- consulted by the USB stack.
    // Counts one transfer; the status it must fail with when a transfer fault hits it.
    std::optional<Status> takeTransferFault(std::uint8_t endpoint, bool* requestSucceeds = nullptr);
    std::optional<Status> takePipeResetFault();
    std::optional<Status> takePortResetFault();
    std::optional<Status> takeFrameNumberFault();
    std::optional<Status> takeConnectionFault();
    std::uint64_t completionDelay() const;
    void recordTransfer(const TransferRecord& record);
    void recordIsoUrb(IsoUrbRecord record);
    void recordPipeReset(std::uint8_t endpoint);
    void recordPortReset();

    // ---- records, for tests (kept only while the description's keepRecords is set; the
    // resets and dropped reports are counted always).
    std::vector<SetupRecord> setups() const;
    std::vector<TransferRecord> transfers(std::uint8_t endpoint) const;
    std::vector<IsoPacketRecord> isoPackets(std::uint8_t endpoint) const;  // in bus order
    std::vector<IsoUrbRecord> isoUrbs(std::uint8_t endpoint) const;        // in the order received
    std::vector<std::uint8_t> loopbackContents() const;
    std::vector<std::uint8_t> memory() const;
    void setMemory(std::size_t offset, const std::vector<std::uint8_t>& bytes);
    unsigned pipeResets(std::uint8_t endpoint) const;
    unsigned portResets() const;
    std::uint64_t droppedReports() const;
    void clearRecords();

    static BusTime busTime(std::uint64_t busMicroframe, Speed speed);

private:
    struct FaultSwitch {
        int remaining = 0;  // < 0: always
        Status status = 0;
        std::optional<Status> take();
    };
    struct TransferFault {
        unsigned countdown = 0;
        Status status = 0;
        std::optional<std::uint8_t> endpoint;
        bool halts = true;
        bool requestSucceeds = false;
    };
    struct ReportStream {
        std::uint64_t firstFrame = 0;  // frame of report number 0
        std::uint64_t nextFrame = 0;   // frame of the oldest report not yet read or dropped
    };

    ControlOutcome standardRequest(const SetupPacket& setup) REQUIRES(mutex_);
    ControlOutcome vendorRequest(const SetupPacket& setup, const std::uint8_t* outData, std::size_t outLength)
        REQUIRES(mutex_);
    std::vector<std::uint8_t> takeReport(ReportStream& stream, std::uint64_t frame) REQUIRES(mutex_);
    std::size_t isoInLengthLocked(std::uint8_t endpoint) const REQUIRES(mutex_);
    void notify();

    const Description description_;
    std::array<std::uint16_t, 256> packetSizes_{};  // from the first endpoint descriptor of each address
    std::array<Role, 256> roles_{};                 // description_.roleOf() of every address
    mutable fw::Mutex mutex_;
    std::function<void()> listener_ GUARDED_BY(mutex_);

    std::deque<std::uint8_t> loopback_ GUARDED_BY(mutex_);
    std::vector<std::uint8_t> memory_ GUARDED_BY(mutex_);
    std::map<std::uint8_t, ReportStream> reports_ GUARDED_BY(mutex_);
    std::map<std::uint8_t, bool> halted_ GUARDED_BY(mutex_);
    std::map<std::uint8_t, std::size_t> limits_ GUARDED_BY(mutex_);
    bool connected_ GUARDED_BY(mutex_) = true;
    bool remoteWakeEnabled_ GUARDED_BY(mutex_) = false;
    std::uint8_t configurationValue_ GUARDED_BY(mutex_) = 0;

    std::vector<TransferFault> transferFaults_ GUARDED_BY(mutex_);
    FaultSwitch pipeResetFault_ GUARDED_BY(mutex_), portResetFault_ GUARDED_BY(mutex_),
        frameNumberFault_ GUARDED_BY(mutex_), connectionFault_ GUARDED_BY(mutex_);
    std::uint64_t completionDelay_ GUARDED_BY(mutex_) = 0;

    std::vector<SetupRecord> setups_ GUARDED_BY(mutex_);
    std::vector<TransferRecord> transfers_ GUARDED_BY(mutex_);
    std::vector<IsoUrbRecord> isoUrbs_ GUARDED_BY(mutex_);
    std::map<std::uint8_t, std::multimap<std::uint64_t, IsoPacketRecord>> isoPackets_ GUARDED_BY(mutex_);
    std::map<std::uint8_t, unsigned> pipeResets_ GUARDED_BY(mutex_);
    unsigned portResets_ GUARDED_BY(mutex_) = 0;
    std::uint64_t droppedReports_ GUARDED_BY(mutex_) = 0;
};

}  // namespace instrument
