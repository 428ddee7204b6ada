// Requests held behind their handle's schedule: they wait in order (reads and writes of one
// handle alike), are sent as soon as they fit, following on with no gap, and a cancel, a
// close, a suspend, a restart and an unplug end them as they end the requests at the pipe, each
// once.

#include "isoch_rig.h"

#include "framework/observer.h"
#include "host/machine.h"

#include <ntddk.h>
#include <usb.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace isochtest {
namespace {

// Full speed, 192-byte packets: one frame per sub-request, so the URB log is the schedule.
constexpr std::uint32_t kPacket = 192;
constexpr std::uint32_t kFrames = 600;  // two such reads do not fit the 1019-frame window

struct HeldRig {
    IsochRig rig;
    IsochRig::Handle handle = rig.open(0x82);
    std::deque<std::vector<std::uint8_t>> buffers;  // the rig keeps pointers into them
    std::vector<IsochRig::Op> ops;
    std::uint32_t bus = rig.busFrame();

    explicit HeldRig(fw::Observer* observer = nullptr)
        : rig(isochInstrument(instrument::Speed::Full, kPacket, 1), withObserver(observer))
    {}
    static IsochRigOptions withObserver(fw::Observer* observer)
    {
        IsochRigOptions options;
        options.observer = observer;
        return options;
    }
    IsochRig::Op read(std::uint32_t frames)
    {
        buffers.emplace_back(std::size_t(frames) * kPacket, 0);
        ops.push_back(rig.startRead(handle, buffers.back()));
        return ops.back();
    }
    std::size_t sent() { return rig.urbs(0x82).size(); }
};

// Three reads of 600 frames: the first goes out, the two behind it are held and nothing of
// them is sent; each follows the one before it frame for frame, the second as soon as its last
// frame comes within the window (while the first still has most of its frames to go).
TEST(IsochHeld, ARequestThatDoesNotFitWaitsAndFollowsOnAsSoonAsItFits)
{
    HeldRig b;
    b.read(kFrames);
    b.read(kFrames);
    b.read(kFrames);
    ASSERT_EQ(b.sent(), kFrames) << "the held reads were sent";
    EXPECT_FALSE(b.rig.wait(b.ops[1], 1000).completed);

    // The second fits once its last frame, bus + 5 + 1199, is fewer than 1024 frames ahead.
    const std::uint32_t fitsAt = b.bus + 5 + 2 * kFrames - 1 - 1023;
    b.rig.runToFrame(fitsAt - 1);
    EXPECT_EQ(b.sent(), kFrames);
    b.rig.runToFrame(fitsAt + 1);
    EXPECT_EQ(b.sent(), 2 * kFrames);

    for (std::size_t i = 0; i < 3; i++) {
        Outcome outcome = b.rig.wait(b.ops[i]);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS) << i;
        EXPECT_EQ(outcome.information, kFrames * kPacket) << i;
    }
    auto urbs = b.rig.urbs(0x82);
    ASSERT_EQ(urbs.size(), 3 * kFrames);
    for (std::size_t s = 0; s < urbs.size(); s++) {
        ASSERT_EQ(urbs[s].startFrame, b.bus + 5 + s) << s;
    }
    EXPECT_EQ(le32(&b.buffers[2][0]), b.bus + 5 + 2 * kFrames) << "the third read did not follow on";
}

// A write that comes behind a held read on the same handle waits behind it, though it would fit
// at once: one handle's requests are planned in the order they came, reads and writes alike.
TEST(IsochHeld, OneHandlesReadsAndWritesWaitInTheOrderTheyCame)
{
    HeldRig b;
    b.read(kFrames);
    b.read(kFrames);
    std::vector<std::uint8_t> write(kPacket, 0x5A);
    IsochRig::Op w = b.rig.startWrite(b.handle, write);
    EXPECT_FALSE(b.rig.wait(w, 1000).completed) << "the write went past the held read";
    for (auto op : b.ops) {
        EXPECT_EQ(b.rig.wait(op).status, STATUS_SUCCESS);
    }
    b.rig.wait(w);  // a write on an IN pipe: the stack refuses it, but after the reads
    auto urbs = b.rig.urbs(0x82);
    ASSERT_GE(urbs.size(), 2 * kFrames);
    for (std::size_t s = 0; s < 2 * kFrames; s++) {
        ASSERT_EQ(urbs[s].startFrame, b.bus + 5 + s) << s;
        ASSERT_EQ(urbs[s].transferFlags, USBD_TRANSFER_DIRECTION_IN) << s;
    }
}

// A write that comes on the same handle while a read is being built (time passes inside the
// read's building here, as when another processor runs meanwhile) waits until the read is
// planned, though it would fit: the read came first and owns the schedule until then.
TEST(IsochHeld, ARequestThatComesWhileAnotherOfItsHandleIsBuiltIsPlannedAfterIt)
{
    HeldRig b;
    host::Machine& machine = b.rig.machine();
    std::vector<std::uint8_t> write(kPacket, 0x5A);
    IsochRig::Op w = 0;
    int creations = 0;
    machine.faults().setObserver([&](checks::FaultCategory category, const char*) {
        if (category != checks::FaultCategory::ObjectCreation || ++creations != 4) {
            return;
        }
        machine.kernel().scheduler().after(0, [&] { w = b.rig.startWrite(b.handle, write); });
        machine.kernel().scheduler().runFor(100);
    });
    b.read(100);
    machine.faults().setObserver(nullptr);
    ASSERT_NE(w, 0u) << "the write never came";
    b.rig.wait(w);  // an IN pipe refuses the write once it is planned
    EXPECT_EQ(b.rig.wait(b.ops[0]).status, STATUS_SUCCESS);
    std::vector<std::uint32_t> readFrames, writeFrames;
    for (const auto& urb : b.rig.urbs(0x82)) {
        (urb.transferFlags == USBD_TRANSFER_DIRECTION_IN ? readFrames : writeFrames).push_back(urb.startFrame);
    }
    ASSERT_EQ(readFrames.size(), 100u);
    ASSERT_EQ(writeFrames.size(), 1u);
    EXPECT_EQ(readFrames.front(), b.bus + 5) << "the write was planned before the read";
    EXPECT_EQ(writeFrames.front(), b.bus + 105);
}

// Cancelling a held request ends it at once, moving nothing; the one behind it moves up and
// follows the request at the pipe with no gap.
TEST(IsochHeld, ACancelledHeldRequestEndsAtOnceAndTheNextMovesUp)
{
    HeldRig b;
    b.read(kFrames);
    b.read(kFrames);
    b.read(100);
    const std::uint64_t before = b.rig.nowUs();
    b.rig.cancel(b.ops[1]);
    Outcome cancelled = b.rig.wait(b.ops[1]);
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    EXPECT_EQ(cancelled.information, 0u);
    EXPECT_LT(b.rig.nowUs() - before, 1000u) << "the cancel waited for frames";
    EXPECT_EQ(b.sent(), kFrames + 100) << "the read behind it now fits and went out";
    EXPECT_EQ(b.rig.wait(b.ops[0]).status, STATUS_SUCCESS);
    EXPECT_EQ(b.rig.wait(b.ops[2]).status, STATUS_SUCCESS);
    EXPECT_EQ(b.rig.urbs(0x82)[kFrames].startFrame, b.bus + 5 + kFrames);
    EXPECT_EQ(le32(&b.buffers[2][0]), b.bus + 5 + kFrames);
}

// Counts how often the framework forwards reads of one length from queue to queue.
class ReadForwards final : public fw::Observer {
public:
    explicit ReadForwards(std::size_t length) : fw::Observer(true, false), length_(length) {}
    void requestStep(fw::RequestStep step, const fw::RequestFacts& request, const fw::Object*) override
    {
        if (step == fw::RequestStep::Forwarded && request.type == WdfRequestTypeRead && request.length == length_) {
            forwards_++;
        }
    }
    void driverCallback(const char*, const fw::RequestFacts*, bool) override {}
    void urb(const fw::UrbEvent&) override {}
    unsigned forwards() const { return forwards_; }

private:
    std::size_t length_;
    unsigned forwards_ = 0;
};

// Once the only held request is cancelled nothing of the handle is held: a read that fits
// behind the one at the pipe goes from the routing straight to its engine (one forward), not
// through the hold queue and back.
TEST(IsochHeld, ACancelledHeldRequestLeavesNothingHeldBehind)
{
    ReadForwards forwards(100 * kPacket);
    HeldRig b(&forwards);
    b.read(kFrames);
    b.read(kFrames);
    b.rig.cancel(b.ops[1]);
    EXPECT_EQ(b.rig.wait(b.ops[1]).status, STATUS_CANCELLED);
    b.read(100);
    EXPECT_EQ(b.rig.wait(b.ops[0]).status, STATUS_SUCCESS);
    EXPECT_EQ(b.rig.wait(b.ops[2]).status, STATUS_SUCCESS);
    EXPECT_EQ(forwards.forwards(), 1u) << "the read went through the hold queue";
    EXPECT_EQ(le32(&b.buffers[2][0]), b.bus + 5 + kFrames);
}

// A read released during a suspend waits in its stopped isochronous queue with the handle's
// schedule; cancelled there, it gives the schedule on, and the read behind it goes out after the
// resume.
TEST(IsochHeld, AReleasedReadCancelledBeforeItIsPlannedHandsTheScheduleOn)
{
    HeldRig b;
    b.read(kFrames);
    b.read(kFrames);
    b.read(kFrames);
    b.rig.runFor(50'000);
    b.rig.suspend();  // waits for the first read; the second is released meanwhile
    EXPECT_EQ(b.rig.wait(b.ops[0]).status, STATUS_SUCCESS);
    EXPECT_EQ(b.sent(), kFrames);
    b.rig.cancel(b.ops[1]);
    Outcome cancelled = b.rig.wait(b.ops[1]);
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    EXPECT_EQ(cancelled.information, 0u);
    b.rig.resume();
    Outcome last = b.rig.wait(b.ops[2]);
    EXPECT_EQ(last.status, STATUS_SUCCESS) << "the read behind the cancelled one never went out";
    EXPECT_EQ(b.sent(), 2 * kFrames);
}

// With nothing of the handle at the pipe a held request always fits (the schedule restarts):
// it is released without asking for the bus frame, here while every frame query fails. The
// first read is cancelled early, and the second, which fits only once the first is done,
// goes to the engine as the last cancelled sub-request comes back, and ends there with the
// query's failure instead of waiting for ever.
TEST(IsochHeld, AHeldRequestIsReleasedWhenNothingIsOutstandingWhateverTheFrameQuerySays)
{
    HeldRig b;
    b.read(1019);
    b.read(1019);
    b.rig.runFor(10'000);
    b.rig.device().failFrameNumberQuery(STATUS_UNSUCCESSFUL, 100'000);
    b.rig.cancel(b.ops[0]);
    EXPECT_EQ(b.rig.wait(b.ops[0]).status, STATUS_CANCELLED);
    Outcome second = b.rig.wait(b.ops[1]);
    b.rig.device().failFrameNumberQuery(STATUS_UNSUCCESSFUL, 0);
    ASSERT_TRUE(second.completed) << "the held read waits for a frame query";
    EXPECT_EQ(second.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second.information, 0u);
}

// A completion looking for a held read to release asks for the bus frame; meanwhile (another
// processor, here time passing inside the query) the read at the pipe is cancelled and its
// sub-requests come back, and their releases find the schedule taken by the first. The query
// then fails, so the first finds nothing that fits: the read is left held by all of them unless
// the first looks again as it gives the schedule up. With nothing of the handle at the pipe any
// more, it fits and goes out.
TEST(IsochHeld, AReleaseAskedForWhileAnotherLooksIsNotLost)
{
    HeldRig b;
    host::Machine& machine = b.rig.machine();
    b.read(1019);
    b.read(1019);
    b.rig.runFor(10'000);
    bool cancelled = false;
    machine.faults().setObserver([&](checks::FaultCategory, const char* call) {
        if (cancelled || std::string(call) != "WdfUsbTargetDeviceRetrieveCurrentFrameNumber") {
            return;
        }
        cancelled = true;
        machine.kernel().scheduler().after(0, [&] { b.rig.cancel(b.ops[0]); });
        machine.kernel().scheduler().runFor(5'000);
        b.rig.device().failFrameNumberQuery(STATUS_UNSUCCESSFUL, 1);
    });
    Outcome first = b.rig.wait(b.ops[0]);
    Outcome second = b.rig.wait(b.ops[1]);
    machine.faults().setObserver(nullptr);
    ASSERT_TRUE(cancelled) << "no release asked for the bus frame";
    // The query's own sub-request retires last, and its success is the first read's status.
    EXPECT_TRUE(first.completed);
    EXPECT_LT(first.information, 1019u * kPacket) << "the cancel came too late";
    ASSERT_TRUE(second.completed) << "the held read was left held";
    EXPECT_EQ(second.status, STATUS_SUCCESS);
    EXPECT_EQ(second.information, 1019u * kPacket);
}

// How each ending reaches a stream with one read at the pipe and two held; every read ends
// exactly once (the checker sees any second completion), the held ones without a byte moved
// unless they ran.
struct EndingCase {
    const char* name;
    void (*end)(HeldRig&);
    NTSTATUS sentStatus;  // the read at the pipe
    NTSTATUS heldStatus;  // the held reads: STATUS_SUCCESS when they are sent and run after the ending
};

void PrintTo(const EndingCase& c, std::ostream* os)
{
    *os << c.name;
}

const EndingCase kEndings[] = {
    // The close cancels what waits in the framework's queues; the read at the pipe is the
    // driver's and runs to its end before the handle closes.
    {"Close", [](HeldRig& b) { b.rig.close(b.handle); }, STATUS_SUCCESS, STATUS_CANCELLED},
    // The suspend waits for the read at the pipe; the held ones wait out the suspend and run
    // after it (the schedule restarts, the bus having moved on by more than the window).
    {"Suspend",
     [](HeldRig& b) {
         b.rig.suspend();
         b.rig.runFor(1'100'000);
         b.rig.resume();
     },
     STATUS_SUCCESS, STATUS_SUCCESS},
    // The restart's power-down waits for the read at the pipe, as a suspend's does; the held
    // ones come out of the hold after the selection replaced the handle's pipe, and are refused
    // as routing refuses a request on a handle from before a restart, none sent.
    {"Restart", [](HeldRig& b) { EXPECT_EQ(b.rig.restart(), STATUS_SUCCESS); }, STATUS_SUCCESS,
     STATUS_INVALID_DEVICE_STATE},
    // The read at the pipe ends as the bus reports the device gone; the held ones are cancelled.
    {"Unplug", [](HeldRig& b) { b.rig.unplug(); }, STATUS_DEVICE_NOT_CONNECTED, STATUS_CANCELLED},
};

class IsochHeldEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(IsochHeldEnding, EveryRequestEndsOnce)
{
    const EndingCase& c = GetParam();
    HeldRig b;
    b.read(kFrames);
    b.read(kFrames);
    b.read(kFrames);
    b.rig.runFor(50'000);
    ASSERT_EQ(b.sent(), kFrames);
    c.end(b);
    Outcome sent = b.rig.wait(b.ops[0]);
    ASSERT_TRUE(sent.completed);
    EXPECT_EQ(sent.status, c.sentStatus) << std::hex << sent.status;
    if (c.sentStatus == STATUS_SUCCESS) {
        EXPECT_EQ(sent.information, kFrames * kPacket);
    } else {
        EXPECT_LT(sent.information, kFrames * kPacket) << "the unplug did not stop it";
    }
    for (std::size_t i = 1; i < 3; i++) {
        Outcome held = b.rig.wait(b.ops[i]);
        ASSERT_TRUE(held.completed) << i;
        EXPECT_EQ(held.status, c.heldStatus) << i << ": " << std::hex << held.status;
        EXPECT_EQ(held.information, c.heldStatus == STATUS_SUCCESS ? kFrames * kPacket : 0u) << i;
    }
    if (c.heldStatus == STATUS_SUCCESS) {
        auto urbs = b.rig.urbs(0x82);
        ASSERT_EQ(urbs.size(), 3 * kFrames);
        for (std::size_t s = kFrames + 1; s < urbs.size(); s++) {
            ASSERT_EQ(urbs[s].startFrame, urbs[s - 1].startFrame + 1) << s;
        }
    } else {
        EXPECT_EQ(b.sent(), kFrames) << "a held read was sent after the ending";
    }
}

INSTANTIATE_TEST_SUITE_P(Isoch, IsochHeldEnding, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace isochtest
