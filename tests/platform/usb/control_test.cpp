// Synchronous calls: vendor control transfers, the frame counter, pipe and port resets,
// the connection query, and the IRQL they need.
#include "usb_rig.h"

#include <cstring>

namespace usbtest {
namespace {

std::vector<instrument::SetupRecord> vendorSetups(UsbRig& rig)
{
    std::vector<instrument::SetupRecord> out;
    for (const auto& s : rig.device().setups()) {
        // Bits 5 and 6 of the request type give the kind of request, and 0x40 there means vendor.
        // This keeps 0x40 (OUT) and 0xC0 (IN) and drops standard requests such as the 0x02 of a
        // pipe reset.
        if ((s.setup.requestType & 0x60) == 0x40) out.push_back(s);
    }
    return out;
}

TEST(UsbControl, VendorRequestsWriteAndReadTheDeviceMemory)
{
    UsbRig rig;
    const Bytes data = pattern(100, 11);
    // The index, 40, is the offset in the device's memory, so the 100 bytes land at 40 to 139. The
    // value 0x1234 does not affect where they go; it is there to be found again in the setup
    // record.
    ControlResult out = vendorOut(rig, 0x02, 0x1234, 40, 100, data);
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    EXPECT_EQ(out.transferred, 100u);
    const Bytes memory = rig.device().memory();
    EXPECT_EQ(Bytes(memory.begin() + 40, memory.begin() + 140), data);

    Bytes in(100, 0);
    ControlResult back = vendorIn(rig, 0x01, 0, 40, 100, in);
    EXPECT_EQ(back.status, STATUS_SUCCESS);
    EXPECT_EQ(back.transferred, 100u);
    EXPECT_EQ(in, data);

    const auto setups = vendorSetups(rig);
    ASSERT_EQ(setups.size(), 2u);
    EXPECT_EQ(setups[0].setup.requestType, 0x40);
    EXPECT_EQ(setups[0].setup.request, 0x02);
    EXPECT_EQ(setups[0].setup.value, 0x1234);
    EXPECT_EQ(setups[0].setup.index, 40);
    EXPECT_EQ(setups[0].setup.length, 100);
    EXPECT_EQ(setups[0].dataLength, 100u);
    EXPECT_EQ(setups[1].setup.requestType, 0xC0);
    EXPECT_EQ(setups[1].setup.request, 0x01);
    EXPECT_EQ(setups[1].dataLength, 100u);  // the room the host gave
    EXPECT_EQ(setups[1].moved, 100u);
}

// One vendor request and its expected outcome. `index` is the memory offset, `wLength` the length
// announced in the setup packet and `dataLength` the size of the host's buffer; the last two
// differ on purpose in several cases.
struct VendorCase {
    const char* name;
    bool in;
    UCHAR request;
    USHORT index;
    USHORT wLength;
    std::size_t dataLength;
    NTSTATUS status;
    ULONG transferred;
};

TEST(UsbControl, VendorRequestOutcomes)
{
    // The device memory ends at 4096. An IN at 4090 returns 4096 - 4090 = 6 bytes, one at 4096
    // returns none, and one at 4097 stalls. An OUT is not cut short in the same way: 16 bytes at
    // 4090 would end at 4106, so the whole request stalls.
    const VendorCase cases[] = {
        {"IN reads at most wLength", true, 0x01, 0, 10, 100, STATUS_SUCCESS, 10},
        {"IN stops at the end of the memory", true, 0x01, 4090, 100, 100, STATUS_SUCCESS, 6},
        {"IN at the end of the memory", true, 0x01, 4096, 8, 8, STATUS_SUCCESS, 0},
        {"IN past the memory stalls", true, 0x01, 4097, 8, 8, STATUS_UNSUCCESSFUL, 0},
        {"IN without a data stage", true, 0x01, 0, 0, 0, STATUS_SUCCESS, 0},
        {"IN with a data stage smaller than wLength overruns", true, 0x01, 0, 64, 16, STATUS_UNSUCCESSFUL, 16},
        {"OUT shorter than wLength", false, 0x02, 0, 64, 16, STATUS_SUCCESS, 16},
        {"OUT of zero bytes", false, 0x02, 0, 0, 0, STATUS_SUCCESS, 0},
        {"OUT longer than wLength stalls", false, 0x02, 0, 8, 16, STATUS_UNSUCCESSFUL, 0},
        {"OUT past the memory stalls", false, 0x02, 4090, 16, 16, STATUS_UNSUCCESSFUL, 0},
        {"unknown request stalls", true, 0x05, 0, 8, 8, STATUS_UNSUCCESSFUL, 0},
        {"read request in the OUT direction stalls", false, 0x01, 0, 8, 8, STATUS_UNSUCCESSFUL, 0},
    };
    for (const VendorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case keeps a stall or changed memory from reaching the next one, and
        // makes the count of one vendor setup below hold.
        UsbRig rig;
        Bytes data = pattern(c.dataLength, 12);
        ControlResult r = c.in ? vendorIn(rig, c.request, 0, c.index, c.wLength, data)
                               : vendorOut(rig, c.request, 0, c.index, c.wLength, data);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.transferred, c.transferred);
        const auto setups = vendorSetups(rig);
        ASSERT_EQ(setups.size(), 1u);
        // Failure alone does not mean a stall. The IN with a 16-byte buffer for a `wLength` of 64
        // fails after moving 16 bytes, so only failures that moved nothing are expected to be
        // marked as stalled.
        EXPECT_EQ(setups[0].stalled, c.status == STATUS_UNSUCCESSFUL && c.transferred == 0);
    }
}

TEST(UsbControl, DataStageMayBeAnMdlOrAMemoryObject)
{
    UsbRig rig;
    const Bytes data = pattern(32, 13);
    Bytes buffer = data;
    PMDL mdl = IoAllocateMdl(buffer.data(), 32, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    WDF_USB_CONTROL_SETUP_PACKET setup;
    WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, BmRequestHostToDevice, BmRequestToDevice, 0x02, 0, 0);
    // The init function takes no length, so it is filled in by hand to match the 32 bytes of the
    // descriptor.
    setup.Packet.wLength = 32;
    WDF_MEMORY_DESCRIPTOR descriptor;
    WDF_MEMORY_DESCRIPTOR_INIT_MDL(&descriptor, mdl, 32);
    ULONG moved = 0;
    EXPECT_EQ(
        WdfUsbTargetDeviceSendControlTransferSynchronously(rig.usb(), nullptr, nullptr, &setup, &descriptor, &moved),
        STATUS_SUCCESS);
    EXPECT_EQ(moved, 32u);
    // The call above was synchronous, so the MDL is no longer in use and can be freed.
    IoFreeMdl(mdl);

    WDFMEMORY memory = nullptr;
    PVOID bytes = nullptr;
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, kTag, 64, &memory, &bytes), STATUS_SUCCESS);
    // Offset 16 and length 32 select bytes 16 to 47 of the 64-byte memory. The read goes back to
    // index 0, where the MDL transfer wrote, so the same data must appear in that range.
    WDFMEMORY_OFFSET offsets{16, 32};
    WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(&descriptor, memory, &offsets);
    WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, BmRequestDeviceToHost, BmRequestToDevice, 0x01, 0, 0);
    setup.Packet.wLength = 32;
    EXPECT_EQ(
        WdfUsbTargetDeviceSendControlTransferSynchronously(rig.usb(), nullptr, nullptr, &setup, &descriptor, &moved),
        STATUS_SUCCESS);
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(bytes) + 16, static_cast<std::uint8_t*>(bytes) + 48), data);
    WdfObjectDelete(memory);
}

TEST(UsbControl, FrameCounterStartsWellPast1024AndAdvancesEveryMillisecond)
{
    UsbRig rig;
    ULONG frame = 0;
    ASSERT_EQ(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(rig.usb(), &frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, 6000u);
    // 5500 microseconds hold five whole frames of one millisecond, and the half frame does not
    // count: 6000 + 5 = 6005.
    rig.runFor(5500);
    ASSERT_EQ(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(rig.usb(), &frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, 6005u);

    rig.device().failFrameNumberQuery(STATUS_IO_DEVICE_ERROR, 1);
    // A recognisable starting value shows that the failed query leaves the output alone. Only one
    // failure was ordered, so the next call succeeds, and it still gives 6005 because no time has
    // passed.
    ULONG untouched = 0xABCD;
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(rig.usb(), &untouched), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(untouched, 0xABCDu);
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(rig.usb(), &untouched), STATUS_SUCCESS);
    EXPECT_EQ(untouched, 6005u);

    // Also at DISPATCH_LEVEL, where the isochronous engine asks.
    fw::IrqlScope dispatch(DISPATCH_LEVEL);
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(rig.usb(), &frame), STATUS_SUCCESS);
}

TEST(UsbControl, SynchronousCallsNeedPassiveLevel)
{
    UsbRig rig;
    // Declared after the rig, so the raised IRQL ends before the rig is torn down.
    fw::IrqlScope dispatch(DISPATCH_LEVEL);
    auto irql = rig.kernel().checker().expect(checks::rule::Irql);
    Bytes data(8);
    EXPECT_FALSE(NT_SUCCESS(WdfUsbTargetPipeResetSynchronously(rig.pipe(0x81), nullptr, nullptr)));
    EXPECT_FALSE(NT_SUCCESS(WdfUsbTargetDeviceResetPortSynchronously(rig.usb())));
    EXPECT_FALSE(NT_SUCCESS(WdfUsbTargetDeviceIsConnectedSynchronous(rig.usb())));
    EXPECT_FALSE(NT_SUCCESS(vendorIn(rig, 0x01, 0, 0, 8, data).status));
    // One violation for each of the four calls above. The reset count below also shows that the
    // refused pipe reset never got as far as the device.
    EXPECT_EQ(irql.seen().size(), 4u);
    EXPECT_EQ(rig.device().pipeResets(0x81), 0u);
}

TEST(UsbControl, PipeResetClearsTheHaltAndCanBeMadeToFail)
{
    UsbRig rig;
    rig.device().stall(0x01);
    // Just one reset is made to fail. That one must leave the halt in place and is not counted, so
    // after two calls the device reports a single pipe reset.
    rig.device().failPipeResets(STATUS_IO_DEVICE_ERROR, 1);
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(rig.pipe(0x01), nullptr, nullptr), STATUS_IO_DEVICE_ERROR);
    EXPECT_TRUE(rig.device().halted(0x01));
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(rig.pipe(0x01), nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_FALSE(rig.device().halted(0x01));
    EXPECT_EQ(rig.device().pipeResets(0x01), 1u);
    // The reset reached the device as CLEAR_FEATURE(ENDPOINT_HALT).
    bool cleared = false;
    for (const auto& s : rig.device().setups()) {
        // Request type 0x02 is a standard request addressed to an endpoint, and the index names
        // that endpoint. The results are ORed together because other setups may be in the list
        // too.
        cleared |= s.setup.requestType == 0x02 && s.setup.request == USB_REQUEST_CLEAR_FEATURE && s.setup.index == 0x01;
    }
    EXPECT_TRUE(cleared);
}

TEST(UsbControl, PortResetClearsStallsAndCanBeMadeToFail)
{
    UsbRig rig;
    rig.device().stall(0x81);
    rig.device().failPortResets(STATUS_UNSUCCESSFUL, 1);
    EXPECT_EQ(WdfUsbTargetDeviceResetPortSynchronously(rig.usb()), STATUS_UNSUCCESSFUL);
    // The failed port reset must not be counted either; the halt on 0x81 is checked only after the
    // second, successful one.
    EXPECT_EQ(rig.device().portResets(), 0u);
    EXPECT_EQ(WdfUsbTargetDeviceResetPortSynchronously(rig.usb()), STATUS_SUCCESS);
    EXPECT_EQ(rig.device().portResets(), 1u);
    EXPECT_FALSE(rig.device().halted(0x81));
}

TEST(UsbControl, ConnectionQueryAnswersAndCanBeMadeToFail)
{
    UsbRig rig;
    EXPECT_EQ(WdfUsbTargetDeviceIsConnectedSynchronous(rig.usb()), STATUS_SUCCESS);
    rig.device().failConnectionQuery(STATUS_IO_TIMEOUT, 1);
    EXPECT_EQ(WdfUsbTargetDeviceIsConnectedSynchronous(rig.usb()), STATUS_IO_TIMEOUT);
    EXPECT_EQ(WdfUsbTargetDeviceIsConnectedSynchronous(rig.usb()), STATUS_SUCCESS);
}

TEST(UsbControl, FaultInjectorReachesTheUsbCalls)
{
    UsbRig rig;
    // Plans a failure for the first call in the USB category only. The same reset then succeeds on
    // the second try, and the injector has counted one fault.
    rig.kernel().faults().setPlan(checks::FaultPlan::nth(1, static_cast<unsigned>(checks::FaultCategory::UsbCall)));
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(rig.pipe(0x01), nullptr, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(rig.pipe(0x01), nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(rig.kernel().faults().injected(), 1u);
}

TEST(UsbControl, LateCompletionsTakeVirtualTimeAndMeetTimeouts)
{
    UsbRig rig;
    rig.device().delayCompletions(4000);
    Bytes data(8);
    const std::uint64_t before = rig.now();
    EXPECT_EQ(vendorIn(rig, 0x01, 0, 0, 8, data).status, STATUS_SUCCESS);
    // The clock is virtual, so the delay can be checked exactly and not just as a lower bound.
    EXPECT_EQ(rig.now(), before + 4000);

    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    // The 1 ms timeout runs out before the completion, which is delayed by 4 ms. With 5 ms, set
    // below, the same call has enough time and succeeds.
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(1));
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(rig.pipe(0x81), nullptr, &options), STATUS_IO_TIMEOUT);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(5));
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(rig.pipe(0x81), nullptr, &options), STATUS_SUCCESS);
}

}  // namespace
}  // namespace usbtest
