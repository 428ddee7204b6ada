// How a request on an isochronous pipe is cut: the unit its length must be a
// multiple of, the packets of each URB and the URB's size, for both speeds,
// intervals 1 to 4, reads and writes, with and without packet records.

#include "isoch_rig.h"

#include "host/machine.h"

#include <gtest/gtest.h>

#include <ostream>

namespace isochtest {
namespace {

// One pipe setup and the cut expected from it. The last three fields are written out as literals
// instead of being computed, so the test does not repeat the arithmetic it checks. In each row
// unit is packetsPerUrb x (maxPacket + 16 with records): 4 x (192 + 16) = 832 for
// FullSpeedRecordRead192. A new row must keep that relation, or the packet counts derived from it
// go wrong.
struct GeometryCase {
    const char* name;
    instrument::Speed speed;
    std::uint16_t maxPacket;
    std::uint8_t interval;
    bool packetRecords;
    bool read;
    std::uint32_t unit;           // request lengths are multiples of it
    std::uint32_t packetsPerUrb;  // P
    std::uint16_t urbBytes;       // 152 + 12 x P
};

void PrintTo(const GeometryCase& c, std::ostream* os)
{
    *os << c.name;
}

// At high speed a plain transfer or a record write puts one frame's packets in a URB: 8, 4, 2 or 1
// for intervals 1 to 4. A record read takes four frames' worth, at full speed too.
// HighSpeedRecordReadI3 thus has 2 packets a frame x 4 = 8, and 8 x 528 = 4224 bytes.
const GeometryCase kGeometry[] = {
    {"FullSpeedRead64", instrument::Speed::Full, 64, 1, false, true, 64, 1, 164},
    {"FullSpeedWrite64", instrument::Speed::Full, 64, 1, false, false, 64, 1, 164},
    {"FullSpeedRecordRead192", instrument::Speed::Full, 192, 1, true, true, 832, 4, 200},
    {"FullSpeedRecordWrite192", instrument::Speed::Full, 192, 1, true, false, 208, 1, 164},
    {"HighSpeedRecordReadI1", instrument::Speed::High, 512, 1, true, true, 16896, 32, 536},
    {"HighSpeedRecordWriteI1", instrument::Speed::High, 512, 1, true, false, 4224, 8, 248},
    {"HighSpeedReadI1", instrument::Speed::High, 512, 1, false, true, 4096, 8, 248},
    {"HighSpeedReadI2", instrument::Speed::High, 512, 2, false, true, 2048, 4, 200},
    {"HighSpeedReadI3", instrument::Speed::High, 512, 3, false, true, 1024, 2, 176},
    {"HighSpeedReadI4", instrument::Speed::High, 512, 4, false, true, 512, 1, 164},
    {"HighSpeedRecordReadI3", instrument::Speed::High, 512, 3, true, true, 4224, 8, 248},
    {"HighSpeedRecordWriteI3", instrument::Speed::High, 512, 3, true, false, 1056, 2, 176},
    {"HighSpeedWriteI2", instrument::Speed::High, 256, 2, false, false, 1024, 4, 200},
};

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

// Bit 7 of an endpoint address marks the IN direction, so reads need 0x82 and writes 0x03.
std::uint8_t endpointFor(const GeometryCase& c)
{
    return c.read ? 0x82 : 0x03;
}

Outcome transfer(IsochRig& rig, IsochRig::Handle handle, bool read, std::vector<std::uint8_t>& buffer)
{
    return read ? rig.read(handle, buffer) : rig.write(handle, buffer);
}

// Two units are the shortest length that shows a split: every row must give exactly two URBs, each
// of the size in the table.
TEST_P(Geometry, TwoUnitsMakeTwiceTheUrbsOfTheirSize)
{
    const GeometryCase& c = GetParam();
    IsochRig rig(isochInstrument(c.speed, c.maxPacket, c.interval));
    auto handle = rig.open(endpointFor(c));
    if (c.packetRecords) {
        ASSERT_EQ(rig.enablePacketRecords(handle), 0);
    }

    const std::uint32_t recordBytes = c.packetRecords ? 16 : 0;
    // For FullSpeedRecordRead192 this is 2 x 832 / 208 = 8 packets, which at 4 a URB makes the two
    // URBs expected below.
    const std::uint32_t packets = 2 * c.unit / (c.maxPacket + recordBytes);
    std::vector<std::uint8_t> buffer(2 * c.unit, 0);
    // Only a record write needs its records filled in beforehand, here each with a full packet;
    // for a record read they are output.
    for (std::uint32_t k = 0; c.packetRecords && !c.read && k < packets; k++) {
        setRecord(buffer, k, Record{0, 0, c.maxPacket});
    }

    Outcome outcome = transfer(rig, handle, c.read, buffer);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status, 0);
    // The byte count covers packet data only: 8 x 192 = 1536 for a record read whose buffer is
    // 1664 bytes long.
    EXPECT_EQ(outcome.information, std::uint64_t(packets) * c.maxPacket);
    EXPECT_EQ(outcome.priorityBoost, 8);  // the waiting thread gets the sound boost

    auto urbs = rig.urbs(endpointFor(c));
    ASSERT_EQ(urbs.size(), packets / c.packetsPerUrb);
    for (const auto& urb : urbs) {
        EXPECT_EQ(urb.numberOfPackets, c.packetsPerUrb);
        EXPECT_EQ(urb.headerLength, c.urbBytes);
        EXPECT_EQ(urb.transferBufferLength, c.packetsPerUrb * c.maxPacket);
        // An exact comparison: bit 0 is the IN direction, and a short-transfer or
        // start-as-soon-as-possible flag would fail it as well.
        EXPECT_EQ(urb.transferFlags, c.read ? 1u : 0u);
        // Packet j owns the slot at j x M; reads ask for no length, writes give the full slot.
        ASSERT_EQ(urb.packetOffsets.size(), c.packetsPerUrb);
        for (std::uint32_t j = 0; j < c.packetsPerUrb; j++) {
            EXPECT_EQ(urb.packetOffsets[j], j * c.maxPacket) << j;
            EXPECT_EQ(urb.packetLengths[j], c.read ? 0u : c.maxPacket) << j;
        }
    }
    EXPECT_EQ(rig.device().isoPackets(endpointFor(c)).size(), packets);
}

// Every bad length goes through the same handle, and the URB list is checked once after the loop,
// so a single URB sent for any of them fails the test.
TEST_P(Geometry, LengthOffTheUnitFailsBeforeAnythingMoves)
{
    const GeometryCase& c = GetParam();
    IsochRig rig(isochInstrument(c.speed, c.maxPacket, c.interval));
    auto handle = rig.open(endpointFor(c));
    if (c.packetRecords) {
        ASSERT_EQ(rig.enablePacketRecords(handle), 0);
    }

    const std::uint32_t packetSlot = c.maxPacket + (c.packetRecords ? 16 : 0);
    std::vector<std::uint32_t> lengths = {c.unit + 1, c.unit - 1};
    // With one packet per URB, unit + packetSlot would be two whole units and a valid length. With
    // more it is not: 832 + 208 = 1040 holds five packets where URBs take four.
    if (c.packetsPerUrb > 1) {
        lengths.push_back(c.unit + packetSlot);  // whole packets, but not whole URBs
    }
    for (std::uint32_t length : lengths) {
        std::vector<std::uint8_t> buffer(length, 0);
        Outcome outcome = transfer(rig, handle, c.read, buffer);
        ASSERT_TRUE(outcome.completed) << length;
        EXPECT_EQ(outcome.status, STATUS_INVALID_PARAMETER) << length;
        EXPECT_EQ(outcome.information, 0u) << length;
    }
    EXPECT_TRUE(rig.urbs(endpointFor(c)).empty());
}

INSTANTIATE_TEST_SUITE_P(Isoch, Geometry, ::testing::ValuesIn(kGeometry),
                         [](const auto& info) { return std::string(info.param.name); });

// Without records the unit is one 64-byte packet, so 640 bytes make ten URBs of 152 + 12 = 164
// bytes, while 650 leaves 10 bytes over and is refused.
TEST(IsochGeometry, FullSpeedTenPacketsMakeTenUrbsAnd650Fails)
{
    IsochRig rig(isochInstrument(instrument::Speed::Full, 64, 1));
    auto handle = rig.open(0x82);
    std::vector<std::uint8_t> buffer(640, 0);
    Outcome outcome = rig.read(handle, buffer);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.information, 640u);
    auto urbs = rig.urbs(0x82);
    ASSERT_EQ(urbs.size(), 10u);
    for (const auto& urb : urbs) {
        EXPECT_EQ(urb.headerLength, 164);
    }

    std::vector<std::uint8_t> odd(650, 0);
    outcome = rig.read(handle, odd);
    EXPECT_EQ(outcome.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(outcome.information, 0u);
}

TEST(IsochGeometry, RecordReadOfTwoUnitsSplitsRecordsBetweenItsSubRequests)
{
    IsochRig rig(isochInstrument(instrument::Speed::High, 512, 1));
    auto handle = rig.open(0x82);
    ASSERT_EQ(rig.enablePacketRecords(handle), 0);
    // 33792 is 2 x 16896, or 64 packets of 512 + 16 bytes. The 64 records take 1024 bytes and the
    // data the other 32768, which is the count reported.
    std::vector<std::uint8_t> buffer(33792, 0xAB);
    Outcome outcome = rig.read(handle, buffer);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.information, 32768u);

    auto urbs = rig.urbs(0x82);
    ASSERT_EQ(urbs.size(), 2u);
    // Records 0-31 belong to the first URB, 32-63 to the second: their frames follow the URBs.
    for (std::size_t s = 0; s < 2; s++) {
        for (std::size_t i = 0; i < 32; i++) {
            Record r = recordAt(buffer, s * 32 + i);
            // startFrame counts frames and a record counts microframes, hence the factor 8. At
            // interval 1 each packet takes one microframe, so the 32 packets of a URB span four
            // frames.
            EXPECT_EQ(r.frameNumber, urbs[s].startFrame * 8 + i) << s << "/" << i;
            EXPECT_EQ(r.packetLength, 512u);
        }
    }
    // The data area begins after 64 records: slot k holds packet k's microframe number.
    for (std::size_t k = 0; k < 64; k++) {
        // Ties data to records: the instrument's number in the first four bytes of a slot must
        // equal the frame number in the record of the same index, so a shifted slot or record
        // shows up.
        EXPECT_EQ(le32(&buffer[1024 + k * 512]), recordAt(buffer, k).frameNumber) << k;
    }
}

struct UnusableCase {
    const char* name;
    instrument::Speed speed;
    std::uint16_t maxPacket;
    std::uint8_t interval;
};

void PrintTo(const UnusableCase& c, std::ostream* os)
{
    *os << c.name;
}

// High-speed intervals outside 1 to 4, and packets of 0 bytes without records, give no unit to cut
// by.
const UnusableCase kUnusable[] = {
    {"HighSpeedInterval0", instrument::Speed::High, 512, 0},   {"HighSpeedInterval5", instrument::Speed::High, 512, 5},
    {"HighSpeedInterval16", instrument::Speed::High, 512, 16}, {"HighSpeedPacketSize0", instrument::Speed::High, 0, 1},
    {"FullSpeedPacketSize0", instrument::Speed::Full, 0, 1},
};

class UnusableGeometry : public ::testing::TestWithParam<UnusableCase> {};

// 4096 bytes is a whole number of units for 512-byte packets at any interval from 1 to 4, so the
// length cannot be the cause of the refusal. The status differs too: a bad length gives
// STATUS_INVALID_PARAMETER, a pipe without a unit STATUS_INVALID_DEVICE_REQUEST.
TEST_P(UnusableGeometry, PipeWithoutUnitRefusesReadsAndWrites)
{
    const UnusableCase& c = GetParam();
    IsochRig rig(isochInstrument(c.speed, c.maxPacket, c.interval));
    for (std::uint8_t endpoint : {std::uint8_t(0x82), std::uint8_t(0x03)}) {
        auto handle = rig.open(endpoint);
        std::vector<std::uint8_t> buffer(4096, 0);
        Outcome outcome = endpoint == 0x82 ? rig.read(handle, buffer) : rig.write(handle, buffer);
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(outcome.information, 0u);
        EXPECT_TRUE(rig.urbs(endpoint).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Isoch, UnusableGeometry, ::testing::ValuesIn(kUnusable),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace isochtest
