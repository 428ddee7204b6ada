// Bulk and interrupt URBs at the instrument: loopback order, short reads, waiting reads,
// stalls until reset, injected transfer failures, the stack's validation, cancellation.
#include "usb_rig.h"

#include <cstring>

namespace usbtest {
namespace {

// The short-transfer flag makes a read that returns fewer bytes than asked count as a success.
// Tests that want the opposite pass USBD_TRANSFER_DIRECTION_IN alone.
constexpr ULONG kRead = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kWrite = USBD_SHORT_TRANSFER_OK;

// Writes `data` to the loopback and waits for it.
void write(UsbRig& rig, const Bytes& data)
{
    // The ASSERTs below leave only this helper, not the calling test. After a failed write the
    // caller goes on, so later checks that count on the data may fail as well; look at the first
    // failure.
    Transfer t(rig, rig.pipe(0x01), data.size());
    std::memcpy(t.buffer().data(), data.data(), data.size());
    t.bulk(kWrite, static_cast<ULONG>(data.size()));
    ASSERT_TRUE(t.send());
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(t.completion().status, STATUS_SUCCESS);
    EXPECT_EQ(t.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, data.size());
}

TEST(UsbBulk, LoopbackReturnsWhatWasWrittenInOrderAndReadsMayComeBackShort)
{
    UsbRig rig;
    const Bytes data = pattern(300, 1);
    write(rig, data);

    // The 300 bytes are read in two requests of 256. The first is filled completely, and the
    // second gets the remaining 300 - 256 = 44 bytes and still succeeds, because kRead allows
    // short transfers.
    Transfer first(rig, rig.pipe(0x81), 256);
    first.bulk(kRead, 256);
    ASSERT_TRUE(first.send());
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(first.completion().status, STATUS_SUCCESS);
    EXPECT_EQ(first.completion().usbd, USBD_STATUS_SUCCESS);
    EXPECT_TRUE(first.completion().usbParams);
    EXPECT_EQ(first.completion().irql, DISPATCH_LEVEL);
    EXPECT_EQ(first.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 256u);
    EXPECT_EQ(Bytes(first.buffer().begin(), first.buffer().end()), Bytes(data.begin(), data.begin() + 256));

    Transfer second(rig, rig.pipe(0x81), 256);
    second.bulk(kRead, 256);
    ASSERT_TRUE(second.send());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(second.completion().status, STATUS_SUCCESS);
    EXPECT_EQ(second.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 44u);
    EXPECT_EQ(Bytes(second.buffer().begin(), second.buffer().begin() + 44), Bytes(data.begin() + 256, data.end()));
    // The transfer's buffer holds 0xEE until data arrives, so finding that value from byte 44 on
    // shows that a short read leaves the rest of the buffer alone.
    for (std::size_t i = 44; i < 256; ++i) ASSERT_EQ(second.buffer()[i], 0xEE) << "byte " << i << " was written";

    // The device's own records must agree with the URBs: both reads are logged in the order sent,
    // with the bytes actually moved (256, then 44) and not just the size asked for.
    const auto records = rig.device().transfers(0x81);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].requested, 256u);
    EXPECT_EQ(records[0].moved, 256u);
    EXPECT_EQ(records[1].moved, 44u);
}

TEST(UsbBulk, ReadWithNothingToReturnWaitsUntilDataArrives)
{
    UsbRig rig;
    Transfer read(rig, rig.pipe(0x81), 64);
    read.bulk(kRead, 64);
    ASSERT_TRUE(read.send());
    // With the loopback empty the read must stay pending instead of completing with zero bytes, so
    // this wait is expected to run out. The write below is what finishes it, with 10 of the 64
    // bytes.
    EXPECT_FALSE(read.wait(50'000));
    EXPECT_FALSE(read.done());
    write(rig, pattern(10, 2));
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(read.completion().status, STATUS_SUCCESS);
    EXPECT_EQ(read.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 10u);
    EXPECT_EQ(Bytes(read.buffer().begin(), read.buffer().begin() + 10), pattern(10, 2));
}

TEST(UsbBulk, ReadsWaitingOnOneEndpointAreServedInTheOrderSent)
{
    UsbRig rig;
    Transfer a(rig, rig.pipe(0x81), 4), b(rig, rig.pipe(0x81), 4);
    a.bulk(kRead, 4);
    b.bulk(kRead, 4);
    ASSERT_TRUE(a.send());
    ASSERT_TRUE(b.send());
    // Eight bytes are exactly enough for both four-byte reads. Bytes 0 to 3 must land in `a`,
    // which was sent first, and bytes 4 to 7 in `b`; serving them in the other order would swap
    // the two.
    const Bytes data = pattern(8, 3);
    write(rig, data);
    ASSERT_TRUE(rig.runUntil([&] { return a.done() && b.done(); }));
    EXPECT_EQ(a.buffer(), Bytes(data.begin(), data.begin() + 4));
    EXPECT_EQ(b.buffer(), Bytes(data.begin() + 4, data.end()));
}

TEST(UsbBulk, ShortPacketSwitchLimitsEachInTransfer)
{
    UsbRig rig;
    write(rig, pattern(256, 4));
    // The limit cuts each IN transfer to 10 bytes but discards nothing: after one read, 256 - 10 =
    // 246 bytes are still in the loopback.
    rig.device().limitTransfers(0x81, 10);
    Transfer read(rig, rig.pipe(0x81), 256);
    read.bulk(kRead, 256);
    ASSERT_TRUE(read.send());
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(read.completion().status, STATUS_SUCCESS);
    EXPECT_EQ(read.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 10u);
    EXPECT_EQ(rig.device().loopbackContents().size(), 246u);
}

TEST(UsbBulk, ShortReadWithoutShortTransferOkIsAnError)
{
    UsbRig rig;
    write(rig, pattern(5, 5));
    Transfer read(rig, rig.pipe(0x81), 64);
    // The short-transfer flag is left out on purpose. Only 5 bytes are there for a 64-byte read,
    // so the same short packet that kRead would accept now ends the URB with an error.
    read.bulk(USBD_TRANSFER_DIRECTION_IN, 64);
    ASSERT_TRUE(read.send());
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(read.urb()->UrbHeader.Status, USBD_STATUS_ERROR_SHORT_TRANSFER);
    EXPECT_FALSE(NT_SUCCESS(read.completion().status));
}

TEST(UsbBulk, StalledEndpointFailsEveryTransferUntilThePipeIsReset)
{
    UsbRig rig;
    write(rig, pattern(64, 6));
    rig.device().stall(0x81);
    // Reading twice shows that a failed transfer does not clear the halt by itself. Both reads
    // move zero bytes, so the 64 bytes written earlier stay in the loopback for the read after the
    // reset.
    for (int i = 0; i < 2; ++i) {
        Transfer read(rig, rig.pipe(0x81), 64);
        read.bulk(kRead, 64);
        ASSERT_TRUE(read.send());
        ASSERT_TRUE(read.wait());
        EXPECT_EQ(read.completion().status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(read.completion().usbd, USBD_STATUS_STALL_PID);
        EXPECT_EQ(read.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
    }
    // Only this reset lifts the stall. The next read then returns all 64 bytes, which also shows
    // that neither the stall nor the reset emptied the loopback.
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(rig.pipe(0x81), WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS), STATUS_SUCCESS);
    EXPECT_EQ(rig.device().pipeResets(0x81), 1u);
    Transfer read(rig, rig.pipe(0x81), 64);
    read.bulk(kRead, 64);
    ASSERT_TRUE(read.send());
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(read.completion().status, STATUS_SUCCESS);
    EXPECT_EQ(read.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 64u);
}

TEST(UsbBulk, StallingAnEndpointFailsTheReadWaitingOnIt)
{
    UsbRig rig;
    Transfer read(rig, rig.pipe(0x81), 64);
    read.bulk(kRead, 64);
    ASSERT_TRUE(read.send());
    // Makes sure the read is already waiting when the stall comes. Without this step the test
    // could pass on a read that met an endpoint halted beforehand, which is a different case.
    EXPECT_FALSE(read.wait(10'000));
    rig.device().stall(0x81);
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(read.completion().usbd, USBD_STATUS_STALL_PID);
}

TEST(UsbBulk, AStallFailsEverythingQueuedOnTheEndpoint)
{
    UsbRig rig;
    std::vector<std::unique_ptr<Transfer>> reads;
    for (int i = 0; i < 3; ++i) {
        reads.push_back(std::make_unique<Transfer>(rig, rig.pipe(0x81), 64));
        reads.back()->bulk(kRead, 64);
        ASSERT_TRUE(reads.back()->send());
    }
    // Lets the three reads get queued on the endpoint before it stalls. The loopback is empty, so
    // none of them can finish with data in the meantime.
    rig.runFor(2000);
    rig.device().stall(0x81);
    ASSERT_TRUE(rig.runUntil([&] { return reads[0]->done() && reads[1]->done() && reads[2]->done(); }));
    for (const auto& r : reads) EXPECT_EQ(r->completion().usbd, USBD_STATUS_STALL_PID);
}

TEST(UsbBulk, InterruptReadNotAMultipleOfTheReportSizeBabbles)
{
    UsbRig rig;
    Transfer t(rig, rig.pipe(0x83), 44);
    t.bulk(kRead, 44);
    ASSERT_TRUE(t.send());
    ASSERT_TRUE(t.wait());
    // Two reports fit; the third is a full 16-byte packet with room for 12.
    EXPECT_EQ(t.urb()->UrbHeader.Status, USBD_STATUS_BABBLE_DETECTED);
    EXPECT_EQ(t.completion().status, STATUS_UNSUCCESSFUL);
    // The reports that fitted still count although the URB fails: 2 * 16 = 32 bytes, with the last
    // 12 bytes of the 44 not reported as transferred.
    EXPECT_EQ(t.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 32u);
}

TEST(UsbBulk, TheNthTransferFailsAndHaltsTheEndpoint)
{
    UsbRig rig;
    // Makes the second transfer on endpoint 0x01 fail with a transaction error and, through the
    // last argument, leaves the endpoint halted. The third write therefore meets the halt and
    // reports a stall, although no failure was planned for it.
    rig.device().failTransfer(2, USBD_STATUS_XACT_ERROR, 0x01, true);
    const ULONG expected[] = {USBD_STATUS_SUCCESS, static_cast<ULONG>(USBD_STATUS_XACT_ERROR),
                              static_cast<ULONG>(USBD_STATUS_STALL_PID)};
    for (ULONG status : expected) {
        Transfer t(rig, rig.pipe(0x01), 32);
        t.bulk(kWrite, 32);
        ASSERT_TRUE(t.send());
        ASSERT_TRUE(t.wait());
        EXPECT_EQ(static_cast<ULONG>(t.completion().usbd), status);
    }
    // Only the first write got through: the failed one and the stalled one, 32 bytes each, must
    // leave nothing in the loopback.
    EXPECT_EQ(rig.device().loopbackContents().size(), 32u);
}

// One way to break a URB. `spoil` runs after the URB has been built and before it is sent, so it
// damages a single field of an otherwise valid transfer. Where it does nothing, the choice of
// `pipe` alone makes the URB wrong.
struct InvalidCase {
    const char* name;
    UCHAR pipe;
    std::function<void(Transfer&)> spoil;
    USBD_STATUS usbd;
    NTSTATUS status;
};

TEST(UsbBulk, TheStackRefusesMalformedUrbsWithItsOwnStatuses)
{
    UsbRig rig;
    const InvalidCase cases[] = {
        {"header length 127", 0x81, [](Transfer& t) { t.urb()->UrbHeader.Length = 127; }, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"unknown function", 0x81, [](Transfer& t) { t.urb()->UrbHeader.Function = 0x7F; },
         USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
        {"pipe handle of no pipe", 0x81,
         [](Transfer& t) { t.urb()->UrbBulkOrInterruptTransfer.PipeHandle = reinterpret_cast<PVOID>(0x1234); },
         USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
        {"IN transfer on an OUT endpoint", 0x01, [](Transfer&) {}, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"no buffer", 0x81, [](Transfer& t) { t.urb()->UrbBulkOrInterruptTransfer.TransferBufferMDL = nullptr; },
         USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"bulk URB on an isochronous pipe", 0x82, [](Transfer&) {}, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
    };
    for (const InvalidCase& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer t(rig, rig.pipe(c.pipe), 64);
        // Each case is built as an IN transfer. That is why the case on OUT endpoint 0x01 needs no
        // further spoiling.
        t.bulk(kRead, 64);
        c.spoil(t);
        // The send itself succeeds even for a malformed URB. The refusal arrives through the
        // completion, as an NTSTATUS in the request and a USBD status in the URB header, and both
        // are compared.
        ASSERT_TRUE(t.send());
        ASSERT_TRUE(t.wait());
        EXPECT_EQ(t.completion().status, c.status);
        EXPECT_EQ(t.urb()->UrbHeader.Status, c.usbd);
    }
}

TEST(UsbBulk, AnMdlShorterThanTheTransferIsAViolationAndFails)
{
    UsbRig rig;
    Transfer t(rig, rig.pipe(0x81), 64);
    // Asks for one byte more than the 64-byte buffer behind the MDL.
    t.bulk(kRead, 65);
    // Taken before the send, so that `seen` records the violation the transfer causes. The test
    // then checks both sides: the checker's report and the failed request.
    auto misuse = rig.kernel().checker().expect(checks::rule::MdlMisuse);
    ASSERT_TRUE(t.send());
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(t.completion().status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(misuse.seen().size(), 1u);
}

TEST(UsbBulk, AnMdlThatWasNeverBuiltIsAViolationAndFails)
{
    UsbRig rig;
    // Puts data in the loopback so that the read would have something to return. Only then does
    // the untouched 0xEE buffer at the end prove that the transfer was refused, not merely left
    // waiting.
    write(rig, pattern(64, 3));
    Transfer t(rig, rig.pipe(0x81), 64);
    t.bulk(kRead, 64);
    // IoAllocateMdl sets up the MDL's header but not its page list; MmBuildMdlForNonPagedPool
    // would fill that in and is left out on purpose here.
    PMDL unbuilt = IoAllocateMdl(t.buffer().data(), 64, FALSE, FALSE, nullptr);
    t.urb()->UrbBulkOrInterruptTransfer.TransferBufferMDL = unbuilt;
    auto misuse = rig.kernel().checker().expect(checks::rule::MdlMisuse);
    ASSERT_TRUE(t.send());
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(t.completion().status, STATUS_INVALID_PARAMETER);
    ASSERT_FALSE(misuse.seen().empty());
    EXPECT_NE(misuse.seen()[0].detail.find("no pages"), std::string::npos) << misuse.seen()[0].describe();
    EXPECT_EQ(t.buffer(), Bytes(64, 0xEE));  // nothing moved
    // Freed only after the request has completed, because the URB points to this MDL while it is
    // in flight.
    IoFreeMdl(unbuilt);
}

TEST(UsbBulk, InterruptReportsComeEveryEightFramesOnePerPoll)
{
    UsbRig rig;
    Transfer one(rig, rig.pipe(0x83), 16);
    one.bulk(kRead, 16);
    ASSERT_TRUE(one.send());
    ASSERT_TRUE(one.wait());
    ASSERT_EQ(one.completion().status, STATUS_SUCCESS);
    // As the checks read it, a 16-byte report carries a running count at offset 0 and its frame
    // number at offset 4. The frame must be a multiple of 8, matching the polling interval.
    const std::uint32_t firstFrame = le32(&one.buffer()[4]);
    EXPECT_EQ(le32(&one.buffer()[0]), 0u);
    EXPECT_EQ(firstFrame % 8, 0u);
    EXPECT_GT(firstFrame, rig.device().description().firstFrame);
    EXPECT_GE(one.completion().atUs, rig.startOfFrame(firstFrame));

    // A 32-byte read needs two polls and so collects reports 1 and 2. If report 0 came in frame
    // 6008, these come in frames 6016 and 6024, which is why the second one, at offset 16, must
    // show `firstFrame + 16`.
    Transfer two(rig, rig.pipe(0x83), 32);
    two.bulk(kRead, 32);
    ASSERT_TRUE(two.send());
    ASSERT_TRUE(two.wait());
    ASSERT_EQ(two.completion().status, STATUS_SUCCESS);
    EXPECT_EQ(two.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 32u);
    EXPECT_EQ(le32(&two.buffer()[0]), 1u);
    EXPECT_EQ(le32(&two.buffer()[16]), 2u);
    EXPECT_EQ(le32(&two.buffer()[20]), firstFrame + 16);
    EXPECT_GE(two.completion().atUs, rig.startOfFrame(firstFrame + 16));
}

TEST(UsbBulk, CancellingASentRequestCompletesItCancelled)
{
    UsbRig rig;
    Transfer read(rig, rig.pipe(0x81), 64);
    read.bulk(kRead, 64);
    ASSERT_TRUE(read.send());
    // Gives the read time to get under way, so that the cancel meets a request already waiting at
    // the endpoint.
    rig.runFor(1000);
    EXPECT_TRUE(WdfRequestCancelSentRequest(read.request()));
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(read.completion().status, STATUS_CANCELLED);
    EXPECT_EQ(read.completion().usbd, USBD_STATUS_CANCELED);
    // A cancelled request must still complete once and only once; a second call of the completion
    // routine would show up here.
    EXPECT_EQ(read.completion().calls.load(), 1);
}

TEST(UsbBulk, StoppingThePipeWithCancelSentIoWaitsForItsRequests)
{
    UsbRig rig;
    Transfer a(rig, rig.pipe(0x81), 64), b(rig, rig.pipe(0x81), 64);
    a.bulk(kRead, 64);
    b.bulk(kRead, 64);
    ASSERT_TRUE(a.send());
    ASSERT_TRUE(b.send());
    rig.runFor(1000);
    // With WdfIoTargetCancelSentIo the stop cancels the sent requests and returns after they have
    // completed. That is why `done` is checked right away, without running the rig any further.
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(rig.pipe(0x81)), WdfIoTargetCancelSentIo);
    EXPECT_TRUE(a.done());
    EXPECT_TRUE(b.done());
    EXPECT_EQ(a.completion().status, STATUS_CANCELLED);
    EXPECT_EQ(b.completion().status, STATUS_CANCELLED);
    // The target stays stopped until it is started again. The write and read that follow show that
    // the pipe works normally afterwards and that the cancelled reads took none of the new data.
    EXPECT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(rig.pipe(0x81))), STATUS_SUCCESS);
    write(rig, pattern(8, 7));
    Transfer c(rig, rig.pipe(0x81), 64);
    c.bulk(kRead, 64);
    ASSERT_TRUE(c.send());
    ASSERT_TRUE(c.wait());
    EXPECT_EQ(c.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 8u);
}

TEST(UsbBulk, LateCompletionSwitchDelaysEveryUrb)
{
    UsbRig rig;
    rig.device().delayCompletions(3000);
    Transfer t(rig, rig.pipe(0x01), 16);
    t.bulk(kWrite, 16);
    // The time is noted before the send, so the completion can be no earlier than this value plus
    // the 3000 of the delay.
    const std::uint64_t sent = rig.now();
    ASSERT_TRUE(t.send());
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(t.completion().status, STATUS_SUCCESS);
    EXPECT_GE(t.completion().atUs, sent + 3000);
}

TEST(UsbBulk, OneRequestCarriesOneUrbAfterAnother)
{
    UsbRig rig;
    const Bytes data = pattern(512, 8);
    write(rig, data);
    Transfer t(rig, rig.pipe(0x81), 512);
    for (ULONG stage = 0; stage < 2; ++stage) {
        // A request that has completed has to be reused before it can be formatted and sent again;
        // the first stage starts with a fresh one and skips this.
        if (stage) t.reuse();
        t.bulk(kRead, 256);
        ASSERT_TRUE(t.send());
        ASSERT_TRUE(t.wait());
        EXPECT_EQ(t.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 256u);
        // Each stage fills the buffer from its start, so the second overwrites the first. Stage 0
        // is compared with data bytes 0 to 255 and stage 1 with bytes 256 to 511.
        EXPECT_EQ(Bytes(t.buffer().begin(), t.buffer().begin() + 256),
                  Bytes(data.begin() + stage * 256, data.begin() + (stage + 1) * 256));
    }
}

// A URB whose header says it is longer than the memory it lies in is an overrun, and fails.
TEST(UsbBulk, AUrbLongerThanItsMemoryIsAnOverrunAndFails)
{
    UsbRig rig;
    Transfer t(rig, rig.pipe(0x81), 16);
    t.bulk(kRead, 16);
    // Claims 65535 bytes for a URB whose memory is far smaller. Unlike the header length of 127
    // among the malformed URBs, this is reported to the checker as a buffer overrun.
    t.urb()->UrbHeader.Length = 0xFFFF;
    auto overrun = rig.kernel().checker().expect(checks::rule::BufferOverrun);
    ASSERT_TRUE(t.send());
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(t.completion().status, STATUS_INVALID_PARAMETER);
    ASSERT_EQ(overrun.seen().size(), 1u);
    EXPECT_NE(overrun.seen()[0].detail.find("exceeds"), std::string::npos) << overrun.seen()[0].detail;
}

TEST(UsbBulk, TheUrbMayLieAtAnOffsetInItsMemory)
{
    UsbRig rig;
    write(rig, pattern(16, 14));
    WDFREQUEST request = nullptr;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetPipeGetIoTarget(rig.pipe(0x81)), &request),
              STATUS_SUCCESS);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Makes the memory a child of the request, so deleting the request at the end of the test also
    // releases the memory and the URB inside it.
    attributes.ParentObject = request;
    WDFMEMORY memory = nullptr;
    PVOID bytes = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, kTag, 256, &memory, &bytes), STATUS_SUCCESS);
    std::memset(bytes, 0, 256);
    Bytes buffer(16, 0);
    PMDL mdl = IoAllocateMdl(buffer.data(), 16, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    // The URB starts 64 bytes into the 256-byte memory, so it is found only if the offset given
    // when formatting is honoured.
    auto* urb = reinterpret_cast<PURB>(static_cast<std::uint8_t*>(bytes) + 64);
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           WdfUsbTargetPipeWdmGetPipeHandle(rig.pipe(0x81)), nullptr, mdl, 16, kRead,
                                           nullptr);

    // Starts inside the memory but ends outside it: 200 + 100 = 300, past the 256 bytes there are.
    WDFMEMORY_OFFSET outside{200, 100};
    auto bad = rig.kernel().checker().expect(checks::rule::BadParameter);
    EXPECT_EQ(WdfUsbTargetPipeFormatRequestForUrb(rig.pipe(0x81), request, memory, &outside), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bad.seen().size(), 1u);
    // From its offset the memory must hold at least a URB header.
    const std::size_t header = sizeof(struct _URB_HEADER);
    // Both offsets leave one byte too few for the header. The first starts so late that only
    // `header - 1` bytes remain before the end; the second has room enough but limits the length
    // to `header - 1`.
    for (WDFMEMORY_OFFSET noRoom : {WDFMEMORY_OFFSET{256 - header + 1, 0}, WDFMEMORY_OFFSET{64, header - 1}}) {
        EXPECT_EQ(WdfUsbTargetPipeFormatRequestForUrb(rig.pipe(0x81), request, memory, &noRoom),
                  STATUS_INVALID_PARAMETER);
    }

    // A length of 0 is not taken literally: it is accepted here, although `header - 1` bytes at
    // the same offset were refused.
    WDFMEMORY_OFFSET at64{64, 0};
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForUrb(rig.pipe(0x81), request, memory, &at64), STATUS_SUCCESS);
    // STATUS_PENDING serves as the mark for "not completed yet". The completion routine writes to
    // this local variable, so the test must not return while the request is still out.
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    WdfRequestSetCompletionRoutine(
        request,
        [](WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
            static_cast<std::atomic<NTSTATUS>*>(context)->store(params->IoStatus.Status);
        },
        &status);
    ASSERT_TRUE(WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(rig.pipe(0x81)), WDF_NO_SEND_OPTIONS));
    ASSERT_TRUE(rig.runUntil([&] { return status.load() != STATUS_PENDING; }));
    EXPECT_EQ(status.load(), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 16u);
    EXPECT_EQ(buffer, pattern(16, 14));
    IoFreeMdl(mdl);
    WdfObjectDelete(request);
}

TEST(UsbBulk, AbortingAPipeCancelsOnlyWhatIsInFlightOnIt)
{
    UsbRig rig;
    Transfer onIn(rig, rig.pipe(0x81), 64), onEvents(rig, rig.pipe(0x83), 16);
    onIn.bulk(kRead, 64);
    onEvents.bulk(kRead, 16);
    ASSERT_TRUE(onIn.send());
    ASSERT_TRUE(onEvents.send());
    // Lets both reads get under way. The loopback read has no data and the interrupt read is still
    // waiting for its poll, so both are in flight when the abort comes.
    rig.runFor(500);
    EXPECT_EQ(WdfUsbTargetPipeAbortSynchronously(rig.pipe(0x81), nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(onIn.done());
    EXPECT_EQ(onIn.completion().status, STATUS_CANCELLED);
    EXPECT_FALSE(onEvents.done());
    // The interrupt read was not touched by the abort of the other pipe and finishes normally with
    // its report.
    ASSERT_TRUE(onEvents.wait());
    EXPECT_EQ(onEvents.completion().status, STATUS_SUCCESS);
}

TEST(UsbBulk, TheSameSeedGivesTheSameRun)
{
    auto run = [](std::uint64_t seed) {
        fw::KernelOptions options;
        options.seed = seed;
        UsbRig rig(instrument::defaultInstrument(), options);
        // Declared after the rig, so the transfers are destroyed before the rig they were built
        // on.
        std::vector<std::unique_ptr<Transfer>> all;
        for (int i = 0; i < 6; ++i) {
            all.push_back(std::make_unique<Transfer>(rig, rig.pipe(0x81), 100));
            all.back()->bulk(kRead, 100);
            EXPECT_TRUE(all.back()->send());
        }
        // The reads ask for 6 * 100 = 600 bytes and these writes supply 3 * 150 = 450. How the
        // data is split among the reads can depend on the order of events, which makes the trace
        // sensitive to a run that differs.
        for (int i = 0; i < 3; ++i) {
            all.push_back(std::make_unique<Transfer>(rig, rig.pipe(0x01), 150));
            const Bytes data = pattern(150, 30 + i);
            std::memcpy(all.back()->buffer().data(), data.data(), data.size());
            all.back()->bulk(kWrite, 150);
            EXPECT_TRUE(all.back()->send());
        }
        rig.runFor(20'000);
        std::vector<std::pair<std::uint64_t, ULONG>> trace;
        for (auto& t : all) {
            // A transfer that has not finished is recorded with time 0, so two runs must also
            // agree on which transfers were still pending.
            trace.emplace_back(t->done() ? t->completion().atUs : 0,
                               t->urb()->UrbBulkOrInterruptTransfer.TransferBufferLength);
        }
        return trace;
    };
    EXPECT_EQ(run(42), run(42));
}

}  // namespace
}  // namespace usbtest
