// Streams as a program runs them (corvane-ctl's stream command does the same):
// N reads of one length, K of them pending at a time, the next one issued as
// the oldest completes. Every read either is refused at once with the
// documented status (too long for the window alone), moving nothing, or
// carries consecutive (micro)frames: no gap, no late packet, no (micro)frame
// twice, timestamps rising.

#include "isoch_rig.h"

#include <ntddk.h>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <ostream>

namespace isochtest {
namespace {

struct StreamRun {
    instrument::Speed speed;
    bool packetRecords;
    std::size_t length;
    int requests;
    int pending;
};

struct StreamResult {
    std::vector<std::int32_t> statuses;  // per read, in order
    std::uint64_t packets = 0;           // packets carried by the reads that succeeded
};

std::uint16_t packetSize(instrument::Speed speed)
{
    return speed == instrument::Speed::High ? 512 : 192;
}

// (Micro)frame number of a packet the instrument moved.
std::uint64_t numberAt(instrument::Speed speed, const instrument::BusTime& when)
{
    return speed == instrument::Speed::High ? std::uint64_t(when.frame) * 8 + when.microframe : when.frame;
}

// Runs the stream and checks, as it goes, that the reads that succeed carry one (micro)frame
// after the other (from their data and, with records, from the records), that the instrument
// sent each (micro)frame once, and that a refused read moved nothing. Device records are
// checked and dropped after each read, so that long streams stay small.
StreamResult runStream(const StreamRun& run)
{
    const std::uint16_t m = packetSize(run.speed);
    const std::uint32_t recordBytes = run.packetRecords ? 16 : 0;
    const std::size_t packetsPerRead = run.length / (m + recordBytes);
    const std::uint32_t counterBits = run.speed == instrument::Speed::High ? 35 : 32;
    const std::uint64_t span = 1ull << counterBits;
    const std::int64_t stepUs = run.speed == instrument::Speed::High ? 125 : 1000;

    IsochRig rig(isochInstrument(run.speed, m, 1));
    auto handle = rig.open(0x82);
    if (run.packetRecords) {
        EXPECT_EQ(rig.enablePacketRecords(handle), 0);
    }

    StreamResult result;
    std::deque<std::vector<std::uint8_t>> buffers;
    std::deque<IsochRig::Op> ops;
    bool haveLast = false;
    std::uint64_t lastNumber = 0;  // last (micro)frame a read carried
    std::int64_t lastTimestamp = 0;
    bool haveDevice = false;
    std::uint64_t lastAtDevice = 0;  // last (micro)frame the instrument sent
    int started = 0;
    while (started < run.requests || !ops.empty()) {
        while (started < run.requests && int(ops.size()) < run.pending) {
            buffers.emplace_back(run.length, 0);
            ops.push_back(rig.startRead(handle, buffers.back()));
            started++;
        }
        Outcome outcome = rig.wait(ops.front());
        EXPECT_TRUE(outcome.completed);
        const std::size_t index = result.statuses.size();
        result.statuses.push_back(outcome.status);
        const auto& buffer = buffers.front();
        if (outcome.status != STATUS_SUCCESS) {
            EXPECT_EQ(outcome.information, 0u) << "read " << index;
        } else {
            EXPECT_EQ(outcome.information, packetsPerRead * m) << "read " << index;
            const std::size_t dataStart = packetsPerRead * recordBytes;
            for (std::size_t k = 0; k < packetsPerRead; k++) {
                const std::uint64_t number = le32(&buffer[dataStart + k * m]);
                // A late packet leaves its slot as it was: all zeros, frame 0 at best.
                if (haveLast) {
                    EXPECT_EQ(number, (lastNumber + 1) % span % (1ull << 32)) << "read " << index << " packet " << k;
                    if (number != (lastNumber + 1) % span % (1ull << 32)) {
                        return result;
                    }
                }
                if (run.packetRecords) {
                    const Record record = recordAt(buffer, k);
                    EXPECT_EQ(record.packetLength, m) << "read " << index << " packet " << k;
                    EXPECT_EQ(record.frameNumber, std::uint32_t(number)) << "read " << index << " packet " << k;
                    if (haveLast) {
                        EXPECT_EQ(record.timestampUs - lastTimestamp, stepUs) << "read " << index << " packet " << k;
                    }
                    lastTimestamp = record.timestampUs;
                }
                haveLast = true;
                lastNumber = number;
                result.packets++;
            }
        }
        for (const auto& packet : rig.device().isoPackets(0x82)) {
            const std::uint64_t number = numberAt(run.speed, packet.when);
            if (haveDevice) {
                EXPECT_EQ(number, (lastAtDevice + 1) % span) << "at the instrument, after read " << index;
                if (number != (lastAtDevice + 1) % span) {
                    return result;
                }
            }
            haveDevice = true;
            lastAtDevice = number;
        }
        rig.device().clearRecords();
        ops.pop_front();
        buffers.pop_front();
    }
    return result;
}

// The streams of corvane-ctl that used to overlap their own schedule or be refused beyond the
// window, and their neighbours.
struct CommandCase {
    const char* name;
    StreamRun run;
    std::map<int, std::int32_t> refused;  // read index (0-based) -> status; all others succeed
};

void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << c.name;
}

const CommandCase kCommands[] = {
    // --sim fullspeed stream --requests 1 --pending 1 --length 195648: 1019 frames.
    {"FullSpeed1019Frames", {instrument::Speed::Full, false, 195648, 1, 1}, {}},
    // --length 195840: 1020 frames, one more than the window holds from a restart.
    {"FullSpeed1020Frames", {instrument::Speed::Full, false, 195840, 1, 1}, {{0, STATUS_INVALID_BUFFER_SIZE}}},
    // --sim fullspeed stream --requests 6 --pending 3 --length 76800: reads 3 and 6 would
    // reach 1024 frames or more ahead of the bus behind the two before them, and wait.
    {"FullSpeedSixReadsOf400FramesThreePending", {instrument::Speed::Full, false, 76800, 6, 3}, {}},
    // --length 65280 (340 frames) and 65088 (339 frames): the first just reaches beyond the window.
    {"FullSpeedSixReadsOf340FramesThreePending", {instrument::Speed::Full, false, 340 * 192, 6, 3}, {}},
    {"FullSpeedSixReadsOf339FramesThreePending", {instrument::Speed::Full, false, 339 * 192, 6, 3}, {}},
    // --sim default stream --records --requests 1 --pending 1 --length 4325376: 256
    // sub-requests of four frames, 1024 frames.
    {"HighSpeedRecords1024Frames", {instrument::Speed::High, true, 4325376, 1, 1}, {{0, STATUS_INVALID_BUFFER_SIZE}}},
    {"HighSpeedRecords1020Frames", {instrument::Speed::High, true, 4325376 - 16896, 1, 1}, {}},
};

class IsochCommandStream : public ::testing::TestWithParam<CommandCase> {};

TEST_P(IsochCommandStream, RefusedAsDocumentedOrWhole)
{
    const CommandCase& c = GetParam();
    StreamResult result = runStream(c.run);
    ASSERT_EQ(result.statuses.size(), std::size_t(c.run.requests));
    std::uint64_t expectedPackets = 0;
    for (int i = 0; i < c.run.requests; i++) {
        auto refused = c.refused.find(i);
        const std::int32_t expected = refused == c.refused.end() ? STATUS_SUCCESS : refused->second;
        EXPECT_EQ(result.statuses[i], expected) << "read " << i << ": 0x" << std::hex << result.statuses[i];
        if (expected == STATUS_SUCCESS) {
            expectedPackets += c.run.length / (packetSize(c.run.speed) + (c.run.packetRecords ? 16 : 0));
        }
    }
    EXPECT_EQ(result.packets, expectedPackets);
}

INSTANTIATE_TEST_SUITE_P(Isoch, IsochCommandStream, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// Long streams: a million microframes at high speed, 100,000 frames at full speed, four
// reads pending, with and without packet records.
struct LongCase {
    const char* name;
    StreamRun run;
};

void PrintTo(const LongCase& c, std::ostream* os)
{
    *os << c.name;
}

const LongCase kLong[] = {
    // 977 reads of 128 frames (1024 microframes): 1,000,448 microframes.
    {"HighSpeed", {instrument::Speed::High, false, 1024 * 512, 977, 4}},
    {"HighSpeedRecords", {instrument::Speed::High, true, 1024 * 528, 977, 4}},
    // 400 reads of 250 frames; with records 500 reads of 200 (four frames per sub-request).
    {"FullSpeed", {instrument::Speed::Full, false, 250 * 192, 400, 4}},
    {"FullSpeedRecords", {instrument::Speed::Full, true, 200 * 208, 500, 4}},
};

class IsochLongStream : public ::testing::TestWithParam<LongCase> {};

TEST_P(IsochLongStream, EveryFrameExactlyOnceWithNoGapAndNoLatePacket)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A minute or more each under a sanitizer; the shorter streams above run there.
    GTEST_SKIP() << "long streams run in the native build only";
#endif
    const LongCase& c = GetParam();
    StreamResult result = runStream(c.run);
    ASSERT_EQ(result.statuses.size(), std::size_t(c.run.requests));
    for (std::size_t i = 0; i < result.statuses.size(); i++) {
        ASSERT_EQ(result.statuses[i], STATUS_SUCCESS) << "read " << i;
    }
    const std::uint64_t perRead = c.run.length / (packetSize(c.run.speed) + (c.run.packetRecords ? 16 : 0));
    EXPECT_EQ(result.packets, perRead * std::uint64_t(c.run.requests));
    EXPECT_GE(result.packets, c.run.speed == instrument::Speed::High ? 1'000'000u : 100'000u);
}

INSTANTIATE_TEST_SUITE_P(Isoch, IsochLongStream, ::testing::ValuesIn(kLong),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace isochtest
