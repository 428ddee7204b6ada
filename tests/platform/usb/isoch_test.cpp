// Isochronous URBs: packets in their (micro)frames from StartFrame, the IN counter's contents,
// late packets, bad start frames, packet-count rules, OUT recording, cancellation, ASAP.
#include "usb_rig.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace usbtest {
namespace {

// Runs isochronous URBs through the USB stack against the simulated instrument and checks the
// result at both ends: the URB's status, packet entries and buffer, and the packets the device
// recorded. A test builds a Transfer, lets isoch() fill the URB, may overwrite single fields after
// that, then sends it and waits for completion before reading the results. Start frames, unless
// the stack picks them, are counted from rig.frame(). The device's IN packets carry their own
// (micro)frame number, which shows when a packet was moved and where it landed.
constexpr ULONG kIn = USBD_TRANSFER_DIRECTION_IN;

// Checks that the packet is one 32-bit counter value repeated. length has to be a multiple of 4,
// as 512, 192 and 100 are, or the last read would run past the packet. A failed ASSERT ends only
// this helper.
void expectCounterPacket(const std::uint8_t* p, ULONG length, std::uint32_t number)
{
    for (ULONG at = 0; at < length; at += 4) ASSERT_EQ(le32(p + at), number) << "at byte " << at;
}

// One bus speed and the shape of its URB. packetsPerFrame turns a packet index into bus time: 16
// packets at 8 per frame last two frames, 4 packets at 1 per frame last four.
struct SpeedCase {
    const char* name;
    instrument::Description description;
    ULONG packets;
    ULONG packetSize;
    ULONG packetsPerFrame;
};

TEST(UsbIsoch, InPacketsMoveInTheirOwnMicroframesAndCarryTheirNumber)
{
    const SpeedCase cases[] = {
        {"high speed", instrument::defaultInstrument(), 16, 512, 8},
        {"full speed", instrument::fullSpeedInstrument(), 4, 192, 1},
    };
    for (const SpeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        UsbRig rig(c.description);
        const std::uint64_t start = rig.frame() + 5;
        Transfer t(rig, rig.pipe(0x82), c.packets * c.packetSize, GET_ISO_URB_SIZE(c.packets));
        t.isoch(kIn, static_cast<ULONG>(start), c.packets, c.packetSize);
        ASSERT_TRUE(t.send());
        ASSERT_TRUE(t.wait());
        const auto& u = t.urb()->UrbIsochronousTransfer;
        EXPECT_EQ(t.completion().status, STATUS_SUCCESS);
        EXPECT_EQ(u.Hdr.Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(u.StartFrame, start);
        EXPECT_EQ(u.ErrorCount, 0u);
        EXPECT_EQ(u.TransferBufferLength, c.packets * c.packetSize);
        // The URB completes when its last packet's (micro)frame has ended.
        EXPECT_EQ(t.completion().atUs, rig.startOfFrame(start + c.packets / c.packetsPerFrame));
        for (ULONG j = 0; j < c.packets; ++j) {
            SCOPED_TRACE(j);
            EXPECT_EQ(u.IsoPacket[j].Status, USBD_STATUS_SUCCESS);
            EXPECT_EQ(u.IsoPacket[j].Length, c.packetSize);
            // High speed counts microframes, so packet j has start * 8 + j. At full speed there is
            // one packet per frame and the number is start + j.
            const std::uint32_t number = c.packetsPerFrame == 8 ? static_cast<std::uint32_t>(start * 8 + j)
                                                                : static_cast<std::uint32_t>(start + j);
            expectCounterPacket(&t.buffer()[j * c.packetSize], c.packetSize, number);
        }
        const auto urbs = rig.device().isoUrbs(0x82);
        ASSERT_EQ(urbs.size(), 1u);
        EXPECT_EQ(urbs[0].startFrame, static_cast<std::uint32_t>(start));
        EXPECT_EQ(urbs[0].numberOfPackets, c.packets);
        EXPECT_EQ(urbs[0].headerLength, GET_ISO_URB_SIZE(c.packets));
        ASSERT_EQ(urbs[0].packetOffsets.size(), c.packets);
        EXPECT_EQ(urbs[0].packetOffsets[1], c.packetSize);
        EXPECT_EQ(urbs[0].packetLengths[1], 0u);  // as handed down, before the stack set it
        const auto sent = rig.device().isoPackets(0x82);
        ASSERT_EQ(sent.size(), c.packets);
        EXPECT_EQ(sent[0].when.frame, start);
        EXPECT_EQ(sent.back().when.microframe, c.packetsPerFrame == 8 ? 7 : 0);
    }
}

TEST(UsbIsoch, PacketsWhoseFrameHasPassedAreLateAndNotMoved)
{
    UsbRig rig;
    rig.runFor(2600);  // part-way into a frame
    // Bus time in microframes of 125 us: a clock 600 us into a frame gives 600 / 125 = 4 on top of
    // frame * 8.
    const std::uint64_t nowMicro = (rig.frame() * 8) + (rig.now() % 1000) / 125;
    const std::uint64_t start = rig.frame() - 2;
    const ULONG packets = 40;
    Transfer t(rig, rig.pipe(0x82), packets * 512, GET_ISO_URB_SIZE(packets));
    t.isoch(kIn, static_cast<ULONG>(start), packets, 512);
    ASSERT_TRUE(t.send());
    ASSERT_TRUE(t.wait());
    const auto& u = t.urb()->UrbIsochronousTransfer;
    ULONG late = 0;
    for (ULONG j = 0; j < packets; ++j) {
        SCOPED_TRACE(j);
        // The microframe already under way counts as late, hence <=. With the start two frames
        // back and the bus in microframe m, packets 0 to 16 + m are late; for m = 4 that is 21 of
        // the 40.
        if (start * 8 + j <= nowMicro) {
            ++late;
            EXPECT_EQ(u.IsoPacket[j].Status, USBD_STATUS_ISO_NA_LATE_USBPORT);
            EXPECT_EQ(u.IsoPacket[j].Length, 0u);
            EXPECT_EQ(t.buffer()[j * 512], 0xEE);
        } else {
            EXPECT_EQ(u.IsoPacket[j].Status, USBD_STATUS_SUCCESS);
            EXPECT_EQ(u.IsoPacket[j].Length, 512u);
        }
    }
    EXPECT_GT(late, 16u);
    EXPECT_LT(late, packets);
    EXPECT_EQ(u.ErrorCount, late);
    // Late packets raise ErrorCount, but the URB succeeds when others have moved, and
    // TransferBufferLength counts only the bytes of those.
    EXPECT_EQ(u.Hdr.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(u.TransferBufferLength, (packets - late) * 512);
}

TEST(UsbIsoch, AUrbWhosePacketsAreAllLateFails)
{
    UsbRig rig;
    Transfer t(rig, rig.pipe(0x82), 8 * 512, GET_ISO_URB_SIZE(8));
    // Eight packets fill one frame, and that frame ended before the send. With no packet moved the
    // header reports a failure too, unlike a URB that is only partly late.
    t.isoch(kIn, static_cast<ULONG>(rig.frame() - 3), 8, 512);
    ASSERT_TRUE(t.send());
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(t.urb()->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(t.completion().status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t.urb()->UrbIsochronousTransfer.ErrorCount, 8u);
}

TEST(UsbIsoch, StartFrameMustLieWithin1024FramesOfTheBus)
{
    const struct {
        // Frames from the current one; 1024 itself is already too far on both sides. -1023 is an
        // acceptable start frame, so it fails for another reason: all its packets are late.
        std::int64_t distance;
        USBD_STATUS status;
    } cases[] = {{1023, USBD_STATUS_SUCCESS},
                 {1024, USBD_STATUS_BAD_START_FRAME},
                 {-1023, USBD_STATUS_ISOCH_REQUEST_FAILED},
                 {-1024, USBD_STATUS_BAD_START_FRAME},
                 {1 << 20, USBD_STATUS_BAD_START_FRAME}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.distance);
        UsbRig rig;
        Transfer t(rig, rig.pipe(0x82), 8 * 512, GET_ISO_URB_SIZE(8));
        t.isoch(kIn, static_cast<ULONG>(rig.frame() + c.distance), 8, 512);
        ASSERT_TRUE(t.send());
        // A start 1023 frames ahead completes more than a second after the send, so the wait is
        // given a generous limit.
        ASSERT_TRUE(t.wait(3'000'000));
        EXPECT_EQ(t.urb()->UrbHeader.Status, c.status);
        if (c.status == USBD_STATUS_BAD_START_FRAME) {
            EXPECT_EQ(t.completion().status, STATUS_UNSUCCESSFUL);
            EXPECT_TRUE(rig.device().isoPackets(0x82).empty());
        }
    }
}

// A packet count and whether the stack should take it. At high speed a frame holds 8 packets at
// interval 1, 4 at interval 2 and 2 at interval 3, and the count must fill whole frames; so 6 at
// interval 2 is refused.
struct CountCase {
    const char* name;
    bool high;
    std::uint8_t interval;
    ULONG packets;
    bool valid;
};

TEST(UsbIsoch, PacketCountsFollowTheBusSpeedAndTheEndpointInterval)
{
    const CountCase cases[] = {
        {"HS 8", true, 1, 8, true},
        {"HS 12: not whole frames", true, 1, 12, false},
        {"HS 1024", true, 1, 1024, true},
        {"HS 1032: too many", true, 1, 1032, false},
        {"HS interval 2, 4", true, 2, 4, true},
        {"HS interval 2, 6", true, 2, 6, false},
        {"HS interval 3, 2", true, 3, 2, true},
        {"FS 255", false, 1, 255, true},
        {"FS 256: too many", false, 1, 256, false},
        {"none", true, 1, 0, false},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto speed = c.high ? instrument::Speed::High : instrument::Speed::Full;
        auto config = instrument::defaultConfiguration(speed);
        // Index 3 is endpoint 0x82, the isochronous IN, in the default order of endpoints.
        config.interfaces[0].endpoints[3].interval = c.interval;
        UsbRig rig(instrument::describe(instrument::defaultDevice(speed), config, speed));
        const ULONG size = c.high ? 512 : 192;
        // For the row with no packets, the buffer and URB are still built for one; the real count
        // of 0 is written into the URB afterwards.
        const ULONG count = std::max<ULONG>(c.packets, 1);
        Transfer t(rig, rig.pipe(0x82), count * size, GET_ISO_URB_SIZE(count));
        t.isoch(kIn, static_cast<ULONG>(rig.frame() + 3), count, size);
        t.urb()->UrbIsochronousTransfer.NumberOfPackets = c.packets;
        ASSERT_TRUE(t.send());
        ASSERT_TRUE(t.wait(3'000'000));
        if (c.valid) {
            EXPECT_EQ(t.completion().status, STATUS_SUCCESS);
            if (c.high && c.interval > 1) {
                // Packets of a slower endpoint are 2^(interval-1) microframes apart.
                const ULONG spacing = 1u << (c.interval - 1);
                const std::uint32_t first = le32(&t.buffer()[0]);
                EXPECT_EQ(le32(&t.buffer()[size]), first + spacing);
            }
        } else {
            EXPECT_EQ(t.urb()->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
            EXPECT_EQ(t.completion().status, STATUS_INVALID_PARAMETER);
        }
    }
}

TEST(UsbIsoch, OutPacketSizesComeFromTheOffsetsAndArriveInTheirMicroframes)
{
    UsbRig rig;
    // An OUT packet runs from its offset to the next one, and the last to the end of the buffer.
    // That gives sizes 100, 512, 88, 1, 512, 87, 100 and 100, which add up to 1500.
    const ULONG offsets[8] = {0, 100, 612, 700, 701, 1213, 1300, 1400};
    const ULONG total = 1500;
    Transfer t(rig, rig.pipe(0x03), total, GET_ISO_URB_SIZE(8));
    const Bytes data = pattern(total, 9);
    std::memcpy(t.buffer().data(), data.data(), total);
    const std::uint64_t start = rig.frame() + 4;
    t.isoch(0, static_cast<ULONG>(start), 8, 0);
    auto& u = t.urb()->UrbIsochronousTransfer;
    // isoch() was given a packet size of 0, so the total length and the offsets are filled in by
    // hand.
    u.TransferBufferLength = total;
    for (ULONG j = 0; j < 8; ++j) {
        u.IsoPacket[j].Offset = offsets[j];
        u.IsoPacket[j].Length = 4000 + j;  // not used on OUT
    }
    ASSERT_TRUE(t.send());
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(t.completion().status, STATUS_SUCCESS);
    EXPECT_EQ(u.TransferBufferLength, total);
    const auto arrived = rig.device().isoPackets(0x03);
    ASSERT_EQ(arrived.size(), 8u);
    for (ULONG j = 0; j < 8; ++j) {
        SCOPED_TRACE(j);
        const ULONG end = j + 1 < 8 ? offsets[j + 1] : total;
        EXPECT_EQ(arrived[j].when.frame, start);
        EXPECT_EQ(arrived[j].when.microframe, j);
        EXPECT_EQ(arrived[j].bytes, Bytes(data.begin() + offsets[j], data.begin() + end));
        EXPECT_EQ(u.IsoPacket[j].Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(u.IsoPacket[j].Length, 4000 + j);
    }
}

TEST(UsbIsoch, OutPacketsLargerThanTheEndpointOrOffsetsOutOfOrderAreRefused)
{
    UsbRig rig;
    // Each row breaks one rule: 513 is one byte over the endpoint's 512, the third offset falls
    // from 64 to 32, and the last offset, 7 * 64 = 448, lies past a length of 400.
    const struct {
        const char* name;
        std::function<ULONG(ULONG)> offset;
        ULONG total;
    } cases[] = {{"513-byte packets", [](ULONG j) { return j * 513; }, 8 * 513},
                 {"offsets going back", [](ULONG j) { return j == 2 ? 32 : j * 64; }, 8 * 64},
                 {"offset past the buffer", [](ULONG j) { return j * 64; }, 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer t(rig, rig.pipe(0x03), 8 * 513, GET_ISO_URB_SIZE(8));
        t.isoch(0, static_cast<ULONG>(rig.frame() + 4), 8, 64);
        auto& u = t.urb()->UrbIsochronousTransfer;
        u.TransferBufferLength = c.total;
        for (ULONG j = 0; j < 8; ++j) u.IsoPacket[j].Offset = c.offset(j);
        ASSERT_TRUE(t.send());
        ASSERT_TRUE(t.wait());
        EXPECT_EQ(t.urb()->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(t.completion().status, STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(rig.device().isoPackets(0x03).empty());
}

TEST(UsbIsoch, InPacketBuffersComeFromTheOffsetsAndAPacketLargerThanItsBufferOverruns)
{
    UsbRig rig;
    // The third packet has 100 bytes of room for the device's 512.
    const ULONG offsets[8] = {0, 512, 1024, 1124, 1636, 2148, 2660, 3172};
    // Seven packets get 512 bytes and the third 1124 - 1024 = 100, so the last starts at 3172 and
    // ends at 3684.
    const ULONG total = 3684;
    Transfer t(rig, rig.pipe(0x82), total, GET_ISO_URB_SIZE(8));
    const std::uint64_t start = rig.frame() + 4;
    t.isoch(kIn, static_cast<ULONG>(start), 8, 0);
    auto& u = t.urb()->UrbIsochronousTransfer;
    u.TransferBufferLength = total;
    for (ULONG j = 0; j < 8; ++j) u.IsoPacket[j].Offset = offsets[j];
    ASSERT_TRUE(t.send());
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(u.ErrorCount, 1u);
    for (ULONG j = 0; j < 8; ++j) {
        SCOPED_TRACE(j);
        const ULONG room = (j + 1 < 8 ? offsets[j + 1] : total) - offsets[j];
        // Only the third packet overruns: it keeps the 100 bytes that fit and counts as one error,
        // and those around it are unaffected.
        EXPECT_EQ(u.IsoPacket[j].Status, j == 2 ? USBD_STATUS_DATA_OVERRUN : USBD_STATUS_SUCCESS);
        EXPECT_EQ(u.IsoPacket[j].Length, std::min<ULONG>(room, 512));
        // Each packet in its own place: the one cut short does not run into the next.
        expectCounterPacket(&t.buffer()[offsets[j]], u.IsoPacket[j].Length, static_cast<std::uint32_t>(start * 8 + j));
    }

    // Offsets that go back, or two packets at one offset, are refused before anything moves.
    const std::vector<std::vector<ULONG>> refused = {{0, 512, 1024, 900, 1536, 2048, 2560, 3072},
                                                     {0, 512, 512, 1024, 1536, 2048, 2560, 3072}};
    for (const auto& order : refused) {
        Transfer bad(rig, rig.pipe(0x82), 4096, GET_ISO_URB_SIZE(8));
        bad.isoch(kIn, static_cast<ULONG>(rig.frame() + 4), 8, 512);
        for (ULONG j = 0; j < 8; ++j) bad.urb()->UrbIsochronousTransfer.IsoPacket[j].Offset = order[j];
        ASSERT_TRUE(bad.send());
        ASSERT_TRUE(bad.wait());
        EXPECT_EQ(bad.urb()->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(bad.completion().status, STATUS_INVALID_PARAMETER);
    }
}

TEST(UsbIsoch, CancellingMarksThePacketsNotYetMovedCancelled)
{
    UsbRig rig;
    // 64 packets are 8 frames, so the URB is still running when it is cancelled in its fifth.
    const ULONG packets = 64;
    const std::uint64_t start = rig.frame() + 2;
    Transfer t(rig, rig.pipe(0x82), packets * 512, GET_ISO_URB_SIZE(packets));
    t.isoch(kIn, static_cast<ULONG>(start), packets, 512);
    ASSERT_TRUE(t.send());
    // Run into the fifth frame of the URB: frames start..start+3 have passed.
    rig.runFor(rig.startOfFrame(start + 4) + 300 - rig.now());
    ASSERT_FALSE(t.done());
    // Cancelling only asks; the packet entries are read after the request has completed, hence the
    // wait.
    EXPECT_TRUE(WdfRequestCancelSentRequest(t.request()));
    ASSERT_TRUE(t.wait());
    const auto& u = t.urb()->UrbIsochronousTransfer;
    EXPECT_EQ(t.completion().status, STATUS_CANCELLED);
    EXPECT_EQ(u.Hdr.Status, USBD_STATUS_CANCELED);
    ULONG moved = 0;
    for (ULONG j = 0; j < packets; ++j) {
        if (u.IsoPacket[j].Status == USBD_STATUS_SUCCESS) {
            ++moved;
            EXPECT_EQ(u.IsoPacket[j].Length, 512u);
        } else {
            EXPECT_EQ(u.IsoPacket[j].Status, USBD_STATUS_CANCELED) << j;
            EXPECT_EQ(u.IsoPacket[j].Length, 0u);
        }
    }
    // 4 whole frames and the two microframes that ended in the fifth.
    EXPECT_EQ(moved, 4u * 8u + 2u);
    EXPECT_EQ(u.TransferBufferLength, moved * 512);
    // 34 packets moved, the last 2 of them in the first 300 us of the fifth frame, and the other
    // 30 count as errors.
    EXPECT_EQ(u.ErrorCount, packets - moved);
}

TEST(UsbIsoch, AsapTransfersFollowEachOtherFrameByFrame)
{
    UsbRig rig;
    Transfer a(rig, rig.pipe(0x82), 16 * 512, GET_ISO_URB_SIZE(16));
    Transfer b(rig, rig.pipe(0x82), 8 * 512, GET_ISO_URB_SIZE(8));
    // The start frame passed here is 0 and not used: with the ASAP flag the stack picks one and
    // writes it back to StartFrame.
    a.isoch(kIn | USBD_START_ISO_TRANSFER_ASAP, 0, 16, 512);
    b.isoch(kIn | USBD_START_ISO_TRANSFER_ASAP, 0, 8, 512);
    ASSERT_TRUE(a.send());
    ASSERT_TRUE(b.send());
    ASSERT_TRUE(rig.runUntil([&] { return a.done() && b.done(); }));
    EXPECT_EQ(a.completion().status, STATUS_SUCCESS);
    EXPECT_EQ(b.completion().status, STATUS_SUCCESS);
    const ULONG startA = a.urb()->UrbIsochronousTransfer.StartFrame;
    EXPECT_GT(startA, rig.device().description().firstFrame);
    // The first URB's 16 packets take two frames, so the second starts right behind them, without
    // a gap.
    EXPECT_EQ(b.urb()->UrbIsochronousTransfer.StartFrame, startA + 2);
}

TEST(UsbIsoch, FrameNumbersWrapAt32Bits)
{
    auto description = instrument::defaultInstrument();
    // Two frames before the 32-bit limit. rig.frame() is wider, so start is 0x100000002 while the
    // URB holds its low 32 bits, 2.
    description.firstFrame = 0xFFFFFFFE;
    UsbRig rig(description);
    const std::uint64_t start = rig.frame() + 4;  // past 2^32
    Transfer t(rig, rig.pipe(0x82), 8 * 512, GET_ISO_URB_SIZE(8));
    t.isoch(kIn, static_cast<ULONG>(start), 8, 512);
    ASSERT_TRUE(t.send());
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(t.completion().status, STATUS_SUCCESS);
    EXPECT_EQ(t.urb()->UrbIsochronousTransfer.StartFrame, 2u);
    // The device's number is cut to 32 bits as well: start * 8 + 3 leaves 19.
    expectCounterPacket(&t.buffer()[3 * 512], 512, static_cast<std::uint32_t>(start * 8 + 3));
    ULONG frame = 0;
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(rig.usb(), &frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, static_cast<ULONG>(rig.frame()));
}

TEST(UsbIsoch, AnInjectedTransferFailureFailsEveryPacket)
{
    UsbRig rig;
    // One failure for the next transfer on 0x82, without halting the endpoint. It hits the URB as
    // a whole: all eight packets get the error and the device records none.
    rig.device().failTransfer(1, instrument::kUsbdXactError, 0x82, false);
    Transfer t(rig, rig.pipe(0x82), 8 * 512, GET_ISO_URB_SIZE(8));
    t.isoch(kIn, static_cast<ULONG>(rig.frame() + 3), 8, 512);
    ASSERT_TRUE(t.send());
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(t.completion().status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t.urb()->UrbHeader.Status, USBD_STATUS_XACT_ERROR);
    for (ULONG j = 0; j < 8; ++j) EXPECT_EQ(t.packet(j).Status, USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(t.urb()->UrbIsochronousTransfer.TransferBufferLength, 0u);
    EXPECT_TRUE(rig.device().isoPackets(0x82).empty());
}

}  // namespace
}  // namespace usbtest
