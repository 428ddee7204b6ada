// Start frames: a handle's schedule continues from one request to the next,
// restarts FRAME_LEAD frames ahead of the bus when it has drifted more than
// FRAME_RESYNC_DISTANCE frames, or when a packet-record writer asks; and a
// stream of back-to-back requests covers every (micro)frame exactly once.

#include "isoch_bench.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <deque>

namespace isochtest {
namespace {

// Full speed, 192-byte packets: one frame per URB, so the URB log is the schedule.
constexpr std::uint32_t kFsPacket = 192;

std::uint32_t lastStartFrame(Bench& bench, std::uint8_t endpoint)
{
    auto urbs = bench.urbs(endpoint);
    EXPECT_FALSE(urbs.empty());
    return urbs.empty() ? 0 : urbs.back().startFrame;
}

// A handle's first sub-request is planned at frame 0: unless 0 lies fewer than 1024 frames
// from the bus (just before the frame counter wraps), it starts 5 frames ahead of the bus.
struct FirstFrameCase {
    std::uint32_t busFrame;
    std::uint32_t expectedStart;
};

const FirstFrameCase kFirstFrames[] = {
    {6000u, 6005u},
    {0x80000000u, 0x80000005u},
    {0xFFFFFBFFu, 0xFFFFFC04u},  // 0 is 1025 frames ahead: too far, restart
    {0xFFFFFC00u, 0xFFFFFC05u},  // 0 is 1024 frames ahead: the stack would refuse it, restart
    {0xFFFFFC01u, 0u},           // 0 is 1023 frames ahead: planned frame kept
    {0xFFFFFF00u, 0u},
};

TEST(IsochSchedule, FirstSubRequestOfAHandleIsPlannedAtFrameZero)
{
    for (const FirstFrameCase& c : kFirstFrames) {
        Bench bench(isochInstrument(instrument::Speed::Full, kFsPacket, 1, c.busFrame));
        auto handle = bench.open(0x82);
        ASSERT_EQ(bench.busFrame(), c.busFrame);
        std::vector<std::uint8_t> buffer(kFsPacket, 0);
        Bench::Op op = bench.startRead(handle, buffer);
        EXPECT_EQ(lastStartFrame(bench, 0x82), c.expectedStart) << c.busFrame;
        Outcome outcome = bench.wait(op);
        EXPECT_TRUE(outcome.completed);
        if (c.expectedStart != 0 || c.busFrame > 0xFFFFFC01u) {
            EXPECT_EQ(outcome.information, kFsPacket) << c.busFrame;
        }
    }
}

// The handle's planned frame against the bus: kept while it lies fewer than 1024 frames
// from it, otherwise restarted 5 frames ahead. Then the plan advances by F frames.
struct DriftCase {
    const char* name;
    std::uint32_t planned;   // the handle's next start frame
    std::uint32_t bus;       // the bus frame when the next request starts
    std::uint32_t expected;  // its first sub-request's start frame
    bool recordRead;         // high-speed read in packet-record mode (F = 4), else full speed (F = 1)
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

const DriftCase kDrift[] = {
    {"Planned4100Bus5000", 4100, 5000, 4100, false},
    {"Planned4100Bus5000RecordRead", 4100, 5000, 4100, true},
    {"Planned3000Bus5000", 3000, 5000, 5005, false},
    {"Planned3000Bus5000RecordRead", 3000, 5000, 5005, true},
    {"Behind1023", 7000, 8023, 7000, false},
    {"Behind1024", 7000, 8024, 8029, false},
    {"Behind1025", 7000, 8025, 8030, false},
};

class IsochDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(IsochDrift, PlannedFrameIsKeptWhileFewerThan1024FramesFromTheBus)
{
    const DriftCase& c = GetParam();
    const std::uint32_t frames = c.recordRead ? 4 : 1;
    const std::size_t length = c.recordRead ? 16896 : kFsPacket;  // one sub-request
    // The first read restarts at bus + 5 and plans the next one F frames later.
    const std::uint32_t firstBus = c.planned - frames - 5;
    Bench bench(c.recordRead ? isochInstrument(instrument::Speed::High, 512, 1, firstBus)
                             : isochInstrument(instrument::Speed::Full, kFsPacket, 1, firstBus));
    auto handle = bench.open(0x82);
    if (c.recordRead) {
        ASSERT_EQ(bench.enablePacketRecords(handle), 0);
    }
    std::vector<std::uint8_t> first(length, 0);
    ASSERT_EQ(bench.busFrame(), firstBus);
    ASSERT_TRUE(bench.read(handle, first).completed);
    ASSERT_EQ(lastStartFrame(bench, 0x82), firstBus + 5);

    bench.runToFrame(c.bus);
    std::vector<std::uint8_t> second(length, 0), third(length, 0);
    Bench::Op op = bench.startRead(handle, second);
    EXPECT_EQ(lastStartFrame(bench, 0x82), c.expected);
    Bench::Op next = bench.startRead(handle, third);
    EXPECT_EQ(lastStartFrame(bench, 0x82), c.expected + frames);
    EXPECT_TRUE(bench.wait(op).completed);
    EXPECT_TRUE(bench.wait(next).completed);
}

INSTANTIATE_TEST_SUITE_P(Isoch, IsochDrift, ::testing::ValuesIn(kDrift),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IsochSchedule, Plan1024FramesAheadRestarts)
{
    Bench bench(isochInstrument(instrument::Speed::Full, kFsPacket, 1, 6000));
    auto handle = bench.open(0x82);
    // 1100 one-frame sub-requests: from the 1020th on, the plan lies 1024 frames ahead of
    // the bus and restarts 5 frames ahead of it.
    std::vector<std::uint8_t> longRead(1100 * kFsPacket, 0);
    const std::uint32_t bus = bench.busFrame();
    Bench::Op op = bench.startRead(handle, longRead);
    auto urbs = bench.urbs(0x82);
    ASSERT_EQ(urbs.size(), 1100u);
    for (std::uint32_t s = 0; s < 1100; s++) {
        const std::uint32_t expected = s < 1019 ? bus + 5 + s : bus + 5 + (s - 1019);
        ASSERT_EQ(urbs[s].startFrame, expected) << s;
    }
    std::vector<std::uint8_t> next(kFsPacket, 0);
    Bench::Op nextOp = bench.startRead(handle, next);
    EXPECT_EQ(lastStartFrame(bench, 0x82), bus + 5 + 81);
    bench.cancel(op);
    EXPECT_TRUE(bench.wait(op).completed);
    EXPECT_TRUE(bench.wait(nextOp).completed);
}

TEST(IsochSchedule, ReadInPacketRecordModePlansFourFramesAhead)
{
    Bench bench(isochInstrument(instrument::Speed::High, 512, 1));
    auto handle = bench.open(0x82);
    ASSERT_EQ(bench.enablePacketRecords(handle), 0);
    std::vector<std::uint8_t> a(16896, 0), b(16896, 0);
    Bench::Op first = bench.startRead(handle, a);
    Bench::Op second = bench.startRead(handle, b);
    auto urbs = bench.urbs(0x82);
    ASSERT_EQ(urbs.size(), 2u);
    EXPECT_EQ(urbs[1].startFrame, urbs[0].startFrame + 4);
    EXPECT_TRUE(bench.wait(first).completed);
    EXPECT_TRUE(bench.wait(second).completed);
}

TEST(IsochSchedule, WriterRestartFlagRestartsAheadOfTheBus)
{
    for (bool restart : {false, true}) {
        Bench bench(isochInstrument(instrument::Speed::High, 512, 1));
        auto handle = bench.open(0x03);
        ASSERT_EQ(bench.enablePacketRecords(handle), 0);
        // Two sub-requests of 8 packets; the second asks for a restart.
        std::vector<std::uint8_t> first(2 * 4224, 0);
        for (std::size_t k = 0; k < 16; k++) {
            setRecord(first, k, Record{0, 0, 512});
        }
        const std::uint32_t bus = bench.busFrame();
        ASSERT_TRUE(bench.write(handle, first).completed);
        const std::uint32_t planned = bus + 5 + 2;

        bench.runToFrame(planned + 100);
        std::vector<std::uint8_t> second(2 * 4224, 0);
        for (std::size_t k = 0; k < 16; k++) {
            setRecord(second, k, Record{0, (restart && k == 8) ? 1u : 0u, 512});
        }
        Bench::Op op = bench.startWrite(handle, second);
        auto urbs = bench.urbs(0x03);
        ASSERT_EQ(urbs.size(), 4u);
        EXPECT_EQ(urbs[2].startFrame, planned) << restart;  // the first record has no flag
        EXPECT_EQ(urbs[3].startFrame, restart ? bench.busFrame() + 5 : planned + 1) << restart;
        EXPECT_TRUE(bench.wait(op).completed);
    }
}

TEST(IsochSchedule, RestartFlagOutsidePacketRecordModeIsData)
{
    Bench bench(isochInstrument(instrument::Speed::Full, kFsPacket, 1));
    auto handle = bench.open(0x03);
    std::vector<std::uint8_t> first(kFsPacket, 0x11);
    const std::uint32_t bus = bench.busFrame();
    ASSERT_TRUE(bench.write(handle, first).completed);
    bench.runToFrame(bus + 5 + 1 + 50);
    std::vector<std::uint8_t> second(kFsPacket, 0xFF);  // bytes 8-11 non-zero, but no records
    Outcome outcome = bench.write(handle, second);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(lastStartFrame(bench, 0x03), bus + 5 + 1);
}

// Continuity measured at the instrument: several requests pending at once on one handle.
struct StreamCase {
    const char* name;
    instrument::Speed speed;
    std::uint16_t maxPacket;
    bool packetRecords;
    std::uint32_t firstFrame;
    std::size_t unitsPerRequest;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const StreamCase kStreams[] = {
    {"FullSpeed", instrument::Speed::Full, 192, false, 6000, 3},
    {"FullSpeedRecords", instrument::Speed::Full, 192, true, 6000, 1},
    {"HighSpeed", instrument::Speed::High, 512, false, 6000, 2},
    {"HighSpeedRecords", instrument::Speed::High, 512, true, 6000, 1},
    {"FullSpeedAcrossWrap", instrument::Speed::Full, 192, false, 0xFFFFFFF0u, 2},
    {"HighSpeedAcrossWrap", instrument::Speed::High, 512, false, 0xFFFFFFF8u, 1},
    {"HighSpeedMicroframeWrap", instrument::Speed::High, 512, true, 0x1FFFFFFCu, 1},
};

class IsochStream : public ::testing::TestWithParam<StreamCase> {};

std::uint32_t packetsPerFrame(const StreamCase& c) { return c.speed == instrument::Speed::High ? 8 : 1; }

TEST_P(IsochStream, ReadsCoverEveryFrameOnceInOrder)
{
    const StreamCase& c = GetParam();
    Bench bench(isochInstrument(c.speed, c.maxPacket, 1, c.firstFrame));
    auto handle = bench.open(0x82);
    if (c.packetRecords) {
        ASSERT_EQ(bench.enablePacketRecords(handle), 0);
    }
    const std::uint32_t recordBytes = c.packetRecords ? 16 : 0;
    const std::uint32_t framesPerUnit = c.packetRecords ? 4 : 1;
    const std::uint32_t packetsPerRequest = std::uint32_t(c.unitsPerRequest) * framesPerUnit * packetsPerFrame(c);
    const std::size_t length = packetsPerRequest * (c.maxPacket + recordBytes);
    const int requests = 24;
    const int inFlight = 4;

    std::deque<std::vector<std::uint8_t>> buffers;
    std::deque<Bench::Op> ops;
    std::vector<std::uint32_t> seen;  // (micro)frame numbers in buffer order
    int started = 0;
    while (started < requests || !ops.empty()) {
        while (started < requests && int(ops.size()) < inFlight) {
            buffers.emplace_back(length, 0xAB);
            ops.push_back(bench.startRead(handle, buffers.back()));
            started++;
        }
        Outcome outcome = bench.wait(ops.front());
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.information, std::uint64_t(packetsPerRequest) * c.maxPacket);
        const auto& buffer = buffers.front();
        const std::size_t dataStart = std::size_t(packetsPerRequest) * recordBytes;
        for (std::uint32_t k = 0; k < packetsPerRequest; k++) {
            const std::uint8_t* slot = &buffer[dataStart + std::size_t(k) * c.maxPacket];
            const std::uint32_t number = le32(slot);
            for (std::uint32_t b = 0; b < c.maxPacket; b += 4) {
                ASSERT_EQ(le32(slot + b), number) << "packet " << k << " byte " << b;
            }
            if (c.packetRecords) {
                EXPECT_EQ(recordAt(buffer, k).frameNumber, number);
                EXPECT_EQ(recordAt(buffer, k).packetLength, c.maxPacket);
            }
            seen.push_back(number);
        }
        ops.pop_front();
        buffers.pop_front();
    }

    ASSERT_EQ(seen.size(), std::size_t(requests) * packetsPerRequest);
    for (std::size_t i = 1; i < seen.size(); i++) {
        ASSERT_EQ(seen[i], std::uint32_t(seen[i - 1] + 1)) << "at packet " << i;
    }
    // The instrument sent each packet once, in the same (micro)frames.
    auto packets = bench.device().isoPackets(0x82);
    ASSERT_EQ(packets.size(), seen.size());
    for (std::size_t i = 0; i < packets.size(); i++) {
        const std::uint32_t number = c.speed == instrument::Speed::High
                                         ? packets[i].when.frame * 8 + packets[i].when.microframe
                                         : packets[i].when.frame;
        ASSERT_EQ(number, seen[i]) << i;
    }
}

TEST_P(IsochStream, WritesArriveInConsecutiveFramesInOrder)
{
    const StreamCase& c = GetParam();
    Bench bench(isochInstrument(c.speed, c.maxPacket, 1, c.firstFrame));
    auto handle = bench.open(0x03);
    if (c.packetRecords) {
        ASSERT_EQ(bench.enablePacketRecords(handle), 0);
    }
    const std::uint32_t recordBytes = c.packetRecords ? 16 : 0;
    const std::uint32_t packetsPerRequest = std::uint32_t(c.unitsPerRequest) * packetsPerFrame(c);
    const std::size_t length = packetsPerRequest * (c.maxPacket + recordBytes);
    const int requests = 24;
    const int inFlight = 4;

    std::deque<std::vector<std::uint8_t>> buffers;
    std::deque<Bench::Op> ops;
    std::uint32_t sequence = 0;
    int started = 0;
    while (started < requests || !ops.empty()) {
        while (started < requests && int(ops.size()) < inFlight) {
            std::vector<std::uint8_t> buffer(length, 0);
            const std::size_t dataStart = std::size_t(packetsPerRequest) * recordBytes;
            for (std::uint32_t k = 0; k < packetsPerRequest; k++) {
                if (c.packetRecords) {
                    setRecord(buffer, k, Record{0, 0, c.maxPacket});
                }
                std::uint8_t* slot = &buffer[dataStart + std::size_t(k) * c.maxPacket];
                for (std::uint32_t b = 0; b + 4 <= c.maxPacket; b += 4) {
                    std::memcpy(slot + b, &sequence, 4);
                }
                sequence++;
            }
            buffers.push_back(std::move(buffer));
            ops.push_back(bench.startWrite(handle, buffers.back()));
            started++;
        }
        Outcome outcome = bench.wait(ops.front());
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.information, std::uint64_t(packetsPerRequest) * c.maxPacket);
        ops.pop_front();
        buffers.pop_front();
    }

    auto packets = bench.device().isoPackets(0x03);
    ASSERT_EQ(packets.size(), std::size_t(sequence));
    for (std::size_t i = 0; i < packets.size(); i++) {
        ASSERT_EQ(packets[i].length, c.maxPacket) << i;
        ASSERT_EQ(le32(packets[i].bytes.data()), std::uint32_t(i)) << i;
        if (i > 0) {
            const auto& a = packets[i - 1].when;
            const auto& b = packets[i].when;
            const std::uint64_t na = c.speed == instrument::Speed::High ? std::uint64_t(a.frame) * 8 + a.microframe : a.frame;
            const std::uint64_t nb = c.speed == instrument::Speed::High ? std::uint64_t(b.frame) * 8 + b.microframe : b.frame;
            const std::uint64_t span = c.speed == instrument::Speed::High ? (1ull << 35) : (1ull << 32);
            ASSERT_EQ((nb + span - na) % span, 1u) << "packet " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Isoch, IsochStream, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace isochtest
