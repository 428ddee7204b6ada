// Failures: a sub-request with packet errors loses only its own bytes and the
// last one to complete decides the status; a failure at any step of building
// or sending ends the request exactly once with the bytes that moved and
// nothing left behind; unplugging in the middle of a stream.

#include "isoch_rig.h"

#include "checks/faults.h"
#include "framework/kernel.h"
#include "host/machine.h"

#include <usb.h>

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>

namespace isochtest {
namespace {

constexpr std::uint32_t kPending = 0xFFFFFFFFu;

// Full speed, packet records: 3 sub-requests of 4 packets of 192 bytes.
constexpr std::uint32_t kPacket = 192;
constexpr std::uint32_t kPerUrb = 4;
constexpr std::uint32_t kUrbs = 3;

// Which sub-request fails (1-based, in submission order), with which USB status, and the
// completion status the stack gives it.
struct PacketErrorCase {
    const char* name;
    unsigned failing;
    std::int32_t usbdStatus;
    std::int32_t completionStatus;
};

void PrintTo(const PacketErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

const PacketErrorCase kPacketErrors[] = {
    {"FirstXactError", 1, USBD_STATUS_XACT_ERROR, STATUS_UNSUCCESSFUL},
    {"SecondXactError", 2, USBD_STATUS_XACT_ERROR, STATUS_UNSUCCESSFUL},
    {"LastXactError", 3, USBD_STATUS_XACT_ERROR, STATUS_UNSUCCESSFUL},
    {"FirstTimeout", 1, USBD_STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
    {"LastTimeout", 3, USBD_STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
};

class PacketErrors : public ::testing::TestWithParam<PacketErrorCase> {};

TEST_P(PacketErrors, FailedSubRequestLosesOnlyItsBytesAndTheLastDecides)
{
    const PacketErrorCase& c = GetParam();
    IsochRig rig(isochInstrument(instrument::Speed::Full, kPacket, 1));
    auto handle = rig.open(0x82);
    ASSERT_EQ(rig.enablePacketRecords(handle), 0);
    rig.device().failTransfer(c.failing, c.usbdStatus, 0x82, false);

    std::vector<std::uint8_t> buffer(kUrbs * kPerUrb * (kPacket + 16), 0xAB);
    Outcome outcome = rig.read(handle, buffer);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.information, std::uint64_t(kUrbs - 1) * kPerUrb * kPacket);

    // The sub-request that completed last is the one whose last record is the latest.
    std::uint32_t last = 0;
    for (std::uint32_t s = 1; s < kUrbs; s++) {
        if (recordAt(buffer, s * kPerUrb + kPerUrb - 1).timestampUs >=
            recordAt(buffer, last * kPerUrb + kPerUrb - 1).timestampUs) {
            last = s;
        }
    }
    // Failed last: the request reports that sub-request's own completion status.
    EXPECT_EQ(outcome.status, last == c.failing - 1 ? c.completionStatus : STATUS_SUCCESS)
        << std::hex << outcome.status;
}

INSTANTIATE_TEST_SUITE_P(Isoch, PacketErrors, ::testing::ValuesIn(kPacketErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// A URB whose header (and packets) carry a USB error counts as failed even when the request
// that carried it completed with STATUS_SUCCESS: its bytes are not counted, and completing
// last it decides the caller's status. Three one-frame sub-requests complete in frame order.
struct UrbOnlyFailureCase {
    const char* name;
    unsigned failing;  // 1-based, in frame order
    std::int32_t expectedStatus;
};

void PrintTo(const UrbOnlyFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

const UrbOnlyFailureCase kUrbOnlyFailures[] = {
    {"First", 1, STATUS_SUCCESS},
    {"Middle", 2, STATUS_SUCCESS},
    {"Last", 3, STATUS_UNSUCCESSFUL},
};

class UrbOnlyFailure : public ::testing::TestWithParam<UrbOnlyFailureCase> {};

TEST_P(UrbOnlyFailure, UsbErrorInTheUrbWithRequestSuccessCountsAsFailed)
{
    const UrbOnlyFailureCase& c = GetParam();
    IsochRig rig(isochInstrument(instrument::Speed::Full, kPacket, 1));
    auto handle = rig.open(0x82);
    rig.device().failIsochUrbOnly(c.failing, 0x82, USBD_STATUS_XACT_ERROR);
    std::vector<std::uint8_t> buffer(3 * kPacket, 0);
    Outcome outcome = rig.read(handle, buffer);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status, c.expectedStatus) << std::hex << outcome.status;
    EXPECT_EQ(outcome.information, 2u * kPacket);
    const auto transfers = rig.device().transfers(0x82);
    ASSERT_EQ(transfers.size(), 3u);
    EXPECT_EQ(transfers[c.failing - 1].usbdStatus, USBD_STATUS_XACT_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Isoch, UrbOnlyFailure, ::testing::ValuesIn(kUrbOnlyFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The engine sends its sub-requests back to back; here time passes at the second send (as
// when another processor completes I/O meanwhile), so the first sub-request has completed
// with its data when the framework refuses that send. With nothing left in flight the
// request ends at once with success and the bytes moved; nothing else is sent.
TEST(IsochFailure, SendRefusedAfterEarlierSubRequestsMovedDataReportsTheirBytes)
{
    for (bool records : {false, true}) {
        SCOPED_TRACE(records ? "packet records" : "plain");
        IsochRig rig(isochInstrument(instrument::Speed::Full, kPacket, 1));
        auto handle = rig.open(0x82);
        if (records) {
            ASSERT_EQ(rig.enablePacketRecords(handle), 0);
        }
        const std::uint32_t urbs = records ? 3 : 4;
        const std::uint32_t perUrb = records ? 4 : 1;
        const std::size_t slot = kPacket + (records ? 16 : 0);
        std::vector<std::uint8_t> buffer(urbs * perUrb * slot, 0xAB);

        host::Machine& machine = rig.machine();
        int sends = 0;
        machine.faults().setObserver([&](checks::FaultCategory category, const char*) {
            if (category == checks::FaultCategory::Send && ++sends == 2) {
                machine.kernel().scheduler().runFor(20'000);
            }
        });
        machine.faults().setPlan(checks::FaultPlan::nth(2, unsigned(checks::FaultCategory::Send)));
        const std::uint32_t bus = rig.busFrame();
        IsochRig::Op op = rig.startRead(handle, buffer);
        machine.faults().setObserver(nullptr);
        machine.faults().setPlan(checks::FaultPlan::none());

        Outcome outcome = rig.wait(op);
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS) << std::hex << outcome.status;
        EXPECT_EQ(outcome.information, std::uint64_t(perUrb) * kPacket);
        EXPECT_EQ(rig.urbs(0x82).size(), 1u);
        EXPECT_EQ(le32(&buffer[urbs * perUrb * (records ? 16 : 0)]), bus + 5);
        if (records) {
            for (std::uint32_t k = 0; k < urbs * perUrb; k++) {
                // The first sub-request's packets are recorded, the others were built, never sent.
                EXPECT_EQ(recordAt(buffer, k).packetLength, k < perUrb ? kPacket : kPending) << k;
            }
        }
    }
}

// The frames planned for sub-requests that were never sent are free again: after a request
// whose second send was refused (its first sub-request moved its frame, 899 were never sent),
// nothing of the handle holds frames, and the next request of 900 frames restarts ahead of the
// bus at once instead of waiting for the unsent ones' frames.
TEST(IsochFailure, FramesOfSubRequestsNeverSentAreFreeAgain)
{
    IsochRig rig(isochInstrument(instrument::Speed::Full, kPacket, 1));
    auto handle = rig.open(0x82);
    std::vector<std::uint8_t> first(900 * kPacket, 0), second(900 * kPacket, 0);
    host::Machine& machine = rig.machine();
    machine.faults().setPlan(checks::FaultPlan::nth(2, unsigned(checks::FaultCategory::Send)));
    Outcome failed = rig.read(handle, first);
    machine.faults().setPlan(checks::FaultPlan::none());
    ASSERT_TRUE(failed.completed);
    EXPECT_EQ(failed.status, STATUS_SUCCESS);
    EXPECT_EQ(failed.information, kPacket);
    ASSERT_EQ(rig.urbs(0x82).size(), 1u);

    const std::uint32_t bus = rig.busFrame();
    IsochRig::Op op = rig.startRead(handle, second);
    ASSERT_EQ(rig.urbs(0x82).size(), 901u) << "the next request waited for frames nothing holds";
    EXPECT_EQ(rig.urbs(0x82)[1].startFrame, bus + 5);
    Outcome outcome = rig.wait(op);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(outcome.information, 900u * kPacket);
}

TEST(IsochFailure, FailedFrameNumberQueryEndsTheRequestWithItsStatus)
{
    IsochRig rig(isochInstrument(instrument::Speed::High, 512, 1));
    auto handle = rig.open(0x82);
    const std::int32_t queryFailure = STATUS_UNSUCCESSFUL;
    rig.device().failFrameNumberQuery(queryFailure, 1);
    std::vector<std::uint8_t> buffer(2 * 4096, 0);
    Outcome outcome = rig.read(handle, buffer);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status, queryFailure);
    EXPECT_EQ(outcome.information, 0u);
    EXPECT_TRUE(rig.urbs(0x82).empty());

    // The handle goes on: the next request starts ahead of the bus.
    const std::uint32_t bus = rig.busFrame();
    outcome = rig.read(handle, buffer);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(outcome.information, 2u * 4096);
    const auto urbs = rig.urbs(0x82);
    ASSERT_EQ(urbs.size(), 2u);
    EXPECT_EQ(urbs[0].startFrame, bus + 5);
}

TEST(IsochFailure, UrbTheStackRefusesFailsTheRequestEvenWithoutPacketErrors)
{
    // A pipe with 0-byte packets in packet-record mode: records only, so every URB asks for
    // 0 bytes and the stack refuses it before looking at a packet.
    IsochRig rig(isochInstrument(instrument::Speed::High, 0, 1));
    auto handle = rig.open(0x82);
    ASSERT_EQ(rig.enablePacketRecords(handle), 0);
    std::vector<std::uint8_t> buffer(2 * 32 * 16, 0xAB);
    Outcome outcome = rig.read(handle, buffer);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(outcome.information, 0u);
    EXPECT_EQ(rig.urbs(0x82).size(), 2u);
}

// One transfer on a fresh machine: which direction, mode and size.
struct SweepScenario {
    const char* name;
    instrument::Speed speed;
    std::uint16_t maxPacket;
    std::uint8_t endpoint;
    bool packetRecords;
    std::size_t length;
    std::uint32_t packetsPerUrb;
};

void PrintTo(const SweepScenario& c, std::ostream* os)
{
    *os << c.name;
}

const SweepScenario kSweeps[] = {
    {"HighSpeedRecordRead", instrument::Speed::High, 512, 0x82, true, 2 * 16896, 32},
    {"HighSpeedRecordWrite", instrument::Speed::High, 512, 0x03, true, 2 * 4224, 8},
    {"FullSpeedPlainRead", instrument::Speed::Full, 192, 0x82, false, 3 * 192, 1},
    {"FullSpeedPlainWrite", instrument::Speed::Full, 192, 0x03, false, 3 * 192, 1},
};

struct SweepRun {
    Outcome outcome;
    std::vector<std::uint8_t> buffer;
    std::uint64_t calls = 0;
};

SweepRun runScenario(const SweepScenario& scenario, const checks::FaultPlan& plan)
{
    IsochRig rig(isochInstrument(scenario.speed, scenario.maxPacket, 1));
    auto handle = rig.open(scenario.endpoint);
    if (scenario.packetRecords) {
        EXPECT_EQ(rig.enablePacketRecords(handle), 0);
    }
    SweepRun run;
    run.buffer.assign(scenario.length, 0xAB);
    const std::uint32_t slot = scenario.maxPacket + (scenario.packetRecords ? 16 : 0);
    const std::size_t packets = scenario.length / slot;
    if (scenario.packetRecords && scenario.endpoint == 0x03) {
        for (std::size_t k = 0; k < packets; k++) {
            setRecord(run.buffer, k, Record{0, 0, scenario.maxPacket});
        }
    }

    auto& faults = rig.machine().faults();
    faults.setPlan(plan);  // counts calls from here
    IsochRig::Op op =
        scenario.endpoint == 0x82 ? rig.startRead(handle, run.buffer) : rig.startWrite(handle, run.buffer);
    run.outcome = rig.wait(op);
    run.calls = faults.calls();
    faults.setPlan(checks::FaultPlan::none());

    // Exactly the sub-requests that succeeded were counted, and the instrument agrees.
    std::uint64_t movedAtDevice = 0;
    for (const auto& urb : rig.device().transfers(scenario.endpoint)) {
        if (urb.usbdStatus == 0) {
            movedAtDevice += urb.moved;
        }
    }
    EXPECT_EQ(run.outcome.information, movedAtDevice);
    rig.close(handle);
    return run;
}

class FaultSweep : public ::testing::TestWithParam<SweepScenario> {};

TEST_P(FaultSweep, EveryFailingCallEndsTheRequestOnceWithTheBytesMoved)
{
    const SweepScenario& scenario = GetParam();
    SweepRun clean = runScenario(scenario, checks::FaultPlan::none());
    ASSERT_TRUE(clean.outcome.completed);
    ASSERT_EQ(clean.outcome.status, STATUS_SUCCESS);
    // Collection, lock, and per sub-request: request, URB memory, MDL, frame query, format, add, send.
    ASSERT_GE(clean.calls, 8u);

    const std::uint32_t slot = scenario.maxPacket + (scenario.packetRecords ? 16 : 0);
    const std::size_t packets = scenario.length / slot;
    const std::uint64_t urbBytes = std::uint64_t(scenario.packetsPerUrb) * scenario.maxPacket;
    bool sawZeroedRecords = false;
    bool sawPartial = false;  // a failure after the first send: the sent ones still count
    bool sawNothing = false;  // a failure before anything was sent
    for (std::uint64_t n = 1; n <= clean.calls; n++) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        SweepRun run = runScenario(scenario, checks::FaultPlan::nth(n));
        ASSERT_TRUE(run.outcome.completed);
        EXPECT_EQ(run.outcome.information % urbBytes, 0u);
        EXPECT_LE(run.outcome.information, std::uint64_t(packets) * scenario.maxPacket);
        if (run.outcome.information != 0) {
            EXPECT_EQ(run.outcome.status, STATUS_SUCCESS);
        } else {
            EXPECT_LT(run.outcome.status, 0);
        }
        sawNothing = sawNothing || run.outcome.information == 0;
        sawPartial =
            sawPartial || (run.outcome.information != 0 && run.outcome.information < clean.outcome.information);
        if (scenario.packetRecords && scenario.endpoint == 0x82) {
            // Untouched when it failed before the records were prepared; otherwise completed
            // sub-requests hold lengths, built-but-unsent ones the pending mark and unbuilt
            // ones 0, and the byte count matches the completed ones.
            bool untouched = true;
            bool allZero = true;
            std::uint64_t recorded = 0;
            for (std::size_t k = 0; k < packets; k++) {
                const std::uint32_t length = recordAt(run.buffer, k).packetLength;
                untouched = untouched && length == 0xABABABABu;
                allZero = allZero && length == 0;
                if (length == scenario.maxPacket) {
                    recorded += length;
                }
            }
            for (std::size_t k = 0; !untouched && k < packets; k++) {
                const std::uint32_t length = recordAt(run.buffer, k).packetLength;
                EXPECT_TRUE(length == 0 || length == kPending || length == scenario.maxPacket) << k;
            }
            EXPECT_EQ(run.outcome.information, recorded);
            sawZeroedRecords = sawZeroedRecords || allZero;
        }
    }
    EXPECT_TRUE(sawNothing);
    EXPECT_TRUE(sawPartial);
    if (scenario.packetRecords && scenario.endpoint == 0x82) {
        // Some failure fell between preparing the records and building the first sub-request.
        EXPECT_TRUE(sawZeroedRecords);
    }
}

INSTANTIATE_TEST_SUITE_P(Isoch, FaultSweep, ::testing::ValuesIn(kSweeps),
                         [](const auto& info) { return std::string(info.param.name); });

class UnplugStream : public ::testing::TestWithParam<bool> {};

TEST_P(UnplugStream, UnplugInTheMiddleOfAStreamEndsEveryRequest)
{
    IsochRigOptions options;
    options.threaded = GetParam();
    for (auto speed : {instrument::Speed::Full, instrument::Speed::High}) {
        const std::uint16_t packet = speed == instrument::Speed::High ? 512 : 192;
        const std::uint32_t perUrb = speed == instrument::Speed::High ? 8 : 1;
        IsochRig rig(isochInstrument(speed, packet, 1), options);
        auto reader = rig.open(0x82);
        auto writer = rig.open(0x03);
        std::vector<std::vector<std::uint8_t>> buffers(8, std::vector<std::uint8_t>(4 * perUrb * packet, 0));
        std::vector<IsochRig::Op> ops;
        for (std::size_t i = 0; i < buffers.size(); i++) {
            ops.push_back(i % 2 ? rig.startWrite(writer, buffers[i]) : rig.startRead(reader, buffers[i]));
        }
        rig.runFor(9000);
        rig.unplug();
        for (IsochRig::Op op : ops) {
            Outcome outcome = rig.wait(op);
            ASSERT_TRUE(outcome.completed);
            EXPECT_EQ(outcome.information % (perUrb * packet), 0u);
            if (outcome.information == 0) {
                EXPECT_LT(outcome.status, 0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Isoch, UnplugStream, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Threaded" : "Deterministic"); });

}  // namespace
}  // namespace isochtest
