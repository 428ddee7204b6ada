// Cancellation from the host: every outstanding sub-request is cancelled, the
// request completes once with the bytes of the sub-requests that succeeded,
// and the other requests of the stream go on. The race between the cancel
// routine and the last completion runs many times, in threaded mode too.

#include "isoch_rig.h"

#include "host/machine.h"

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <thread>

#include "framework/kernel.h"

namespace isochtest {
namespace {

// Bytes of the URBs that have completed successfully so far.
std::uint64_t movedByCompletedUrbs(IsochRig& rig, std::uint8_t endpoint)
{
    std::uint64_t moved = 0;
    for (const auto& urb : rig.device().transfers(endpoint)) {
        if (urb.usbdStatus == 0) {
            moved += urb.moved;
        }
    }
    return moved;
}

class CancelPending : public ::testing::TestWithParam<bool> {};

// Threaded: the cancelled sub-requests come back on several threads at once.
TEST_P(CancelPending, CancelOfAPendingReadCancelsItsOutstandingSubRequests)
{
    IsochRigOptions options;
    options.threaded = GetParam();
    IsochRig rig(isochInstrument(instrument::Speed::High, 512, 1), options);
    auto handle = rig.open(0x82);
    std::vector<std::uint8_t> cancelled(8 * 4096, 0), after(2 * 4096, 0);
    const std::uint32_t bus = rig.busFrame();
    IsochRig::Op op = rig.startRead(handle, cancelled);
    IsochRig::Op next = rig.startRead(handle, after);
    const std::uint32_t start = bus + 5;

    rig.runToFrame(start + 3);  // three sub-requests done, five outstanding
    rig.cancel(op);
    Outcome outcome = rig.wait(op);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status, STATUS_CANCELLED);
    EXPECT_EQ(outcome.information, movedByCompletedUrbs(rig, 0x82));  // the next read's are later
    EXPECT_GE(outcome.information, 2u * 4096);
    EXPECT_LT(outcome.information, 8u * 4096);
    // Each counted sub-request carries its frames' data, in the caller's slots.
    for (std::uint32_t s = 0; s < outcome.information / 4096; s++) {
        EXPECT_EQ(le32(&cancelled[s * 4096]), (start + s) * 8) << s;
    }

    // The request behind it was not touched.
    Outcome second = rig.wait(next);
    ASSERT_TRUE(second.completed);
    EXPECT_EQ(second.status, STATUS_SUCCESS);
    EXPECT_EQ(second.information, 2u * 4096);
    EXPECT_EQ(le32(&after[0]), (start + 8) * 8);
}

INSTANTIATE_TEST_SUITE_P(Isoch, CancelPending, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Threaded" : "Deterministic"); });

TEST(IsochCancel, CancelBeforeAnyFrameMovesNothing)
{
    for (bool records : {false, true}) {
        IsochRig rig(isochInstrument(instrument::Speed::High, 512, 1));
        auto handle = rig.open(0x82);
        if (records) {
            ASSERT_EQ(rig.enablePacketRecords(handle), 0);
        }
        std::vector<std::uint8_t> buffer(records ? 2 * 16896 : 4 * 4096, 0);
        IsochRig::Op op = rig.startRead(handle, buffer);
        rig.cancel(op);
        Outcome outcome = rig.wait(op);
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.status, STATUS_CANCELLED);
        EXPECT_EQ(outcome.information, 0u);
    }
}

TEST(IsochCancel, CancelOfAWriteStreamEndsEachRequestOnce)
{
    IsochRig rig(isochInstrument(instrument::Speed::Full, 192, 1));
    auto handle = rig.open(0x03);
    std::vector<std::vector<std::uint8_t>> buffers(4, std::vector<std::uint8_t>(6 * 192, 0x3C));
    std::vector<IsochRig::Op> ops;
    for (auto& buffer : buffers) {
        ops.push_back(rig.startWrite(handle, buffer));
    }
    rig.runFor(10'000);
    for (IsochRig::Op op : ops) {
        rig.cancel(op);
    }
    std::uint64_t total = 0;
    for (IsochRig::Op op : ops) {
        Outcome outcome = rig.wait(op);
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.information % 192, 0u);
        EXPECT_TRUE(outcome.status == STATUS_SUCCESS || outcome.status == STATUS_CANCELLED)
            << std::hex << outcome.status;
        total += outcome.information;
    }
    // What the requests report is what arrived.
    EXPECT_EQ(total, rig.device().isoPackets(0x03).size() * 192);
}

// Threaded: a second program thread cancels a long read as soon as it exists, so that the
// cancel can land while the engine is still building it and the request is already
// cancelled when it is marked cancelable; then nothing more is sent and the unsent
// sub-requests are drained. Whichever moment the cancel lands on, the request completes
// once, and when cancelled with nothing moved.
TEST(IsochCancel, CancelWhileTheRequestIsBeingBuilt)
{
    IsochRigOptions options;
    options.threaded = true;
    options.threads = 2;
    constexpr std::uint32_t kSubRequests = 500;
    for (std::uint64_t seed = 1; seed <= 6; seed++) {
        options.seed = seed;
        IsochRig rig(isochInstrument(instrument::Speed::Full, 192, 1), options);
        auto handle = rig.open(0x82);
        std::vector<std::uint8_t> small(192, 0);
        const IsochRig::Op before = rig.startRead(handle, small);
        ASSERT_TRUE(rig.wait(before).completed);
        rig.runFor(1'100'000);  // the next read restarts its schedule

        // Operations are numbered in order: the long read will be the next one.
        const IsochRig::Op expected = before + 1;
        const std::size_t urbsBefore = rig.urbs(0x82).size();
        host::Machine& machine = rig.machine();
        // Once the read exists, cancel() succeeds at the first try that follows (or the read
        // is already done), so the thread always ends without the clock having to move.
        std::thread canceller([&machine, expected] {
            while (!machine.cancel(expected) && !machine.done(expected)) {
                std::this_thread::yield();
            }
        });
        std::vector<std::uint8_t> buffer(kSubRequests * 192, 0);
        const IsochRig::Op op = rig.startRead(handle, buffer);
        // Join before waiting: a completion made on that thread is not one the clock waits for.
        canceller.join();
        ASSERT_EQ(op, expected);
        Outcome outcome = rig.wait(op, 10'000'000);
        const std::size_t sent = rig.urbs(0x82).size() - urbsBefore;
        ASSERT_TRUE(outcome.completed);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(sent) + " sub-requests sent");
        // Cancelled before it reached the engine, while it was built (nothing sent), while it
        // was sent (the rest drained) or after: always before the first of its frames came.
        EXPECT_EQ(outcome.status, STATUS_CANCELLED);
        EXPECT_EQ(outcome.information, 0u);
        EXPECT_LE(sent, std::size_t(kSubRequests));
    }
}

// Cancelled while the isochronous queue's callback builds it, before it is marked
// cancelable (time passes at its first sub-request's creation, as when another processor
// cancels meanwhile): the framework holds the queue's presentation lock, so the cancel
// routine runs only once the callback has returned, after the engine has seen the cancel,
// drained what it built and had its last word. The request completes once, at that
// rendezvous, with nothing sent.
TEST(IsochCancel, CancelledBeforeItIsMarkedCancelableEndsAfterTheCallbackReturns)
{
    for (bool records : {false, true}) {
        SCOPED_TRACE(records ? "packet records" : "plain");
        IsochRig rig(isochInstrument(instrument::Speed::High, 512, 1));
        auto handle = rig.open(0x82);
        if (records) {
            ASSERT_EQ(rig.enablePacketRecords(handle), 0);
        }
        std::vector<std::uint8_t> small(4096, 0);
        const IsochRig::Op before = rig.startRead(handle, small);
        ASSERT_TRUE(rig.wait(before).completed);
        const std::size_t urbsBefore = rig.urbs(0x82).size();

        host::Machine& machine = rig.machine();
        // Operations are numbered in order: the read below is the next one.
        const IsochRig::Op expected = before + 1;
        rig.cancelAt(expected, machine.now() + 5);
        bool passed = false;
        machine.faults().setObserver([&](checks::FaultCategory, const char* call) {
            if (!passed && std::string(call) == "WdfRequestCreate") {
                passed = true;
                machine.kernel().scheduler().runFor(10);
            }
        });
        std::vector<std::uint8_t> buffer(records ? 2 * 16896 : 4 * 4096, 0);
        const IsochRig::Op op = rig.startRead(handle, buffer);
        machine.faults().setObserver(nullptr);
        ASSERT_EQ(op, expected);
        ASSERT_TRUE(passed);
        Outcome outcome = rig.wait(op);
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.status, STATUS_CANCELLED);
        EXPECT_EQ(outcome.information, 0u);
        EXPECT_EQ(rig.urbs(0x82).size(), urbsBefore);
    }
}

// A read of two sub-requests on a restarted schedule, as the race tests use it.
struct RaceRead {
    const char* name;
    instrument::Speed speed;
    std::uint16_t maxPacket;
    bool packetRecords;
    std::uint32_t framesPerUrb;
    std::uint32_t packetsPerUrb;
};

void PrintTo(const RaceRead& c, std::ostream* os)
{
    *os << c.name;
}

const RaceRead kRaceReads[] = {
    {"FullSpeed", instrument::Speed::Full, 192, false, 1, 1},
    {"HighSpeedRecords", instrument::Speed::High, 512, true, 4, 32},
};

// Cancels the read at a moment near the one its last sub-request completes (offsetUs < 0
// is before it) and checks that it completed once, consistently.
void raceOnce(IsochRig& rig, IsochRig::Handle handle, const RaceRead& c, std::int64_t offsetUs)
{
    const std::uint64_t urbBytes = std::uint64_t(c.packetsPerUrb) * c.maxPacket;
    std::vector<std::uint8_t> buffer(2 * c.packetsPerUrb * (c.maxPacket + (c.packetRecords ? 16 : 0)), 0);
    const std::uint64_t movedBefore = movedByCompletedUrbs(rig, 0x82);
    const std::uint32_t bus = rig.busFrame();
    IsochRig::Op op = rig.startRead(handle, buffer);
    // A restarted schedule: the first sub-request at bus + 5, the second right after it.
    const std::uint32_t lastFrame = bus + 5 + 2 * c.framesPerUrb - 1;
    const std::uint64_t lastEnd = rig.frameEndUs(lastFrame);
    rig.cancelAt(op, std::uint64_t(std::int64_t(lastEnd) + offsetUs));
    Outcome outcome = rig.wait(op);
    ASSERT_TRUE(outcome.completed);
    ASSERT_TRUE(outcome.status == STATUS_SUCCESS || outcome.status == STATUS_CANCELLED) << std::hex << outcome.status;
    ASSERT_EQ(outcome.information % urbBytes, 0u);
    // No byte count lost or counted twice: the request reports what the instrument moved.
    ASSERT_EQ(outcome.information, movedByCompletedUrbs(rig, 0x82) - movedBefore);
    // Both moved: success. Otherwise the sub-request that completed last decides, and
    // cancelled ones complete at once, possibly before a successful one.
    if (outcome.information == 2 * urbBytes) {
        ASSERT_EQ(outcome.status, STATUS_SUCCESS);
    }
    if (offsetUs < -std::int64_t(c.framesPerUrb) * 1000) {
        // Cancelled before the first sub-request's frames ended: nothing moved.
        EXPECT_EQ(outcome.status, STATUS_CANCELLED);
        EXPECT_EQ(outcome.information, 0u);
    }
    // Let the handle's plan fall more than 1024 frames behind, so the next read restarts.
    rig.runFor(1'100'000);
}

class CancelRace : public ::testing::TestWithParam<RaceRead> {};

TEST_P(CancelRace, CancelAroundTheLastCompletionDeterministic)
{
    const RaceRead& c = GetParam();
    const std::int64_t frameUs = std::int64_t(c.framesPerUrb) * 1000;
    const std::int64_t offsets[] = {-frameUs - 500, -frameUs, -500, -1, 0, 0, 0, 0, 1, 200};  // 0: same moment
    for (std::uint64_t seed = 1; seed <= 16; seed++) {
        IsochRigOptions options;
        options.seed = seed;
        IsochRig rig(isochInstrument(c.speed, c.maxPacket, 1), options);
        auto handle = rig.open(0x82);
        if (c.packetRecords) {
            ASSERT_EQ(rig.enablePacketRecords(handle), 0);
        }
        for (std::int64_t offset : offsets) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " offset " + std::to_string(offset));
            raceOnce(rig, handle, c, offset);
        }
    }
}

// Threaded: the cancel routine and the last completion run on different threads at once.
TEST_P(CancelRace, CancelAtTheLastCompletionThreaded)
{
    const RaceRead& c = GetParam();
    IsochRigOptions options;
    options.threaded = true;
    options.threads = 4;
    for (std::uint64_t seed = 1; seed <= 12; seed++) {
        options.seed = seed;
        IsochRig rig(isochInstrument(c.speed, c.maxPacket, 1), options);
        auto handle = rig.open(0x82);
        if (c.packetRecords) {
            ASSERT_EQ(rig.enablePacketRecords(handle), 0);
        }
        for (int round = 0; round < 50; round++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
            raceOnce(rig, handle, c, round % 5 == 0 ? -1 : 0);
        }
    }
}

// Threaded: the cancel of a read is claimed at the moment its only sub-request completes,
// while a long read of another handle is being built on the same queue. The cancel routine,
// which the framework calls under the queue's scope, then waits for that build, and the
// completion learns from WdfRequestUnmarkCancelable that the cancel is claimed before the
// routine has run. The request may be completed only once the routine has been called
// (CompleteCanceledReq otherwise): the later of the two completes it, exactly once.
TEST(IsochCancel, ClaimedCancelWhoseRoutineWaitsForTheQueueIsCompletedAfterIt)
{
    IsochRigOptions options;
    options.threaded = true;
    options.threads = 4;
    for (std::uint64_t seed = 1; seed <= 5; seed++) {
        options.seed = seed;
        IsochRig rig(isochInstrument(instrument::Speed::Full, 192, 1), options);
        host::Machine& machine = rig.machine();
        for (int round = 0; round < 10; round++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
            // Fresh handles: each schedule starts 5 frames ahead of the bus.
            auto reader = rig.open(0x82);
            auto builder = rig.open(0x82);
            std::vector<std::uint8_t> small(192, 0);
            const std::uint32_t bus = rig.busFrame();
            IsochRig::Op op = rig.startRead(reader, small);
            const std::uint64_t end = rig.frameEndUs(bus + 5);
            std::atomic<std::uint64_t> longRead{0};
            machine.kernel().scheduler().at(end, [&machine, builder, &longRead] {
                longRead = machine.startRead(static_cast<host::Handle>(builder), 400 * 192);
            });
            rig.cancelAt(op, end);
            Outcome outcome = rig.wait(op);
            ASSERT_TRUE(outcome.completed);
            ASSERT_TRUE(outcome.status == STATUS_SUCCESS || outcome.status == STATUS_CANCELLED)
                << std::hex << outcome.status;
            ASSERT_EQ(outcome.information, outcome.status == STATUS_SUCCESS ? 192u : 0u);
            while (longRead == 0) {
                rig.runFor(100);
            }
            machine.cancel(longRead);
            ASSERT_FALSE(machine.wait(longRead, 2'000'000).pending);
            rig.close(reader);
            rig.close(builder);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Isoch, CancelRace, ::testing::ValuesIn(kRaceReads),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace isochtest
