// Start frames: a handle's schedule continues from one request to the next,
// restarts 5 frames ahead of the bus for a handle's first request, when the
// plan has fallen 1024 frames or more behind the bus, or when a packet-record
// writer asks, never onto frames outstanding sub-requests hold and never
// beyond the window the stack accepts (a request that would reach beyond it
// waits); and a stream of back-to-back requests covers every (micro)frame
// exactly once.

#include "isoch_rig.h"

#include <ntddk.h>

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <deque>

namespace isochtest {
namespace {

// Full speed, 192-byte packets: one frame per URB, so the URB log is the schedule.
constexpr std::uint32_t kFsPacket = 192;

std::uint32_t lastStartFrame(IsochRig& rig, std::uint8_t endpoint)
{
    auto urbs = rig.urbs(endpoint);
    EXPECT_FALSE(urbs.empty());
    return urbs.empty() ? 0 : urbs.back().startFrame;
}

// A handle's first sub-request starts 5 frames ahead of the bus wherever the frame counter
// stands, also just before it wraps: a plan at frame 0 that lies ahead of the bus would keep
// the first packets waiting until the counter wraps.
struct FirstFrameCase {
    std::uint32_t busFrame;
    std::uint32_t expectedStart;
};

const FirstFrameCase kFirstFrames[] = {
    {6000u, 6005u},
    {0x80000000u, 0x80000005u},
    {0xFFFFFBFFu, 0xFFFFFC04u},
    {0xFFFFFC00u, 0xFFFFFC05u},
    {0xFFFFFC01u, 0xFFFFFC06u},
    {0xFFFFFF00u, 0xFFFFFF05u},
    {0xFFFFFFFDu, 0x2u},
};

TEST(IsochSchedule, FirstSubRequestOfAHandleStartsAheadOfTheBus)
{
    for (const FirstFrameCase& c : kFirstFrames) {
        IsochRig rig(isochInstrument(instrument::Speed::Full, kFsPacket, 1, c.busFrame));
        auto handle = rig.open(0x82);
        ASSERT_EQ(rig.busFrame(), c.busFrame);
        std::vector<std::uint8_t> buffer(kFsPacket, 0);
        IsochRig::Op op = rig.startRead(handle, buffer);
        EXPECT_EQ(lastStartFrame(rig, 0x82), c.expectedStart) << c.busFrame;
        // Done in the sixth frame from now, not after a wrap of the counter.
        Outcome outcome = rig.wait(op, 7'000);
        EXPECT_TRUE(outcome.completed) << c.busFrame;
        EXPECT_EQ(outcome.status, STATUS_SUCCESS) << c.busFrame;
        EXPECT_EQ(outcome.information, kFsPacket) << c.busFrame;
        EXPECT_EQ(le32(buffer.data()), c.expectedStart) << c.busFrame;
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

void PrintTo(const DriftCase& c, std::ostream* os)
{
    *os << c.name;
}

const DriftCase kDrift[] = {
    {"Planned4100Bus5000", 4100, 5000, 4100, false}, {"Planned4100Bus5000RecordRead", 4100, 5000, 4100, true},
    {"Planned3000Bus5000", 3000, 5000, 5005, false}, {"Planned3000Bus5000RecordRead", 3000, 5000, 5005, true},
    {"Behind1023", 7000, 8023, 7000, false},         {"Behind1024", 7000, 8024, 8029, false},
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
    IsochRig rig(c.recordRead ? isochInstrument(instrument::Speed::High, 512, 1, firstBus)
                              : isochInstrument(instrument::Speed::Full, kFsPacket, 1, firstBus));
    auto handle = rig.open(0x82);
    if (c.recordRead) {
        ASSERT_EQ(rig.enablePacketRecords(handle), 0);
    }
    std::vector<std::uint8_t> first(length, 0);
    ASSERT_EQ(rig.busFrame(), firstBus);
    ASSERT_TRUE(rig.read(handle, first).completed);
    ASSERT_EQ(lastStartFrame(rig, 0x82), firstBus + 5);

    rig.runToFrame(c.bus);
    std::vector<std::uint8_t> second(length, 0), third(length, 0);
    IsochRig::Op op = rig.startRead(handle, second);
    EXPECT_EQ(lastStartFrame(rig, 0x82), c.expected);
    IsochRig::Op next = rig.startRead(handle, third);
    EXPECT_EQ(lastStartFrame(rig, 0x82), c.expected + frames);
    EXPECT_TRUE(rig.wait(op).completed);
    EXPECT_TRUE(rig.wait(next).completed);
}

INSTANTIATE_TEST_SUITE_P(Isoch, IsochDrift, ::testing::ValuesIn(kDrift),
                         [](const auto& info) { return std::string(info.param.name); });

// A plan 1024 frames ahead of the bus would be refused by the stack: a request that reaches
// that far behind the handle's outstanding ones is held, nothing of it is sent and the ones
// before it are not touched; once enough of their frames have passed it continues the
// schedule without a gap.
TEST(IsochSchedule, RequestReachingBeyondTheWindowWaitsUntilEarlierFramesPass)
{
    IsochRig rig(isochInstrument(instrument::Speed::Full, kFsPacket, 1, 6000));
    auto handle = rig.open(0x82);
    std::vector<std::uint8_t> first(600 * kFsPacket, 0), second(600 * kFsPacket, 0);
    const std::uint32_t bus = rig.busFrame();
    IsochRig::Op op = rig.startRead(handle, first);
    ASSERT_EQ(rig.urbs(0x82).size(), 600u);
    EXPECT_EQ(rig.urbs(0x82).front().startFrame, bus + 5);

    // Its last sub-request would start at bus + 1204.
    IsochRig::Op next = rig.startRead(handle, second);
    EXPECT_FALSE(rig.wait(next, 100'000).completed);
    EXPECT_EQ(rig.urbs(0x82).size(), 600u);

    // By bus + 181 it reaches bus + 1204 within the window.
    rig.runToFrame(bus + 182);
    auto urbs = rig.urbs(0x82);
    ASSERT_EQ(urbs.size(), 1200u);
    for (std::size_t s = 0; s < urbs.size(); s++) {
        ASSERT_EQ(urbs[s].startFrame, bus + 5 + s) << s;
    }
    Outcome a = rig.wait(op), b = rig.wait(next);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.information, 600u * kFsPacket);
    EXPECT_EQ(b.status, STATUS_SUCCESS);
    EXPECT_EQ(b.information, 600u * kFsPacket);
    EXPECT_EQ(le32(&second[0]), bus + 605);
    EXPECT_EQ(rig.device().isoPackets(0x82).size(), 1200u);
}

// A plan left far ahead by a request that ended early (cancelled) holds no frames: the next
// request restarts ahead of the bus instead of being refused.
TEST(IsochSchedule, PlanLeftAheadByACancelledRequestRestarts)
{
    IsochRig rig(isochInstrument(instrument::Speed::Full, kFsPacket, 1, 6000));
    auto handle = rig.open(0x82);
    std::vector<std::uint8_t> cancelled(1000 * kFsPacket, 0), next(100 * kFsPacket, 0);
    IsochRig::Op op = rig.startRead(handle, cancelled);
    rig.runFor(20'000);
    rig.cancel(op);
    ASSERT_EQ(rig.wait(op).status, STATUS_CANCELLED);

    const std::uint32_t bus = rig.busFrame();
    Outcome outcome = rig.read(handle, next);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(outcome.information, 100u * kFsPacket);
    EXPECT_EQ(rig.urbs(0x82)[1000].startFrame, bus + 5);
}

// A packet-record writer's restart moves the schedule ahead to the bus + 5, but never back
// onto frames the handle's outstanding sub-requests hold: there it keeps the plan.
TEST(IsochSchedule, WriterRestartNeverGoesBackOntoHeldFrames)
{
    IsochRig rig(isochInstrument(instrument::Speed::High, 512, 1));
    auto handle = rig.open(0x03);
    ASSERT_EQ(rig.enablePacketRecords(handle), 0);
    // 100 sub-requests of one frame (8 packets), then a second write that asks for a restart
    // in the first record of each of its 4 sub-requests.
    std::vector<std::uint8_t> first(100 * 4224, 0), second(4 * 4224, 0);
    for (std::size_t k = 0; k < 800; k++) {
        setRecord(first, k, Record{0, 0, 512});
    }
    for (std::size_t k = 0; k < 32; k++) {
        setRecord(second, k, Record{0, k % 8 == 0 ? 1u : 0u, 512});
    }
    const std::uint32_t bus = rig.busFrame();
    IsochRig::Op a = rig.startWrite(handle, first);
    IsochRig::Op b = rig.startWrite(handle, second);
    auto urbs = rig.urbs(0x03);
    ASSERT_EQ(urbs.size(), 104u);
    for (std::size_t s = 0; s < urbs.size(); s++) {
        ASSERT_EQ(urbs[s].startFrame, bus + 5 + s) << s;
    }
    EXPECT_EQ(rig.wait(a).status, STATUS_SUCCESS);
    EXPECT_EQ(rig.wait(b).status, STATUS_SUCCESS);
    // Every microframe carried exactly one packet.
    auto packets = rig.device().isoPackets(0x03);
    ASSERT_EQ(packets.size(), 832u);
    for (std::size_t i = 1; i < packets.size(); i++) {
        const auto& x = packets[i - 1].when;
        const auto& y = packets[i].when;
        ASSERT_EQ(std::uint64_t(y.frame) * 8 + y.microframe, std::uint64_t(x.frame) * 8 + x.microframe + 1) << i;
    }
}

// The largest request per speed, packet size and mode: one sub-request more cannot be planned
// inside the window from a restart and is refused at once with STATUS_INVALID_BUFFER_SIZE.
struct WindowCase {
    const char* name;
    instrument::Speed speed;
    std::uint16_t maxPacket;
    std::uint8_t interval;
    std::uint8_t endpoint;
    bool packetRecords;
    std::uint32_t framesPerUrb;
    std::uint32_t packetsPerUrb;
    std::uint32_t largestUrbs;
};

void PrintTo(const WindowCase& c, std::ostream* os)
{
    *os << c.name;
}

const WindowCase kWindows[] = {
    {"FullSpeedRead", instrument::Speed::Full, 192, 1, 0x82, false, 1, 1, 1019},
    {"FullSpeedRecordRead", instrument::Speed::Full, 192, 1, 0x82, true, 4, 4, 255},
    {"FullSpeedRecordWrite", instrument::Speed::Full, 192, 1, 0x03, true, 1, 1, 1019},
    {"FullSpeedSmallPacketWrite", instrument::Speed::Full, 64, 1, 0x03, false, 1, 1, 1019},
    {"HighSpeedRead", instrument::Speed::High, 512, 1, 0x82, false, 1, 8, 1019},
    {"HighSpeedRecordRead", instrument::Speed::High, 512, 1, 0x82, true, 4, 32, 255},
    {"HighSpeedInterval3Write", instrument::Speed::High, 512, 3, 0x03, false, 1, 2, 1019},
};

class IsochWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(IsochWindow, LargestRequestFitsAndOneSubRequestMoreIsRefused)
{
    const WindowCase& c = GetParam();
    IsochRig rig(isochInstrument(c.speed, c.maxPacket, c.interval));
    auto handle = rig.open(c.endpoint);
    if (c.packetRecords) {
        ASSERT_EQ(rig.enablePacketRecords(handle), 0);
    }
    const std::size_t unit = std::size_t(c.packetsPerUrb) * (c.maxPacket + (c.packetRecords ? 16 : 0));
    auto run = [&](std::uint32_t urbCount) {
        std::vector<std::uint8_t> buffer(urbCount * unit, 0);
        if (c.packetRecords && c.endpoint == 0x03) {
            for (std::size_t k = 0; k < std::size_t(urbCount) * c.packetsPerUrb; k++) {
                setRecord(buffer, k, Record{0, 0, c.maxPacket});
            }
        }
        return c.endpoint == 0x82 ? rig.read(handle, buffer) : rig.write(handle, buffer);
    };

    const std::uint32_t bus = rig.busFrame();
    Outcome largest = run(c.largestUrbs);
    ASSERT_TRUE(largest.completed);
    EXPECT_EQ(largest.status, STATUS_SUCCESS);
    EXPECT_EQ(largest.information, std::uint64_t(c.largestUrbs) * c.packetsPerUrb * c.maxPacket);
    auto urbs = rig.urbs(c.endpoint);
    ASSERT_EQ(urbs.size(), c.largestUrbs);
    EXPECT_EQ(urbs.front().startFrame, bus + 5);
    EXPECT_LT(urbs.back().startFrame - bus, 1024u);
    EXPECT_GE(urbs.back().startFrame - bus, 1024u - c.framesPerUrb);
    for (const auto& transfer : rig.device().transfers(c.endpoint)) {
        ASSERT_EQ(transfer.usbdStatus, 0);
    }

    Outcome tooLarge = run(c.largestUrbs + 1);
    ASSERT_TRUE(tooLarge.completed);
    EXPECT_EQ(tooLarge.status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(tooLarge.information, 0u);
    EXPECT_EQ(rig.urbs(c.endpoint).size(), c.largestUrbs);
}

INSTANTIATE_TEST_SUITE_P(Isoch, IsochWindow, ::testing::ValuesIn(kWindows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IsochSchedule, ReadInPacketRecordModePlansFourFramesAhead)
{
    IsochRig rig(isochInstrument(instrument::Speed::High, 512, 1));
    auto handle = rig.open(0x82);
    ASSERT_EQ(rig.enablePacketRecords(handle), 0);
    std::vector<std::uint8_t> a(16896, 0), b(16896, 0);
    IsochRig::Op first = rig.startRead(handle, a);
    IsochRig::Op second = rig.startRead(handle, b);
    auto urbs = rig.urbs(0x82);
    ASSERT_EQ(urbs.size(), 2u);
    EXPECT_EQ(urbs[1].startFrame, urbs[0].startFrame + 4);
    EXPECT_TRUE(rig.wait(first).completed);
    EXPECT_TRUE(rig.wait(second).completed);
}

TEST(IsochSchedule, WriterRestartFlagRestartsAheadOfTheBus)
{
    for (bool restart : {false, true}) {
        IsochRig rig(isochInstrument(instrument::Speed::High, 512, 1));
        auto handle = rig.open(0x03);
        ASSERT_EQ(rig.enablePacketRecords(handle), 0);
        // Two sub-requests of 8 packets; the second asks for a restart.
        std::vector<std::uint8_t> first(2 * 4224, 0);
        for (std::size_t k = 0; k < 16; k++) {
            setRecord(first, k, Record{0, 0, 512});
        }
        const std::uint32_t bus = rig.busFrame();
        ASSERT_TRUE(rig.write(handle, first).completed);
        const std::uint32_t planned = bus + 5 + 2;

        rig.runToFrame(planned + 100);
        std::vector<std::uint8_t> second(2 * 4224, 0);
        for (std::size_t k = 0; k < 16; k++) {
            setRecord(second, k, Record{0, (restart && k == 8) ? 1u : 0u, 512});
        }
        IsochRig::Op op = rig.startWrite(handle, second);
        auto urbs = rig.urbs(0x03);
        ASSERT_EQ(urbs.size(), 4u);
        EXPECT_EQ(urbs[2].startFrame, planned) << restart;  // the first record has no flag
        EXPECT_EQ(urbs[3].startFrame, restart ? rig.busFrame() + 5 : planned + 1) << restart;
        EXPECT_TRUE(rig.wait(op).completed);
    }
}

TEST(IsochSchedule, RestartFlagOutsidePacketRecordModeIsData)
{
    IsochRig rig(isochInstrument(instrument::Speed::Full, kFsPacket, 1));
    auto handle = rig.open(0x03);
    std::vector<std::uint8_t> first(kFsPacket, 0x11);
    const std::uint32_t bus = rig.busFrame();
    ASSERT_TRUE(rig.write(handle, first).completed);
    rig.runToFrame(bus + 5 + 1 + 50);
    std::vector<std::uint8_t> second(kFsPacket, 0xFF);  // bytes 8-11 non-zero, but no records
    Outcome outcome = rig.write(handle, second);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(lastStartFrame(rig, 0x03), bus + 5 + 1);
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

void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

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

std::uint32_t packetsPerFrame(const StreamCase& c)
{
    return c.speed == instrument::Speed::High ? 8 : 1;
}

TEST_P(IsochStream, ReadsCoverEveryFrameOnceInOrder)
{
    const StreamCase& c = GetParam();
    IsochRig rig(isochInstrument(c.speed, c.maxPacket, 1, c.firstFrame));
    auto handle = rig.open(0x82);
    if (c.packetRecords) {
        ASSERT_EQ(rig.enablePacketRecords(handle), 0);
    }
    const std::uint32_t recordBytes = c.packetRecords ? 16 : 0;
    const std::uint32_t framesPerUnit = c.packetRecords ? 4 : 1;
    const std::uint32_t packetsPerRequest = std::uint32_t(c.unitsPerRequest) * framesPerUnit * packetsPerFrame(c);
    const std::size_t length = packetsPerRequest * (c.maxPacket + recordBytes);
    const int requests = 24;
    const int inFlight = 4;

    std::deque<std::vector<std::uint8_t>> buffers;
    std::deque<IsochRig::Op> ops;
    std::vector<std::uint32_t> seen;  // (micro)frame numbers in buffer order
    int started = 0;
    while (started < requests || !ops.empty()) {
        while (started < requests && int(ops.size()) < inFlight) {
            buffers.emplace_back(length, 0xAB);
            ops.push_back(rig.startRead(handle, buffers.back()));
            started++;
        }
        Outcome outcome = rig.wait(ops.front());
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
    auto packets = rig.device().isoPackets(0x82);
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
    IsochRig rig(isochInstrument(c.speed, c.maxPacket, 1, c.firstFrame));
    auto handle = rig.open(0x03);
    if (c.packetRecords) {
        ASSERT_EQ(rig.enablePacketRecords(handle), 0);
    }
    const std::uint32_t recordBytes = c.packetRecords ? 16 : 0;
    const std::uint32_t packetsPerRequest = std::uint32_t(c.unitsPerRequest) * packetsPerFrame(c);
    const std::size_t length = packetsPerRequest * (c.maxPacket + recordBytes);
    const int requests = 24;
    const int inFlight = 4;

    std::deque<std::vector<std::uint8_t>> buffers;
    std::deque<IsochRig::Op> ops;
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
            ops.push_back(rig.startWrite(handle, buffers.back()));
            started++;
        }
        Outcome outcome = rig.wait(ops.front());
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.information, std::uint64_t(packetsPerRequest) * c.maxPacket);
        ops.pop_front();
        buffers.pop_front();
    }

    auto packets = rig.device().isoPackets(0x03);
    ASSERT_EQ(packets.size(), std::size_t(sequence));
    for (std::size_t i = 0; i < packets.size(); i++) {
        ASSERT_EQ(packets[i].length, c.maxPacket) << i;
        ASSERT_EQ(le32(packets[i].bytes.data()), std::uint32_t(i)) << i;
        if (i > 0) {
            const auto& a = packets[i - 1].when;
            const auto& b = packets[i].when;
            const std::uint64_t na =
                c.speed == instrument::Speed::High ? std::uint64_t(a.frame) * 8 + a.microframe : a.frame;
            const std::uint64_t nb =
                c.speed == instrument::Speed::High ? std::uint64_t(b.frame) * 8 + b.microframe : b.frame;
            const std::uint64_t span = c.speed == instrument::Speed::High ? (1ull << 35) : (1ull << 32);
            ASSERT_EQ((nb + span - na) % span, 1u) << "packet " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Isoch, IsochStream, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace isochtest
