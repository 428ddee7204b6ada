// Deep streams: K requests pending on one handle, each as long as the caller likes up to the
// largest that fits the window alone, more in all than the window holds. The requests that do
// not fit behind the earlier ones are held and go out as frames pass: every request succeeds,
// one (micro)frame follows the other from the first request to the last with no gap, no late
// packet and no restart, and the instrument moves each (micro)frame once. Requests held when
// the stream is cancelled, closed, suspended or unplugged end, each exactly once.

#include "isoch_rig.h"

#include <ntddk.h>

#include <corvane_public.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <ostream>

namespace isochtest {
namespace {

enum class Direction { Read, Write };

struct DeepRun {
    const char* name;
    instrument::Speed speed;
    Direction direction;
    bool records;
    std::uint32_t framesPerRequest;
    int pending;
    std::uint32_t frames;  // the stream's length; at least 100,000
};

void PrintTo(const DeepRun& run, std::ostream* os)
{
    *os << run.name;
}

constexpr std::uint8_t kIn = 0x82;
constexpr std::uint8_t kOut = 0x03;

std::uint16_t packetSize(instrument::Speed speed)
{
    return speed == instrument::Speed::High ? 512 : 192;
}

std::uint32_t packetsPerFrame(instrument::Speed speed)
{
    return speed == instrument::Speed::High ? 8 : 1;
}

std::uint64_t numberAt(instrument::Speed speed, const instrument::BusTime& when)
{
    return speed == instrument::Speed::High ? std::uint64_t(when.frame) * 8 + when.microframe : when.frame;
}

// The stream's requests and the checks made as each one completes.
class DeepStream {
public:
    explicit DeepStream(const DeepRun& run)
        : run_(run),
          rig_(isochInstrument(run.speed, packetSize(run.speed), 1)),
          m_(packetSize(run.speed)),
          recordBytes_(run.records ? 16 : 0),
          packets_(run.framesPerRequest * packetsPerFrame(run.speed)),
          length_(std::size_t(packets_) * (m_ + recordBytes_)),
          span_(run.speed == instrument::Speed::High ? (1ull << 35) : (1ull << 32))
    {
        handle_ = rig_.open(endpoint());
        if (run.records) {
            EXPECT_EQ(rig_.enablePacketRecords(handle_), 0);
        }
    }

    std::uint8_t endpoint() const { return run_.direction == Direction::Read ? kIn : kOut; }
    IsochRig& rig() { return rig_; }
    IsochRig::Handle handle() const { return handle_; }
    std::uint32_t packetsPerRequest() const { return packets_; }
    std::size_t length() const { return length_; }

    IsochRig::Op start(std::vector<std::uint8_t>& buffer)
    {
        buffer.assign(length_, 0);
        if (run_.direction == Direction::Read) {
            return rig_.startRead(handle_, buffer);
        }
        const std::size_t dataStart = std::size_t(packets_) * recordBytes_;
        for (std::uint32_t k = 0; k < packets_; k++) {
            if (run_.records) {
                setRecord(buffer, k, Record{0, 0, m_});
            }
            const std::uint32_t number = sequence_++;
            std::memcpy(&buffer[dataStart + std::size_t(k) * m_], &number, 4);
        }
        return rig_.startWrite(handle_, buffer);
    }

    // The request that completed: its packets follow the stream's last ones, and so do the
    // (micro)frames the instrument moved since the last check. False at the first break.
    bool check(const Outcome& outcome, const std::vector<std::uint8_t>& buffer, std::size_t index)
    {
        EXPECT_TRUE(outcome.completed) << "request " << index;
        EXPECT_EQ(outcome.status, STATUS_SUCCESS) << "request " << index;
        EXPECT_EQ(outcome.information, std::uint64_t(packets_) * m_) << "request " << index;
        if (outcome.status != STATUS_SUCCESS) {
            return false;
        }
        if (run_.direction == Direction::Read && !checkReadData(buffer, index)) {
            return false;
        }
        return checkInstrument(index);
    }

    std::uint64_t packetsMoved() const { return packetsAtDevice_; }

private:
    bool follows(std::uint64_t number, bool& have, std::uint64_t& last, const char* where, std::size_t index)
    {
        if (have && number != (last + 1) % span_) {
            ADD_FAILURE() << where << ": (micro)frame " << number << " after " << last << ", request " << index;
            return false;
        }
        have = true;
        last = number;
        return true;
    }

    bool checkReadData(const std::vector<std::uint8_t>& buffer, std::size_t index)
    {
        const std::size_t dataStart = std::size_t(packets_) * recordBytes_;
        const std::int64_t stepUs = run_.speed == instrument::Speed::High ? 125 : 1000;
        for (std::uint32_t k = 0; k < packets_; k++) {
            // A late packet leaves its slot as it was: zeros, which break the sequence.
            const std::uint64_t number = le32(&buffer[dataStart + std::size_t(k) * m_]);
            if (!follows(number % (1ull << 32), haveData_, lastData_, "read data", index)) {
                return false;
            }
            if (run_.records) {
                const Record record = recordAt(buffer, k);
                if (record.frameNumber != std::uint32_t(number) || record.packetLength != m_ ||
                    (haveTimestamp_ && record.timestampUs - lastTimestamp_ != stepUs)) {
                    ADD_FAILURE() << "record " << k << " of request " << index;
                    return false;
                }
                haveTimestamp_ = true;
                lastTimestamp_ = record.timestampUs;
            }
        }
        return true;
    }

    // Device records are checked and dropped as the stream goes, so that long streams stay small.
    bool checkInstrument(std::size_t index)
    {
        for (const auto& packet : rig_.device().isoPackets(endpoint())) {
            if (!follows(numberAt(run_.speed, packet.when), haveDevice_, lastDevice_, "at the instrument", index)) {
                return false;
            }
            if (run_.direction == Direction::Write &&
                (packet.length != m_ || le32(packet.bytes.data()) != std::uint32_t(packetsAtDevice_))) {
                ADD_FAILURE() << "packet " << packetsAtDevice_ << " arrived out of order or short";
                return false;
            }
            packetsAtDevice_++;
        }
        rig_.device().clearRecords();
        return true;
    }

    DeepRun run_;
    IsochRig rig_;
    IsochRig::Handle handle_ = 0;
    std::uint16_t m_;
    std::uint32_t recordBytes_;
    std::uint32_t packets_;
    std::size_t length_;
    std::uint64_t span_;
    std::uint32_t sequence_ = 0;
    bool haveData_ = false;
    std::uint64_t lastData_ = 0;
    bool haveTimestamp_ = false;
    std::int64_t lastTimestamp_ = 0;
    bool haveDevice_ = false;
    std::uint64_t lastDevice_ = 0;
    std::uint64_t packetsAtDevice_ = 0;
};

// The largest request of each kind, in frames (corvane_public.h).
constexpr std::uint32_t kLargest = CORVANE_ISOCH_MAX_FRAMES;
constexpr std::uint32_t kLargestRecordRead = CORVANE_ISOCH_MAX_RECORD_READ_FRAMES;

// Each speed, direction and mode once, with lengths from one unit to the largest and three
// to eight pending; each stream is at least 100,000 frames long.
const DeepRun kDeep[] = {
    {"FullSpeedReadLargestThreePending", instrument::Speed::Full, Direction::Read, false, kLargest, 3, 100'000},
    {"FullSpeedRecordReadLargestEightPending", instrument::Speed::Full, Direction::Read, true, kLargestRecordRead, 8,
     100'000},
    {"FullSpeedWrite340FramesSixPending", instrument::Speed::Full, Direction::Write, false, 340, 6, 100'000},
    {"FullSpeedRecordWriteOneFrameFivePending", instrument::Speed::Full, Direction::Write, true, 1, 5, 100'000},
    {"HighSpeedReadLargestEightPending", instrument::Speed::High, Direction::Read, false, kLargest, 8, 100'000},
    {"HighSpeedRecordReadOneUnitThreePending", instrument::Speed::High, Direction::Read, true, 4, 3, 100'000},
    {"HighSpeedWriteOneFrameFourPending", instrument::Speed::High, Direction::Write, false, 1, 4, 100'000},
    {"HighSpeedRecordWriteLargestSevenPending", instrument::Speed::High, Direction::Write, true, kLargest, 7, 100'000},
};

class IsochDeepStream : public ::testing::TestWithParam<DeepRun> {};

TEST_P(IsochDeepStream, EveryRequestSucceedsAndEveryFrameComesOnceInOrder)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Tens of seconds each under a sanitizer; the held tests run there.
    GTEST_SKIP() << "deep streams run in the native build only";
#endif
    const DeepRun& run = GetParam();
    DeepStream stream(run);
    const std::size_t requests = (run.frames + run.framesPerRequest - 1) / run.framesPerRequest;
    std::deque<std::vector<std::uint8_t>> buffers(run.pending);
    std::deque<IsochRig::Op> ops;
    std::size_t started = 0;
    std::size_t done = 0;
    while (done < requests) {
        while (started < requests && ops.size() < std::size_t(run.pending)) {
            ops.push_back(stream.start(buffers[started % run.pending]));
            started++;
        }
        Outcome outcome = stream.rig().wait(ops.front());
        ops.pop_front();
        ASSERT_TRUE(stream.check(outcome, buffers[done % run.pending], done));
        done++;
    }
    EXPECT_EQ(stream.packetsMoved(), std::uint64_t(requests) * stream.packetsPerRequest());
    EXPECT_GE(std::uint64_t(requests) * run.framesPerRequest, 100'000u);
}

INSTANTIATE_TEST_SUITE_P(Isoch, IsochDeepStream, ::testing::ValuesIn(kDeep),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace isochtest
