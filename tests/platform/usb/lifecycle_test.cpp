// Unplugging: what is pending fails with the not-connected status, and so does everything
// that comes after.
#include "usb_rig.h"

namespace usbtest {
namespace {

// Takes the device away while transfers are at different stages and checks which status reaches
// the caller. Every test builds a fresh rig, sends through Transfer, lets simulated time pass,
// then unplugs and reads a completion once the transfer is done. The order matters: a request must
// already be waiting at the unplug, otherwise its failure would only show what happens to a late
// send.
TEST(UsbUnplug, PendingUrbsFailNotConnectedAndLaterCallsFail)
{
    UsbRig rig;
    Transfer read(rig, rig.pipe(0x81), 64);
    read.bulk(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 64);
    Transfer iso(rig, rig.pipe(0x82), 32 * 512, GET_ISO_URB_SIZE(32));
    iso.isoch(USBD_TRANSFER_DIRECTION_IN, static_cast<ULONG>(rig.frame() + 2), 32, 512);
    ASSERT_TRUE(read.send());
    ASSERT_TRUE(iso.send());
    // The 32 packets fill 4 frames from frame + 2, so after 2 ms the isochronous transfer cannot
    // have finished.
    rig.runFor(2000);
    rig.unplug();
    ASSERT_TRUE(rig.runUntil([&] { return read.done() && iso.done(); }));
    EXPECT_EQ(read.completion().status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(read.completion().usbd, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(iso.completion().status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(iso.urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);

    Transfer after(rig, rig.pipe(0x01), 8);
    after.bulk(USBD_SHORT_TRANSFER_OK, 8);
    // The send itself is still accepted; the failure arrives through the completion.
    ASSERT_TRUE(after.send());
    ASSERT_TRUE(after.wait());
    EXPECT_EQ(after.completion().status, STATUS_DEVICE_NOT_CONNECTED);

    Bytes data(8);
    EXPECT_EQ(vendorIn(rig, 0x01, 0, 0, 8, data).status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(WdfUsbTargetDeviceIsConnectedSynchronous(rig.usb()), STATUS_DEVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(NT_SUCCESS(WdfUsbTargetDeviceResetPortSynchronously(rig.usb())));
    EXPECT_FALSE(NT_SUCCESS(WdfUsbTargetPipeResetSynchronously(rig.pipe(0x81), nullptr, nullptr)));
    ULONG frame = 0;
    EXPECT_FALSE(NT_SUCCESS(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(rig.usb(), &frame)));
}

TEST(UsbUnplug, TheInstrumentsOwnSwitchFailsWaitingTransfersToo)
{
    UsbRig rig;
    Transfer read(rig, rig.pipe(0x81), 64);
    read.bulk(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 64);
    ASSERT_TRUE(read.send());
    // Timing out here proves that the read was pending, so the unplug is what ends it.
    EXPECT_FALSE(read.wait(5000));
    rig.device().unplug();
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(read.completion().status, STATUS_DEVICE_NOT_CONNECTED);
}

TEST(UsbUnplug, RemovalCancelsWhatWasSentAndDeletesTheUsbObjects)
{
    UsbRig rig;
    Transfer read(rig, rig.pipe(0x81), 64);
    read.bulk(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 64);
    ASSERT_TRUE(read.send());
    rig.runFor(1000);
    // Both handles are fetched before the removal, because the lookups below need them afterwards.
    const WDFUSBPIPE pipe = rig.pipe(0x81);
    const WDFUSBDEVICE usb = rig.usb();
    rig.unplug();
    rig.removeDevice();
    // No time is run in between: the removal itself has to bring the request back.
    EXPECT_TRUE(read.done());
    EXPECT_EQ(read.completion().status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(rig.kernel().objects().peek<fw::Object>(pipe), nullptr);
    EXPECT_EQ(rig.kernel().objects().peek<fw::Object>(usb), nullptr);
}

}  // namespace
}  // namespace usbtest
