// The instrument model on its own: descriptors as encoded, loopback, reports, faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "instrument/description.h"
#include "instrument/instrument.h"

namespace {

using instrument::Handshake;

// Exercises the instrument model directly, with no driver stack in between: its encoded
// descriptors, bulk loopback, interrupt reports, injected faults, and isochronous data and
// records. A test takes a Description, changes it where needed and hands it to an Instrument, then
// drives that through calls such as out(), in(), isoIn() and isoOut(). Bus time is an argument,
// counted in microframes, eight to a frame, so a test chooses the moment of a transfer itself and
// needs no clock.
TEST(Instrument, DefaultDescriptorsAreTheDocumentedDevice)
{
    const auto d = instrument::defaultInstrument();
    ASSERT_EQ(d.deviceDescriptor.size(), 18u);
    ASSERT_EQ(d.configDescriptor.size(), 53u);
    EXPECT_EQ(d.configDescriptor[2] | (d.configDescriptor[3] << 8), 53);
    EXPECT_EQ(d.configDescriptor[4], 1);     // one interface
    EXPECT_EQ(d.configDescriptor[7], 0xA0);  // bus powered, remote wake
    EXPECT_TRUE(d.remoteWakeCapable());
    EXPECT_EQ(d.roleOf(0x01), instrument::Role::LoopbackOut);
    EXPECT_EQ(d.roleOf(0x82), instrument::Role::IsoCounter);
    EXPECT_EQ(d.roleOf(0x04), instrument::Role::Silent);

    instrument::Instrument high(d), full(instrument::fullSpeedInstrument());
    const struct {
        std::uint8_t address;
        std::uint16_t high, full;
    } sizes[] = {{0x01, 512, 64}, {0x81, 512, 64}, {0x83, 16, 16}, {0x82, 512, 192}, {0x03, 512, 192}};
    for (const auto& s : sizes) {
        EXPECT_EQ(high.maxPacketSize(s.address), s.high);
        EXPECT_EQ(full.maxPacketSize(s.address), s.full);
    }
}

// Every byte of both variants' descriptors that tests, tools and documents rely on.
TEST(Instrument, BothVariantsEncodeTheDocumentedEndpointsInOrder)
{
    struct Endpoint {
        std::uint8_t address, type;
        std::uint16_t highPacket, fullPacket;
        std::uint8_t highInterval, fullInterval;
    };
    const Endpoint expected[] = {
        {0x01, 2, 512, 64, 0, 0},  {0x81, 2, 512, 64, 0, 0},  {0x83, 3, 16, 16, 4, 1},
        {0x82, 1, 512, 192, 1, 1}, {0x03, 1, 512, 192, 1, 1},
    };
    for (bool high : {true, false}) {
        const auto d = high ? instrument::defaultInstrument() : instrument::fullSpeedInstrument();
        SCOPED_TRACE(d.name);
        EXPECT_EQ(d.speed, high ? instrument::Speed::High : instrument::Speed::Full);
        const auto& dev = d.deviceDescriptor;
        ASSERT_EQ(dev.size(), 18u);
        EXPECT_EQ(dev[1], 1);   // device descriptor
        EXPECT_EQ(dev[17], 1);  // one configuration
        const auto& c = d.configDescriptor;
        ASSERT_EQ(c.size(), 9u + 9u + 5u * 7u);
        EXPECT_EQ(c[1], 2);            // configuration
        EXPECT_EQ(c[4], 1);            // one interface
        EXPECT_EQ(c[5], 1);            // configuration value 1
        EXPECT_EQ(c[7] & 0x20, 0x20);  // remote wake
        EXPECT_EQ(c[9 + 1], 4);        // interface 0, setting 0, five endpoints
        EXPECT_EQ(c[9 + 2], 0);
        EXPECT_EQ(c[9 + 3], 0);
        EXPECT_EQ(c[9 + 4], 5);
        for (std::size_t i = 0; i < 5; ++i) {
            // Endpoint descriptors start after the two 9-byte headers and take 7 bytes each: the
            // fifth is at 18 + 28 = 46 and ends at 53.
            const std::uint8_t* e = &c[18 + 7 * i];
            const Endpoint& x = expected[i];
            EXPECT_EQ(e[0], 7) << i;
            EXPECT_EQ(e[1], 5) << i;
            EXPECT_EQ(e[2], x.address) << i;
            // Only the low two bits name the transfer type (1 isochronous, 2 bulk, 3 interrupt);
            // the bits above them can carry synchronisation and usage for isochronous endpoints.
            EXPECT_EQ(e[3] & 3, x.type) << i;
            EXPECT_EQ(e[4] | (e[5] << 8), high ? x.highPacket : x.fullPacket) << i;
            EXPECT_EQ(e[6], high ? x.highInterval : x.fullInterval) << i;
        }
        EXPECT_EQ(d.loopbackCapacity, 1u << 20);
        EXPECT_EQ(d.memorySize, 4096u);
        EXPECT_EQ(d.eventEveryFrames, 8u);
        // Leaves room to name a frame 1024 before the first without going below zero.
        EXPECT_GT(d.firstFrame, 1024u);
        EXPECT_EQ(d.vendorReadRequest, 0x01);
        EXPECT_EQ(d.vendorWriteRequest, 0x02);
    }
}

TEST(Instrument, LoopbackHoldsItsCapacityAndTellsWhenThereIsRoom)
{
    auto d = instrument::defaultInstrument();
    d.loopbackCapacity = 100;
    instrument::Instrument device(d);
    std::atomic<int> ready{0};
    // The listener may call back into the instrument: it runs outside the instrument's lock.
    device.setReadyListener([&] {
        (void)device.loopbackContents();
        ++ready;
    });
    std::vector<std::uint8_t> data(150, 7);
    // The loopback has room for 100 of the 150 bytes, so the OUT is accepted in part. Full, it
    // answers NAK; after an IN takes 30 bytes out, the next OUT of 50 gets exactly those 30 in.
    auto first = device.out(0x01, data.data(), data.size(), 0);
    EXPECT_EQ(first.handshake, Handshake::Ack);
    EXPECT_EQ(first.accepted, 100u);
    EXPECT_EQ(device.out(0x01, data.data(), 50, 0).handshake, Handshake::Nak);
    auto in = device.in(0x81, 30, 0);
    EXPECT_EQ(in.handshake, Handshake::Ack);
    EXPECT_EQ(in.data.size(), 30u);
    EXPECT_TRUE(in.ends);
    EXPECT_EQ(device.out(0x01, data.data(), 50, 0).accepted, 30u);
    // The count matches the three transfers that moved data; the refused OUT adds nothing.
    EXPECT_EQ(ready.load(), 3);
}

TEST(Instrument, UnreadReportsQueueUpToTheirDepthAndOlderOnesAreDropped)
{
    auto d = instrument::defaultInstrument();
    d.eventQueueDepth = 4;
    instrument::Instrument device(d);
    // Reports come every 8 frames, and microframe arguments are frames times 8. One frame before
    // the first report there is nothing to send, hence the NAK.
    const std::uint64_t firstReportFrame = 6008;
    EXPECT_EQ(device.in(0x83, 16, (firstReportFrame - 1) * 8).handshake, Handshake::Nak);
    EXPECT_EQ(*device.nextInMicroframe(0x83, 0), firstReportFrame * 8);
    // Ten reports were made by frame 6080; the six oldest are gone.
    auto report = device.in(0x83, 16, 6080 * 8);
    ASSERT_EQ(report.handshake, Handshake::Ack);
    ASSERT_EQ(report.data.size(), 16u);
    // Reports 0 to 9 fall on frames 6008 to 6080. A depth of 4 keeps 6 to 9, so the oldest left is
    // number 6, made at 6008 + 6 * 8 = 6056.
    EXPECT_EQ(report.data[0], 6);
    EXPECT_EQ(report.data[4] | (report.data[5] << 8), 6056);
    EXPECT_EQ(device.droppedReports(), 6u);
}

TEST(Instrument, TransferFaultsCountTransfersOnTheirEndpoint)
{
    instrument::Instrument device(instrument::defaultInstrument());
    // The fault is set for the second transfer on 0x81 and must not halt the endpoint. Transfers
    // on 0x01 do not advance the count, and the fault fires once.
    device.failTransfer(2, instrument::kUsbdXactError, 0x81, false);
    EXPECT_FALSE(device.takeTransferFault(0x01));
    EXPECT_FALSE(device.takeTransferFault(0x81));
    EXPECT_FALSE(device.takeTransferFault(0x01));
    EXPECT_EQ(device.takeTransferFault(0x81), instrument::kUsbdXactError);
    EXPECT_FALSE(device.takeTransferFault(0x81));
    EXPECT_FALSE(device.halted(0x81));

    // With the last two arguments left out, the fault hits whichever endpoint transfers next and
    // halts it. clearFaults() lifts that halt as well.
    device.failTransfer(1, instrument::kUsbdXactError);
    EXPECT_EQ(device.takeTransferFault(0x03), instrument::kUsbdXactError);
    EXPECT_TRUE(device.halted(0x03));
    device.clearFaults();
    EXPECT_FALSE(device.halted(0x03));
}

TEST(Instrument, IsochronousCounterAndRecorder)
{
    instrument::Instrument full(instrument::fullSpeedInstrument());
    // At full speed the counter holds the frame number, 7001, although the time is passed as
    // microframe 56008.
    auto packet = full.isoIn(0x82, 7001 * 8);
    ASSERT_EQ(packet.size(), 192u);
    EXPECT_EQ(packet[0] | (packet[1] << 8), 7001);
    std::vector<std::uint8_t> out = {1, 2, 3};
    full.isoOut(0x03, 7002 * 8, out.data(), out.size());
    auto seen = full.isoPackets(0x03);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].when.frame, 7002u);
    EXPECT_EQ(seen[0].bytes, out);
}

// An isochronous IN packet written straight into the caller's room: the microframe's number,
// little-endian, repeated over the packet (the last copy cut short), as far as the room goes;
// the packet's own length comes back, and the record holds the whole packet.
TEST(Instrument, IsochronousInFillsTheRoomItIsGiven)
{
    const struct {
        const char* what;
        std::size_t limit;  // limitTransfers, 0: none
        std::size_t room;
        std::size_t length;  // of the packet
    } cases[] = {
        {"whole packet", 0, 512, 512},
        {"room for part of it", 0, 100, 512},
        {"short packet cut inside a word", 7, 512, 7},
        {"no room", 0, 0, 512},
    };
    // The four low bytes differ, so a wrong byte order shows: little-endian gives 4, 3, 2, 1,
    // which is 4 - i % 4.
    const std::uint64_t microframe = 0x01020304u * 1ull;
    for (const auto& c : cases) {
        instrument::Instrument device(instrument::defaultInstrument());
        // A row's 0 means that no limit is set at all, not a limit of zero bytes. With 7 the
        // packet is 4, 3, 2, 1, 4, 3, 2.
        if (c.limit) device.limitTransfers(0x82, c.limit);
        EXPECT_EQ(device.isoInLength(0x82), c.length) << c.what;
        // Eight guard bytes lie behind the room. The counter's bytes here are only 1 to 4, so any
        // 0xEE missing after the written part is an overrun.
        std::vector<std::uint8_t> room(c.room + 8, 0xEE);
        EXPECT_EQ(device.isoIn(0x82, microframe, room.data(), c.room), c.length) << c.what;
        std::vector<std::uint8_t> expected(c.length);
        for (std::size_t i = 0; i < c.length; ++i) expected[i] = static_cast<std::uint8_t>(4 - i % 4);
        // The return value is the packet's length even when less was written: room for 100 of 512
        // still returns 512.
        const std::size_t written = std::min(c.room, c.length);
        EXPECT_EQ(std::vector<std::uint8_t>(room.begin(), room.begin() + written),
                  std::vector<std::uint8_t>(expected.begin(), expected.begin() + written))
            << c.what;
        EXPECT_EQ(std::count(room.begin() + written, room.end(), 0xEE), static_cast<long>(room.size() - written))
            << c.what << ": wrote past the room";
        const auto records = device.isoPackets(0x82);
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].bytes, expected) << c.what;
    }
    instrument::Instrument silent(instrument::defaultInstrument());
    EXPECT_EQ(silent.isoInLength(0x03), 0u);  // the recorder sends nothing
}

// Without records the device behaves the same and keeps nothing of what passed.
TEST(Instrument, WithoutRecordsNothingIsKept)
{
    auto description = instrument::defaultInstrument();
    description.keepRecords = false;
    instrument::Instrument device(description);
    std::vector<std::uint8_t> packet(512);
    EXPECT_EQ(device.isoIn(0x82, 8000, packet.data(), packet.size()), 512u);
    // 8000 is 0x1F40, so both bytes take part in the check: the data is still produced while its
    // record is dropped.
    EXPECT_EQ(packet[0] | (packet[1] << 8), 8000);
    std::vector<std::uint8_t> out = {1, 2, 3};
    device.isoOut(0x03, 8001, out.data(), out.size());
    instrument::SetupPacket getConfiguration{0x80, 0x08, 0, 0, 1};
    EXPECT_EQ(device.control(getConfiguration, nullptr, 0, 1).handshake, Handshake::Ack);
    // Records handed in from outside are dropped in the same way as those of the transfers above.
    device.recordTransfer(instrument::TransferRecord{0x81, 512, 512, 0});
    device.recordIsoUrb(instrument::IsoUrbRecord{});
    EXPECT_TRUE(device.isoPackets(0x82).empty());
    EXPECT_TRUE(device.isoPackets(0x03).empty());
    EXPECT_TRUE(device.setups().empty());
    EXPECT_TRUE(device.transfers(0x81).empty());
    EXPECT_TRUE(device.isoUrbs(0).empty());
    device.recordPipeReset(0x82);
    EXPECT_EQ(device.pipeResets(0x82), 1u);  // counted all the same
}

}  // namespace
