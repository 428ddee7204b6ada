// What the framework and the USB stack refuse or guard that a driver might get
// wrong: deleting the framework's USB objects, wake settings for a device that
// cannot wake, endpoint 0 in an interface, the ASAP schedule after a reset,
// abort or reselection, the URB memory of a request in flight, and a
// synchronous send the framework refuses.
#include "usb_rig.h"

#include <cstring>
#include <optional>

#include "framework/iotarget.h"
#include "framework/memory.h"

namespace usbtest {
namespace {

// Provokes driver mistakes, schedule restarts and power loss on the simulated device, then checks
// the status the caller gets and the reports of the checker. A test arranges its rig, sends a
// Transfer or a hand-built request, moves simulated time and reads the URB the stack filled in. An
// expectation has to exist before the forbidden call it covers. Several tests rely on the device
// returning on 0x81 what was written to 0x01: a write is how they release a waiting read.
constexpr ULONG kIn = USBD_TRANSFER_DIRECTION_IN;
constexpr ULONG kRead = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

TEST(UsbRules, DeletingAPipeOrAnInterfaceIsReportedAndNotCarriedOut)
{
    UsbRig rig;
    struct Case {
        const char* what;
        WDFOBJECT object;
    };
    const Case cases[] = {{"pipe", rig.pipe(0x81)}, {"interface", rig.usbInterface()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto refused = rig.kernel().checker().expect(checks::rule::FrameworkObjectDeleted);
        WdfObjectDelete(c.object);
        EXPECT_EQ(refused.seen().size(), 1u);
    }
    // Both still work.
    EXPECT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(rig.usbInterface()), 5);
    // The pipes have to carry data, not just exist: the four bytes written to 0x01 come back on
    // 0x81.
    Transfer write(rig, rig.pipe(0x01), 4);
    std::memcpy(write.buffer().data(), "abcd", 4);
    write.bulk(USBD_SHORT_TRANSFER_OK, 4);
    ASSERT_TRUE(write.send());
    ASSERT_TRUE(write.wait());
    Transfer read(rig, rig.pipe(0x81), 4);
    read.bulk(kRead, 4);
    ASSERT_TRUE(read.send());
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(read.completion().status, STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(read.buffer().data(), "abcd", 4), 0);
}

TEST(UsbRules, WakeSettingsNeedTheRemoteWakeBitOfTheConfiguration)
{
    struct Case {
        const char* what;
        // The attribute byte of the configuration descriptor: bit 5 (0x20) is remote wake, bit 6
        // (0x40) self powered. 0xA0 has the wake bit, 0x80 and 0xC0 do not.
        std::uint8_t attributes;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"remote wake", 0xA0, STATUS_SUCCESS},
        {"no remote wake", 0x80, STATUS_POWER_STATE_INVALID},
        {"self powered, no remote wake", 0xC0, STATUS_POWER_STATE_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = instrument::defaultConfiguration(instrument::Speed::High);
        config.attributes = c.attributes;
        UsbRig rig(
            instrument::describe(instrument::defaultDevice(instrument::Speed::High), config, instrument::Speed::High));
        WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
        WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
        EXPECT_EQ(WdfDeviceAssignSxWakeSettings(rig.wdfDevice(), &wake), c.expected);
    }
}

TEST(UsbRules, AnInterfaceThatDescribesEndpointZeroIsRefused)
{
    // The low four bits are the endpoint number and bit 7 the direction, so 0x00 and 0x80 are both
    // endpoint 0, OUT and IN.
    for (std::uint8_t address : {std::uint8_t(0x00), std::uint8_t(0x80)}) {
        SCOPED_TRACE(static_cast<int>(address));
        auto config = instrument::defaultConfiguration(instrument::Speed::High);
        config.interfaces[0].endpoints.push_back({address, USB_ENDPOINT_TYPE_BULK, 512, 0});
        UsbRig rig(
            instrument::describe(instrument::defaultDevice(instrument::Speed::High), config, instrument::Speed::High));
        // The refusal surfaces while the device is created; the rig keeps that status for the test
        // to read.
        EXPECT_EQ(rig.createStatus(), STATUS_DEVICE_DATA_ERROR);
    }
}

// The configured pipe of the rig's interface with this endpoint address.
WDFUSBPIPE configuredPipe(UsbRig& rig, std::uint8_t address)
{
    // Walks the pipes by index and compares the address the framework fills into info; nullptr
    // means that no pipe matched, which callers must check.
    for (UCHAR i = 0; i < WdfUsbInterfaceGetNumConfiguredPipes(rig.usbInterface()); ++i) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE p = WdfUsbInterfaceGetConfiguredPipe(rig.usbInterface(), i, &info);
        if (info.EndpointAddress == address) return p;
    }
    return nullptr;
}

// A long ASAP transfer is put in progress, one step is carried out, and a second ASAP transfer is
// sent. If the step leaves the schedule alone, the second is queued right behind the first; if the
// step restarts it, the second begins in the next frame.
TEST(UsbRules, AResetAnAbortOrAReselectionStartsTheAsapScheduleAfresh)
{
    enum class Step { Nothing, Reset, Abort, PortReset, Reselect };
    struct Case {
        const char* what;
        Step step;
        bool restarts;
    };
    const Case cases[] = {
        {"nothing in between", Step::Nothing, false},
        {"pipe reset", Step::Reset, true},
        {"pipe abort", Step::Abort, true},
        {"port reset", Step::PortReset, true},
        {"configuration selected again", Step::Reselect, true},
    };
    constexpr ULONG kLong = 512;  // 64 frames at high speed
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsbRig rig;
        Transfer first(rig, rig.pipe(0x82), kLong * 512, GET_ISO_URB_SIZE(kLong));
        first.isoch(kIn | USBD_START_ISO_TRANSFER_ASAP, 0, kLong, 512);
        ASSERT_TRUE(first.send());
        // With the ASAP flag the 0 passed as start frame does not count: the stack writes the
        // chosen frame into the URB, readable as soon as the send returns.
        const ULONG firstStart = first.urb()->UrbIsochronousTransfer.StartFrame;
        // After 3 ms the first transfer still has about 60 of its 64 frames ahead, so the two
        // possible start frames lie far apart.
        rig.runFor(3'000);
        WDFUSBPIPE pipe = rig.pipe(0x82);
        switch (c.step) {
        case Step::Nothing: break;
        case Step::Reset: ASSERT_EQ(WdfUsbTargetPipeResetSynchronously(pipe, nullptr, nullptr), STATUS_SUCCESS); break;
        case Step::Abort: ASSERT_EQ(WdfUsbTargetPipeAbortSynchronously(pipe, nullptr, nullptr), STATUS_SUCCESS); break;
        case Step::PortReset: ASSERT_EQ(WdfUsbTargetDeviceResetPortSynchronously(rig.usb()), STATUS_SUCCESS); break;
        // Selecting again gives the interface new pipe objects, so the handle fetched above is
        // replaced by a fresh lookup.
        case Step::Reselect: {
            WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
            WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
            ASSERT_EQ(WdfUsbTargetDeviceSelectConfig(rig.usb(), WDF_NO_OBJECT_ATTRIBUTES, &params), STATUS_SUCCESS);
            pipe = configuredPipe(rig, 0x82);
            ASSERT_NE(pipe, nullptr);
            break;
        }
        }
        const std::uint64_t frameBefore = rig.frame();
        Transfer next(rig, pipe, 8 * 512, GET_ISO_URB_SIZE(8));
        next.isoch(kIn | USBD_START_ISO_TRANSFER_ASAP, 0, 8, 512);
        ASSERT_TRUE(next.send());
        const ULONG start = next.urb()->UrbIsochronousTransfer.StartFrame;
        if (c.restarts) {
            EXPECT_EQ(start, static_cast<ULONG>(frameBefore + 1));
        } else {
            // Eight packets make a frame: a first start of 100 gives 100 + 512 / 8 = 164.
            EXPECT_EQ(start, firstStart + kLong / 8);
        }
        ASSERT_TRUE(rig.runUntil([&] { return first.done() && next.done(); }));
        EXPECT_EQ(next.completion().status, STATUS_SUCCESS);
    }
}

TEST(UsbRules, DeletingTheUrbMemoryOfARequestInFlightIsReportedAndTheUrbStaysIntact)
{
    UsbRig rig;
    Transfer read(rig, rig.pipe(0x81), 64);  // nothing to read yet: it waits at the device
    read.bulk(kRead, 64);
    ASSERT_TRUE(read.send());
    rig.runFor(2'000);
    ASSERT_FALSE(read.done());
    const WDFMEMORY memory = read.memory();
    {
        auto caught = rig.kernel().checker().expect(checks::rule::MemoryDeletedInFlight);
        WdfObjectDelete(memory);
        EXPECT_EQ(caught.seen().size(), 1u);
    }
    // Deleted, but the request's reference keeps it (and the URB in it) until the request is back.
    EXPECT_NE(rig.kernel().objects().peek<fw::Memory>(memory), nullptr);
    EXPECT_EQ(read.urb()->UrbHeader.Function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    // Ten bytes end the 64-byte read early, which the short-transfer flag allows; its completion
    // is what releases the last reference to the memory.
    Transfer write(rig, rig.pipe(0x01), 10);
    std::memset(write.buffer().data(), 0x5A, 10);
    write.bulk(USBD_SHORT_TRANSFER_OK, 10);
    ASSERT_TRUE(write.send());
    ASSERT_TRUE(read.wait());
    ASSERT_TRUE(write.wait());
    EXPECT_EQ(read.completion().status, STATUS_SUCCESS);
    EXPECT_EQ(std::vector<std::uint8_t>(read.buffer().begin(), read.buffer().begin() + 10), Bytes(10, 0x5A));
    EXPECT_EQ(rig.kernel().objects().peek<fw::Memory>(memory), nullptr);  // and then it goes
    // Deleting memory of a request that is back is fine.
    Transfer back(rig, rig.pipe(0x01), 4);
    back.bulk(USBD_SHORT_TRANSFER_OK, 4);
    ASSERT_TRUE(back.send());
    ASSERT_TRUE(back.wait());
    WdfObjectDelete(back.memory());
}

// Result slot for readUrbInRoutine, handed over as the completion context. The routine copies
// plain values out, since the URB's memory may be gone once it returns, and called tells the
// waiting test that they are there.
struct UrbSeen {
    bool called = false;
    USHORT function = 0;
    ULONG length = 0;
};

// Reaches the URB only through the completion parameters, so it works only if the deleted memory's
// handle and buffer are still valid while the routine runs. Reading the length this way requires
// the URB to be a bulk one.
void readUrbInRoutine(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context)
{
    auto* seen = static_cast<UrbSeen*>(context);
    seen->called = true;
    auto urb =
        static_cast<PURB>(WdfMemoryGetBuffer(params->Parameters.Usb.Completion->Parameters.PipeUrb.Buffer, nullptr));
    seen->function = urb->UrbHeader.Function;
    seen->length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
}

// Built by hand instead of with Transfer, because the test needs its own completion routine. The
// memory is deleted between send and completion, then a write lets the read finish, and the
// routine must still find the URB intact.
TEST(UsbRules, TheCompletionRoutineStillFindsTheUrbOfMemoryDeletedInFlight)
{
    UsbRig rig;
    WDFREQUEST request;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetPipeGetIoTarget(rig.pipe(0x81)), &request),
              STATUS_SUCCESS);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = request;
    WDFMEMORY memory;
    PVOID buffer = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, kTag, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), &memory,
                              &buffer),
              STATUS_SUCCESS);
    Bytes data(32, 0xEE);
    // The URB names its data by MDL, so both data and the MDL must stay in place until the read is
    // back.
    PMDL mdl = IoAllocateMdl(data.data(), 32, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    auto urb = static_cast<PURB>(buffer);
    std::memset(urb, 0, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    urb->UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(rig.pipe(0x81));
    urb->UrbBulkOrInterruptTransfer.TransferFlags = kRead;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 32;
    urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = mdl;
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForUrb(rig.pipe(0x81), request, memory, nullptr), STATUS_SUCCESS);
    UrbSeen seen;
    WdfRequestSetCompletionRoutine(request, readUrbInRoutine, &seen);
    ASSERT_TRUE(WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(rig.pipe(0x81)), WDF_NO_SEND_OPTIONS));
    {
        auto caught = rig.kernel().checker().expect(checks::rule::MemoryDeletedInFlight);
        WdfObjectDelete(memory);
    }
    Transfer write(rig, rig.pipe(0x01), 5);
    write.bulk(USBD_SHORT_TRANSFER_OK, 5);
    ASSERT_TRUE(write.send());
    ASSERT_TRUE(rig.runUntil([&] { return seen.called; }));
    EXPECT_EQ(seen.function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    // The field goes in as the buffer's capacity, 32, and comes back as the bytes that arrived, 5.
    EXPECT_EQ(seen.length, 5u);
    IoFreeMdl(mdl);
    WdfObjectDelete(request);
}

// A refused synchronous send has two results: the false return says that the target never took the
// request, and WdfRequestGetStatus gives the reason.
TEST(UsbRules, ASynchronousSendTheFrameworkRefusesReturnsFalseWhateverTheReason)
{
    struct Case {
        const char* what;
        std::function<void(UsbRig&)> arrange;
        bool formatForOtherPipe;
        NTSTATUS status;
        // Null where the refusal is an ordinary failure and the checker has nothing to report.
        const char* rule;
    };
    const Case cases[] = {
        {"formatted for another pipe", [](UsbRig&) {}, true, STATUS_INVALID_PARAMETER, checks::rule::BadParameter},
        {"no resources to send",
         [](UsbRig& b) {
             b.kernel().faults().setPlan(checks::FaultPlan::nth(1, static_cast<unsigned>(checks::FaultCategory::Send)));
         },
         false, STATUS_INSUFFICIENT_RESOURCES, nullptr},
        {"target closed", [](UsbRig& b) { fw::object<fw::IoTarget>(b.pipe(0x01), "test")->close("test"); }, false,
         STATUS_INVALID_DEVICE_STATE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsbRig rig;
        Transfer t(rig, rig.pipe(0x01), 4);
        t.bulk(USBD_SHORT_TRANSFER_OK, 4);
        WDFUSBPIPE formatted = c.formatForOtherPipe ? rig.pipe(0x03) : rig.pipe(0x01);
        ASSERT_EQ(WdfUsbTargetPipeFormatRequestForUrb(formatted, t.request(), t.memory(), nullptr), STATUS_SUCCESS);
        // Comes after the formatting, which has to succeed even in the case that closes the
        // target.
        c.arrange(rig);
        // Optional, so that an expectation exists only for a case that names a rule, and stays
        // alive across the send.
        std::optional<checks::Checker::Expectation> expected;
        if (c.rule) expected.emplace(rig.kernel().checker().expect(c.rule));
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
        EXPECT_FALSE(WdfRequestSend(t.request(), WdfUsbTargetPipeGetIoTarget(rig.pipe(0x01)), &options));
        EXPECT_EQ(WdfRequestGetStatus(t.request()), c.status);
    }
}

TEST(UsbRules, ASynchronousSendTheTargetTookReturnsTrueEvenWhenItFails)
{
    UsbRig rig;
    // A stalled endpoint lets the target accept the request and fails it afterwards, so the return
    // value is true and only the status shows the error.
    rig.device().stall(0x01);
    Transfer t(rig, rig.pipe(0x01), 4);
    t.bulk(USBD_SHORT_TRANSFER_OK, 4);
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForUrb(rig.pipe(0x01), t.request(), t.memory(), nullptr), STATUS_SUCCESS);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    EXPECT_TRUE(WdfRequestSend(t.request(), WdfUsbTargetPipeGetIoTarget(rig.pipe(0x01)), &options));
    EXPECT_FALSE(NT_SUCCESS(WdfRequestGetStatus(t.request())));
}

}  // namespace
}  // namespace usbtest

namespace usbtest {
namespace {

// Requests started in Dx fail instead of waiting, and a pipe reset must not reach the device. Once
// power returns, a new transfer has to succeed; the first cannot be waited for again, since it has
// already completed with an error.
TEST(UsbSuspend, NothingMovesWhileTheDeviceIsOutOfD0)
{
    UsbRig rig;
    Transfer events(rig, rig.pipe(0x83), 16);  // one report every 8 frames
    events.bulk(kRead, 16);
    rig.lower()->setPowered(false);
    const std::uint64_t suspendedAt = rig.now();
    ASSERT_TRUE(events.send());  // a URB sent in Dx fails at once
    ASSERT_TRUE(events.wait(1'000));
    EXPECT_FALSE(NT_SUCCESS(events.completion().status));
    EXPECT_EQ(events.completion().usbd, USBD_STATUS_DEV_NOT_RESPONDING);

    Bytes data(4);
    EXPECT_FALSE(NT_SUCCESS(vendorIn(rig, 0x01, 0, 0, 4, data).status));
    EXPECT_FALSE(NT_SUCCESS(WdfUsbTargetPipeResetSynchronously(rig.pipe(0x81), nullptr, nullptr)));
    EXPECT_EQ(rig.device().pipeResets(0x81), 0u) << "the reset reached a suspended device";
    ULONG frame = 0;
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(rig.usb(), &frame), STATUS_SUCCESS);  // the host's counter
    rig.runFor(50'000);
    rig.lower()->setPowered(true);
    const std::uint64_t resumedAt = rig.now();
    Transfer after(rig, rig.pipe(0x83), 16);
    after.bulk(kRead, 16);
    ASSERT_TRUE(after.send());
    ASSERT_TRUE(after.wait());
    EXPECT_EQ(after.completion().status, STATUS_SUCCESS);
    EXPECT_GE(after.completion().atUs, resumedAt);
    EXPECT_GT(resumedAt, suspendedAt);
}

TEST(UsbSuspend, IsochronousFramesThatPassInDxAreLost)
{
    UsbRig rig;
    constexpr ULONG kPackets = 80;  // 10 frames
    Transfer iso(rig, rig.pipe(0x82), kPackets * 512, GET_ISO_URB_SIZE(kPackets));
    const std::uint64_t start = rig.frame() + 2;
    iso.isoch(kIn, static_cast<ULONG>(start), kPackets, 512);
    ASSERT_TRUE(iso.send());
    // Dx from the start of frame start+4 to that of start+7.
    rig.runFor(rig.startOfFrame(start + 4) - rig.now());
    rig.lower()->setPowered(false);
    rig.runFor(3'000);
    rig.lower()->setPowered(true);
    ASSERT_TRUE(iso.wait());
    for (ULONG j = 0; j < kPackets; ++j) {
        // Packet j belongs to frame j / 8: packets 32 to 55 cover frames 4, 5 and 6 and fail, 24
        // in all, while 31 and 56 succeed.
        const bool inDx = j / 8 >= 4 && j / 8 < 7;
        EXPECT_EQ(iso.packet(j).Status, inDx ? USBD_STATUS_DEV_NOT_RESPONDING : USBD_STATUS_SUCCESS) << j;
    }
    EXPECT_EQ(iso.urb()->UrbIsochronousTransfer.ErrorCount, 24u);
}

TEST(UsbSuspend, ATransferInFlightWaitsForD0)
{
    UsbRig rig;
    Transfer events(rig, rig.pipe(0x83), 16);  // a report is due every 8 frames
    events.bulk(kRead, 16);
    ASSERT_TRUE(events.send());
    // Power goes only after the send: this order keeps the request pending, whereas one sent in Dx
    // fails immediately.
    rig.lower()->setPowered(false);
    rig.runFor(40'000);  // five report periods
    EXPECT_FALSE(events.done()) << "moved while suspended";
    rig.lower()->setPowered(true);
    const std::uint64_t resumedAt = rig.now();
    ASSERT_TRUE(events.wait());
    EXPECT_EQ(events.completion().status, STATUS_SUCCESS);
    EXPECT_GE(events.completion().atUs, resumedAt);
}

TEST(UsbIsochShort, AShortInPacketReportsTheBytesThatArrived)
{
    UsbRig rig;
    // The device gives at most 100 bytes for each 512-byte packet; a short IN packet is no error,
    // so the status stays successful.
    rig.device().limitTransfers(0x82, 100);
    constexpr ULONG kPackets = 16;
    Transfer iso(rig, rig.pipe(0x82), kPackets * 512, GET_ISO_URB_SIZE(kPackets));
    iso.isoch(kIn, static_cast<ULONG>(rig.frame() + 2), kPackets, 512);
    ASSERT_TRUE(iso.send());
    ASSERT_TRUE(iso.wait());
    EXPECT_EQ(iso.completion().status, STATUS_SUCCESS);
    for (ULONG j = 0; j < kPackets; ++j) {
        EXPECT_EQ(iso.packet(j).Length, 100u) << j;
        EXPECT_EQ(iso.packet(j).Status, USBD_STATUS_SUCCESS) << j;
    }
    // The total counts received bytes, 16 * 100 = 1'600, not the 8'192 that were asked for.
    EXPECT_EQ(iso.urb()->UrbIsochronousTransfer.TransferBufferLength, kPackets * 100);
}

}  // namespace
}  // namespace usbtest
