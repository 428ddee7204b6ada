// Bulk and interrupt transfers: 256-byte stages of the caller's own request,
// the transfer limit, short stages, loopback integrity, concurrency.

#include "driver_rig.h"

#include "corvane.h"
#include "framework/device.h"
#include "framework/kernel.h"
#include "framework/object.h"
#include "framework/queue.h"
#include "framework/request.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <thread>

namespace corvane_test {
namespace {

std::vector<std::uint32_t> requestedStages(const std::vector<instrument::TransferRecord>& records)
{
    std::vector<std::uint32_t> stages;
    for (const auto& r : records) {
        stages.push_back(r.requested);
    }
    return stages;
}

std::vector<std::uint32_t> expectedStages(std::size_t length)
{
    std::vector<std::uint32_t> stages(length / 256, 256);
    if (length % 256 != 0) {
        stages.push_back(static_cast<std::uint32_t>(length % 256));
    }
    return stages;
}

std::uint64_t movedTotal(const std::vector<instrument::TransferRecord>& records)
{
    std::uint64_t total = 0;
    for (const auto& r : records) {
        total += r.moved;
    }
    return total;
}

TEST(BulkTransfer, MovesTheBufferIn256ByteStages)
{
    for (std::size_t length : {1u, 255u, 256u, 257u, 65536u}) {
        SCOPED_TRACE(length);
        LoopbackRig rig;
        auto& machine = rig.machine();
        rig.device().clearRecords();
        auto data = pattern(length, static_cast<std::uint32_t>(length));

        auto written = machine.write(rig.out, data);
        EXPECT_EQ(written.status, STATUS_SUCCESS);
        EXPECT_EQ(written.information, length);
        EXPECT_EQ(requestedStages(rig.device().transfers(0x01)), expectedStages(length));

        auto read = machine.read(rig.in, length);
        EXPECT_EQ(read.status, STATUS_SUCCESS);
        EXPECT_EQ(read.information, length);
        EXPECT_EQ(read.data, data);
        EXPECT_EQ(requestedStages(rig.device().transfers(0x81)), expectedStages(length));
    }
}

TEST(BulkTransfer, RefusesOneByteAboveTheLimitBeforeSendingAnything)
{
    LoopbackRig rig;
    rig.device().clearRecords();
    for (auto handle : {rig.out, rig.in, rig.open("\\131")}) {
        auto write = rig.machine().write(handle, pattern(65537, 1));
        EXPECT_EQ(write.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(write.information, 0u);
        auto read = rig.machine().read(handle, 65537);
        EXPECT_EQ(read.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(read.information, 0u);
    }
    for (std::uint8_t ep : {0x01, 0x81, 0x83}) {
        EXPECT_TRUE(rig.device().transfers(ep).empty());
    }
}

// A short stage leaves the rest of its slot as it was; the next stage starts at the next slot.
TEST(BulkTransfer, AShortStageLeavesTheRestOfItsSlotUntouched)
{
    LoopbackRig rig;
    auto& machine = rig.machine();
    auto data = pattern(1024, 5);
    ASSERT_EQ(machine.write(rig.out, data).information, data.size());
    rig.device().limitTransfers(0x81, 10);
    rig.device().clearRecords();

    const std::uint8_t untouched = 0xEE;
    auto read = machine.read(rig.in, Bytes(600, untouched));
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(requestedStages(rig.device().transfers(0x81)), (std::vector<std::uint32_t>{256, 256, 88}));
    EXPECT_EQ(read.information, 30u);
    EXPECT_EQ(read.information, movedTotal(rig.device().transfers(0x81)));

    ASSERT_EQ(read.data.size(), 600u);
    for (std::size_t slot = 0; slot < 3; ++slot) {
        SCOPED_TRACE(slot);
        for (std::size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(read.data[slot * 256 + i], data[slot * 10 + i]);
        }
        const std::size_t slotEnd = std::min<std::size_t>(slot * 256 + 256, 600);
        for (std::size_t i = slot * 256 + 10; i < slotEnd; ++i) {
            ASSERT_EQ(read.data[i], untouched) << "byte " << i;
        }
    }
}

// A driver below may map a stage's partial MDL into system space (as a host controller moving a
// transfer by hand does); the engine unmaps it before it rebuilds the MDL for the next stage, so
// no mapping is left behind (the checker reports one). The read waits at the pipe for data while
// its first stage's MDL is mapped here.
TEST(BulkTransfer, AStageMdlMappedBelowIsUnmappedBeforeTheNextStage)
{
    LoopbackRig rig;
    auto& machine = rig.machine();
    auto pending = machine.startRead(rig.in, 512);
    machine.runFor(2000);
    ASSERT_FALSE(machine.done(pending));
    auto queue = machine.device(rig.id())->defaultQueue();
    ASSERT_NE(queue, nullptr);
    auto held = queue->presented();
    ASSERT_EQ(held.size(), 1u);
    {
        fw::Kernel::Scope scope(machine.kernel());
        PMDL stageMdl = GetRequestContext(static_cast<WDFREQUEST>(held[0]->handle()))->StageMdl;
        ASSERT_NE(stageMdl, nullptr);
        ASSERT_NE(MmMapLockedPagesSpecifyCache(stageMdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority),
                  nullptr);
        ASSERT_TRUE(stageMdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED);
    }
    auto data = pattern(512, 16);
    ASSERT_EQ(machine.write(rig.out, data).status, STATUS_SUCCESS);
    auto read = machine.wait(pending);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.data, data);
    expectNoViolations(machine);
}

// The stage URB goes with its request and the recovery work item deletes itself:
// once a transfer has ended, every object it made is gone.
TEST(BulkTransfer, AnEndedTransferLeavesNoObjectBehind)
{
    struct Case {
        const char* name;
        void (*fault)(instrument::Instrument&);
        bool read;
    };
    const Case cases[] = {
        {"write", [](instrument::Instrument&) {}, false},
        {"read", [](instrument::Instrument&) {}, true},
        {"short read", [](instrument::Instrument& d) { d.limitTransfers(0x81, 10); }, true},
        {"stalled write", [](instrument::Instrument& d) { d.failTransfer(2, instrument::kUsbdXactError, 0x01, true); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackRig rig;
        auto& machine = rig.machine();
        ASSERT_EQ(machine.write(rig.out, pattern(600, 1)).status, STATUS_SUCCESS);
        machine.settle();
        std::set<WDFOBJECT> before;
        for (const auto& object : machine.kernel().objects().live()) {
            before.insert(object->handle());
        }
        c.fault(rig.device());

        auto result = c.read ? machine.read(rig.in, 600) : machine.write(rig.out, pattern(600, 2));
        EXPECT_FALSE(result.pending);
        machine.settle();
        for (const auto& object : machine.kernel().objects().live()) {
            EXPECT_EQ(before.count(object->handle()), 1u) << "left behind: " << object->describe();
        }
    }
}

TEST(BulkTransfer, LoopbackKeepsEveryByteForManySizes)
{
    LoopbackRig rig;
    auto& machine = rig.machine();
    std::uint32_t seed = 100;
    for (std::size_t length :
         {1u, 2u, 63u, 64u, 65u, 255u, 511u, 512u, 513u, 1000u, 4095u, 4096u, 4097u, 12345u, 32768u, 65535u}) {
        SCOPED_TRACE(length);
        auto data = pattern(length, ++seed);
        auto written = machine.write(rig.out, data);
        ASSERT_EQ(written.status, STATUS_SUCCESS);
        ASSERT_EQ(written.information, length);
        auto read = machine.read(rig.in, length);
        ASSERT_EQ(read.status, STATUS_SUCCESS);
        ASSERT_EQ(read.information, length);
        EXPECT_EQ(read.data, data);
    }
}

TEST(BulkTransfer, APendingReadIsServedByALaterWrite)
{
    LoopbackRig rig;
    auto& machine = rig.machine();
    auto pending = machine.startRead(rig.in, 700);
    machine.runFor(3000);
    ASSERT_FALSE(machine.done(pending));
    auto data = pattern(700, 9);
    EXPECT_EQ(machine.write(rig.out, data).information, 700u);
    auto read = machine.wait(pending);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.information, 700u);
    EXPECT_EQ(read.data, data);
}

// The request type alone decides the direction: a read on an OUT endpoint is staged as a
// read and sent; the USB stack refuses it, and the failed stage is recovered like any other.
TEST(BulkTransfer, AReadOnAnOutEndpointIsStillSentAsARead)
{
    LoopbackRig rig;
    auto& machine = rig.machine();
    auto pipeResets = rig.device().pipeResets(0x01);
    auto read = machine.read(rig.out, 300);
    EXPECT_FALSE(read.pending);
    EXPECT_FALSE(NT_SUCCESS(read.status));
    EXPECT_EQ(read.information, 0u);
    machine.settle();
    EXPECT_EQ(rig.device().pipeResets(0x01), pipeResets + 1) << "the read never reached the pipe";
}

TEST(InterruptTransfer, TakesTheBulkPath)
{
    DriverRig rig;
    auto& machine = rig.machine();
    auto events = rig.open("\\131");
    rig.device().clearRecords();

    auto one = machine.read(events, 16);
    EXPECT_EQ(one.status, STATUS_SUCCESS);
    EXPECT_EQ(one.information, 16u);
    EXPECT_EQ(requestedStages(rig.device().transfers(0x83)), (std::vector<std::uint32_t>{16}));

    // Reports are whole 16-byte packets, so the read is a multiple of them.
    rig.device().clearRecords();
    auto many = machine.read(events, 320);
    EXPECT_EQ(many.status, STATUS_SUCCESS);
    EXPECT_EQ(requestedStages(rig.device().transfers(0x83)), (std::vector<std::uint32_t>{256, 64}));
    EXPECT_EQ(many.information, movedTotal(rig.device().transfers(0x83)));
    EXPECT_EQ(many.information, 320u);
    // Reports carry increasing sequence numbers.
    EXPECT_GT(readLe32(many.data, 16), readLe32(many.data, 0));
}

// Several requests on several handles at once, completions from several threads.
TEST(BulkTransfer, ManyRequestsOnManyHandlesAtOnce)
{
    auto options = driverOptions();
    options.mode = fw::Mode::Threaded;
    options.threads = 4;
    LoopbackRig rig(instrument::defaultInstrument(), options);
    auto& machine = rig.machine();

    // Writers on their own handles, each filling its data with its own byte value.
    const std::size_t lengths[] = {257, 1000, 4096, 513, 2049, 777};
    std::vector<host::OperationId> writes;
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        auto handle = rig.open("\\1");
        writes.push_back(machine.startWrite(handle, Bytes(lengths[i], static_cast<std::uint8_t>(i + 1))));
    }
    // Meanwhile control requests and interrupt reads on other handles.
    auto control = rig.open("");
    auto events = rig.open("\\131");
    auto eventRead = machine.startRead(events, 64);
    std::vector<host::OperationId> controls;
    for (int i = 0; i < 8; ++i) {
        controls.push_back(machine.startDeviceIoControl(control, IOCTL_CORVANE_GET_HIGH_SPEED, {}, 4));
    }

    std::size_t total = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        auto result = machine.wait(writes[i]);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, lengths[i]);
        total += lengths[i];
    }
    for (auto op : controls) {
        auto result = machine.wait(op);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(readLe32(result.data, 0), 1u);
    }
    EXPECT_EQ(machine.wait(eventRead).status, STATUS_SUCCESS);

    // Read everything back on several handles at once.
    const std::size_t readers = 4;
    std::vector<host::OperationId> reads;
    for (std::size_t i = 0; i < readers; ++i) {
        auto handle = rig.open("\\129");
        reads.push_back(machine.startRead(handle, total / readers + (i == 0 ? total % readers : 0)));
    }
    Bytes all;
    for (auto op : reads) {
        auto result = machine.wait(op);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        all.insert(all.end(), result.data.begin(), result.data.begin() + result.information);
    }
    ASSERT_EQ(all.size(), total);
    // Stages of different writes may interleave; no byte is lost or duplicated.
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        EXPECT_EQ(std::count(all.begin(), all.end(), static_cast<std::uint8_t>(i + 1)),
                  static_cast<std::ptrdiff_t>(lengths[i]));
    }
}

// A purge of the default queue (as on a removal) while a write is staged, at the moment a
// stage completes: the stop callback then runs beside the stage's completion routine, with
// nothing at the pipe to cancel. Whichever it meets, the request ends cancelled, with a pipe
// recovery, and no later stage goes out; the threaded machine lets both run at once.
TEST(BulkTransfer, PurgeBetweenTwoStagesEndsTheRequestCancelled)
{
    constexpr std::size_t kLength = 64 * 256;
    int endedBetweenStages = 0;
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        LoopbackRig rig(instrument::defaultInstrument(), threadedDriverOptions(seed));
        auto& machine = rig.machine();
        std::shared_ptr<fw::Queue> defaultQueue;
        for (auto& q : machine.device(rig.id())->queues()) {
            if (q->config().DefaultQueue) {
                defaultQueue = q;
            }
        }
        ASSERT_TRUE(defaultQueue);
        for (int round = 0; round < 12; ++round) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
            const std::size_t stagesBefore = rig.device().transfers(0x01).size();
            auto op = machine.startWrite(rig.out, pattern(kLength, unsigned(round)));
            // Stages complete at microframe ends: purge at the end of one in the middle.
            const std::uint64_t now = machine.kernel().scheduler().now();
            const std::uint64_t at = (now / 125 + 2 + std::uint64_t(round) % 10) * 125;
            machine.kernel().scheduler().at(at, [defaultQueue] { defaultQueue->stopForPower(true); });
            auto result = machine.wait(op);
            ASSERT_FALSE(result.pending);
            EXPECT_EQ(result.status, STATUS_CANCELLED) << std::hex << result.status;
            defaultQueue->start();
            machine.settle(10'000);
            // The stages stopped with the purge: the request did not run to its end.
            const auto stages = rig.device().transfers(0x01);
            const std::size_t sent = stages.size() - stagesBefore;
            EXPECT_LT(sent, kLength / 256);
            if (!stages.empty() && stages.back().usbdStatus == 0) {
                ++endedBetweenStages;
            }
            // Drain the loopback so that the next round starts empty.
            const auto held = rig.device().loopbackContents().size();
            if (held != 0) {
                EXPECT_EQ(machine.read(rig.in, held).status, STATUS_SUCCESS);
            }
        }
    }
    // Some purges met a completion routine rather than a stage at the pipe.
    EXPECT_GT(endedBetweenStages, 0);
}

}  // namespace
}  // namespace corvane_test
