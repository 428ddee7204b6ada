// Packet records: the driver fills each packet's length, (micro)frame number
// and timestamp as its sub-request completes; records of sub-requests still
// in flight read 0xFFFFFFFF; short packets report their length and leave the
// rest of their slot alone.

#include "isoch_rig.h"

#include <gtest/gtest.h>

#include <ostream>

namespace isochtest {
namespace {

// One bus timing and the record values expected from it. The numbers depend on each other: stepUs
// is spacing times 1000 / frameFactor, so 4 microframes of 125 us make 500.
struct RecordCase {
    const char* name;
    instrument::Speed speed;
    std::uint16_t maxPacket;
    // Packets in one read sub-request, which spans four frames in each row: 8 packets 500 us apart
    // take 4000 us.
    std::uint32_t packetsPerUrb;
    std::int64_t stepUs;
    std::uint32_t frameFactor;  // record frame numbers per 1-ms frame
    // At high speed the period is 2 to the power (interval - 1) microframes, so interval 3 goes
    // with a spacing of 4.
    std::uint8_t interval = 1;
    std::uint32_t spacing = 1;  // record frame numbers from one packet to the next
};

// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const RecordCase& c, std::ostream* os)
{
    *os << c.name;
}

const RecordCase kRecords[] = {
    {"FullSpeed", instrument::Speed::Full, 192, 4, 1000, 1},
    {"HighSpeed", instrument::Speed::High, 512, 32, 125, 8},
    // One packet every 2 (4, 8) microframes: records follow the microframes the packets moved in.
    {"HighSpeedInterval2", instrument::Speed::High, 512, 16, 250, 8, 2, 2},
    {"HighSpeedInterval3", instrument::Speed::High, 512, 8, 500, 8, 3, 4},
    {"HighSpeedInterval4", instrument::Speed::High, 512, 4, 1000, 8, 4, 8},
};

class IsochRecords : public ::testing::TestWithParam<RecordCase> {};

// Checks each record against two independent sources: the start frame in the URB log, and the
// frame number the instrument put at the start of the packet's data.
TEST_P(IsochRecords, ReadRecordsCarryLengthFrameAndTime)
{
    const RecordCase& c = GetParam();
    IsochRig rig(isochInstrument(c.speed, c.maxPacket, c.interval));
    auto handle = rig.open(0x82);
    ASSERT_EQ(rig.enablePacketRecords(handle), 0);

    const std::uint32_t urbs = 3;
    const std::uint32_t packets = urbs * c.packetsPerUrb;
    // All the 16-byte records come first, then one full-size slot per packet. At full speed that
    // is 12 records in 192 bytes, then 12 slots of 192 bytes.
    std::vector<std::uint8_t> buffer(packets * (c.maxPacket + 16), 0xAB);
    const std::uint64_t startedUs = rig.nowUs();
    Outcome outcome = rig.read(handle, buffer);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status, 0);
    // The byte count covers packet data alone, not the records: 12 x 192 = 2304 at full speed.
    EXPECT_EQ(outcome.information, std::uint64_t(packets) * c.maxPacket);
    const std::uint64_t endedUs = rig.nowUs();

    auto log = rig.urbs(0x82);
    ASSERT_EQ(log.size(), urbs);
    std::int64_t previousLast = 0;
    for (std::uint32_t s = 0; s < urbs; s++) {
        const std::uint32_t first = s * c.packetsPerUrb;
        const Record last = recordAt(buffer, first + c.packetsPerUrb - 1);
        for (std::uint32_t i = 0; i < c.packetsPerUrb; i++) {
            const Record r = recordAt(buffer, first + i);
            EXPECT_EQ(r.packetLength, c.maxPacket);
            // High-speed records count microframes. With interval 2 and a start frame of 6010,
            // packet 3 is expected at 6010 x 8 + 3 x 2 = 48086.
            EXPECT_EQ(r.frameNumber, log[s].startFrame * c.frameFactor + i * c.spacing);
            // T - (P - 1 - i) x step: the last packet carries the completion time.
            EXPECT_EQ(r.timestampUs, last.timestampUs - std::int64_t(c.packetsPerUrb - 1 - i) * c.stepUs);
            // The data slot holds what the instrument sent in that (micro)frame.
            EXPECT_EQ(le32(&buffer[packets * 16 + std::size_t(first + i) * c.maxPacket]), r.frameNumber);
        }
        // The last packet is stamped with the time of the completion, which the bus makes
        // as soon as that packet's (micro)frame has ended.
        const std::uint64_t slotUs = 1000 / c.frameFactor;
        const std::uint64_t urbStartUs = rig.frameEndUs(log[s].startFrame) - 1000;
        // With a spacing above 1 the last packet moves before the fourth frame is over. For
        // interval 3 it is in slot 7 x 4 = 28, so completion is expected 29 x 125 = 3625 us after
        // the start.
        const std::uint32_t lastSlot = last.frameNumber - log[s].startFrame * c.frameFactor;
        EXPECT_EQ(last.timestampUs, std::int64_t(urbStartUs + (lastSlot + 1) * slotUs)) << s;
        // Completion comes after the last packet's (micro)frame, and before the wait returned.
        EXPECT_GE(last.timestampUs, std::int64_t(startedUs));
        EXPECT_LE(last.timestampUs, std::int64_t(endedUs));
        // Strictly later each time, so sub-requests stamped with one shared completion time would
        // fail.
        EXPECT_GT(last.timestampUs, previousLast);
        previousLast = last.timestampUs;
    }
    // High speed: 32 packets, the first 3875 us before the completion; full speed 3000.
    EXPECT_EQ(recordAt(buffer, c.packetsPerUrb - 1).timestampUs - recordAt(buffer, 0).timestampUs,
              std::int64_t(c.packetsPerUrb - 1) * c.stepUs);
}

// Stops the clock in the middle of a read and looks at the buffer, then lets the read finish and
// checks that real lengths have replaced the markers.
TEST_P(IsochRecords, RecordsOfSubRequestsInFlightReadAllOnes)
{
    const RecordCase& c = GetParam();
    IsochRig rig(isochInstrument(c.speed, c.maxPacket, c.interval));
    auto handle = rig.open(0x82);
    ASSERT_EQ(rig.enablePacketRecords(handle), 0);

    const std::uint32_t urbs = 3;
    const std::uint32_t packets = urbs * c.packetsPerUrb;
    std::vector<std::uint8_t> buffer(packets * (c.maxPacket + 16), 0xAB);
    IsochRig::Op op = rig.startRead(handle, buffer);
    const auto log = rig.urbs(0x82);
    // The three sub-requests must already be sent when startRead returns; the start frame used
    // below comes from this log.
    ASSERT_EQ(log.size(), urbs);
    const std::uint32_t start = log[0].startFrame;

    // Past the first sub-request's four frames, before the second's end.
    rig.runToFrame(start + 6);
    // A limit of 0 returns the buffer as it stands and leaves the operation pending for the second
    // wait.
    Outcome snapshot = rig.wait(op, 0);
    ASSERT_FALSE(snapshot.completed);
    for (std::uint32_t k = 0; k < packets; k++) {
        const Record r = recordAt(buffer, k);
        // The second sub-request covers start + 4 to start + 7, so at start + 6 the first group
        // alone has completed.
        if (k < c.packetsPerUrb) {
            EXPECT_EQ(r.packetLength, c.maxPacket) << k;
        } else {
            EXPECT_EQ(r.packetLength, 0xFFFFFFFFu) << k;
        }
    }
    EXPECT_TRUE(rig.wait(op).completed);
    for (std::uint32_t k = 0; k < packets; k++) {
        EXPECT_EQ(recordAt(buffer, k).packetLength, c.maxPacket) << k;
    }
}

TEST_P(IsochRecords, ShortPacketsReportTheirLengthAndLeaveTheirSlotsTail)
{
    const RecordCase& c = GetParam();
    IsochRig rig(isochInstrument(c.speed, c.maxPacket, c.interval));
    auto handle = rig.open(0x82);
    ASSERT_EQ(rig.enablePacketRecords(handle), 0);
    // Cuts the instrument's packets to 100 bytes, below the packet size of each case.
    rig.device().limitTransfers(0x82, 100);

    const std::uint32_t packets = 2 * c.packetsPerUrb;
    std::vector<std::uint8_t> buffer(packets * (c.maxPacket + 16), 0xAB);
    Outcome outcome = rig.read(handle, buffer);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.information, std::uint64_t(packets) * 100);
    for (std::uint32_t k = 0; k < packets; k++) {
        EXPECT_EQ(recordAt(buffer, k).packetLength, 100u) << k;
        // Slots stay a full packet size apart however little arrived, so a short packet does not
        // pull the next one forward.
        const std::uint8_t* slot = &buffer[packets * 16 + std::size_t(k) * c.maxPacket];
        EXPECT_EQ(le32(slot), recordAt(buffer, k).frameNumber) << k;
        // The 0xAB fill shows whether the tail was touched: at full speed, bytes 100 to 191 of
        // each slot must still hold it.
        for (std::uint32_t b = 100; b < c.maxPacket; b++) {
            ASSERT_EQ(slot[b], 0xAB) << "packet " << k << " byte " << b;
        }
    }
}

TEST_P(IsochRecords, WriteRecordsReportWhatWasSent)
{
    const RecordCase& c = GetParam();
    IsochRig rig(isochInstrument(c.speed, c.maxPacket, c.interval));
    auto handle = rig.open(0x03);
    ASSERT_EQ(rig.enablePacketRecords(handle), 0);

    // Full speed gives 1 packet per sub-request, high speed with interval 2 gives 8 / 2 = 4.
    const std::uint32_t perUrb = c.frameFactor / c.spacing;  // one frame per write sub-request
    const std::uint32_t packets = 3 * perUrb;
    std::vector<std::uint8_t> buffer(packets * (c.maxPacket + 16), 0x5A);
    for (std::uint32_t k = 0; k < packets; k++) {
        // For a write the length is input, telling the driver how much to send. Frame number and
        // timestamp start at 0, so what they hold afterwards came from the driver.
        setRecord(buffer, k, Record{0, 0, c.maxPacket});
    }
    Outcome outcome = rig.write(handle, buffer);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.information, std::uint64_t(packets) * c.maxPacket);

    auto log = rig.urbs(0x03);
    auto arrived = rig.device().isoPackets(0x03);
    ASSERT_EQ(log.size(), 3u);
    ASSERT_EQ(arrived.size(), packets);
    for (std::uint32_t k = 0; k < packets; k++) {
        const Record r = recordAt(buffer, k);
        const std::uint32_t s = k / perUrb;
        // With 4 packets per URB and spacing 2, packet 5 is the second of URB 1 and is expected 2
        // microframes after that URB starts.
        EXPECT_EQ(r.frameNumber, log[s].startFrame * c.frameFactor + (k % perUrb) * c.spacing) << k;
        // Puts the instrument's arrival time in the records' unit, microframes at high speed and
        // frames at full speed, so the record is also checked from the receiving end.
        const std::uint32_t where = c.speed == instrument::Speed::High
                                        ? arrived[k].when.frame * 8 + arrived[k].when.microframe
                                        : arrived[k].when.frame;
        EXPECT_EQ(r.frameNumber, where) << k;
        EXPECT_NE(r.timestampUs, 0) << k;
    }
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Isoch, IsochRecords, ::testing::ValuesIn(kRecords),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IsochRecordsWrite, DescriptorLengthsComeFromTheRecords)
{
    IsochRig rig(isochInstrument(instrument::Speed::High, 512, 1));
    auto handle = rig.open(0x03);
    ASSERT_EQ(rig.enablePacketRecords(handle), 0);
    // Room for 8 packets: 8 x 16 bytes of records plus 8 x 512 bytes of data.
    std::vector<std::uint8_t> buffer(4224, 0);
    for (std::uint32_t k = 0; k < 8; k++) {
        // Lengths 100 to 107 differ from packet to packet, so a swapped or repeated descriptor
        // would show.
        setRecord(buffer, k, Record{0, 0, 100 + k});
    }
    ASSERT_TRUE(rig.write(handle, buffer).completed);
    auto log = rig.urbs(0x03);
    // Eight packets, one per microframe, fill exactly one frame and so go out as a single URB.
    ASSERT_EQ(log.size(), 1u);
    ASSERT_EQ(log[0].packetLengths.size(), 8u);
    for (std::uint32_t k = 0; k < 8; k++) {
        EXPECT_EQ(log[0].packetLengths[k], 100 + k) << k;
    }
}

}  // namespace
}  // namespace isochtest
