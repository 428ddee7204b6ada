// Descriptors, device information and configuration selection, for standard, odd and
// hostile devices.
#include "usb_rig.h"

#include <cstring>

namespace usbtest {
namespace {

// Checks what the framework's USB target reports about a device, from raw descriptors up to
// configured pipes, and how it takes devices whose descriptors lie. Tests that talk to a device
// describe an instrument, sometimes spoil that description, and build a UsbRig from it. Creating
// the target and selecting a configuration are separate steps with separate statuses, so a device
// can pass the first and fail the second.
TEST(UsbDescriptors, DeviceDescriptorAndConfigurationBlockAsTheDeviceReportsThem)
{
    UsbRig rig;
    ASSERT_EQ(rig.createStatus(), STATUS_SUCCESS);
    USB_DEVICE_DESCRIPTOR d;
    WdfUsbTargetDeviceGetDeviceDescriptor(rig.usb(), &d);
    EXPECT_EQ(d.bLength, 18);
    EXPECT_EQ(d.bDescriptorType, USB_DEVICE_DESCRIPTOR_TYPE);
    EXPECT_EQ(d.bcdUSB, 0x0200);
    EXPECT_EQ(d.idVendor, 0x1209);
    EXPECT_EQ(d.idProduct, 0x7C0A);

    const Bytes& expected = rig.device().description().configDescriptor;
    ASSERT_EQ(expected.size(), 9u + 9u + 5u * 7u);
    USHORT size = 0;
    // Without a buffer the call is a size query: the length comes back in size, and the status is
    // STATUS_BUFFER_TOO_SMALL even though the query worked.
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(rig.usb(), nullptr, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, expected.size());

    Bytes block(expected.size() - 1);
    // size goes in as the room and comes out as the length needed, so it is set again before each
    // call with a buffer. Here 52 goes in and 53 comes out.
    size = static_cast<USHORT>(block.size());
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(rig.usb(), block.data(), &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, expected.size());

    block.assign(expected.size(), 0);
    size = static_cast<USHORT>(block.size());
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(rig.usb(), block.data(), &size), STATUS_SUCCESS);
    EXPECT_EQ(size, expected.size());
    EXPECT_EQ(block, expected);
    EXPECT_EQ(WdfUsbTargetDeviceGetNumInterfaces(rig.usb()), 1);
}

TEST(UsbDescriptors, SizeQueryAnswersWhatTheStackIsMadeToAnswer)
{
    auto description = instrument::defaultInstrument();
    description.configSizeAnswer = 0;
    UsbRig rig(description);
    ASSERT_EQ(rig.createStatus(), STATUS_SUCCESS);
    // Starts at a value that is neither 0 nor 53, so the check below fails if the call leaves size
    // alone.
    USHORT size = 77;
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(rig.usb(), nullptr, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 0);
}

// One device and the trait bits it should report: 0x1 for self powered, 0x2 for remote wake, 0x4
// for high speed. The default high-speed device has the last two, hence 0x6.
struct TraitCase {
    const char* name;
    instrument::Description description;
    ULONG traits;
};

TEST(UsbDescriptors, TraitsFollowSpeedAndRemoteWake)
{
    auto noWake = instrument::defaultConfiguration(instrument::Speed::High);
    // In the attributes 0x40 means self powered and 0x20 remote wake; bit 7 is reserved and set.
    // 0x80 therefore has neither, and 0xC0 below is self powered without wake.
    noWake.attributes = 0x80;
    auto selfPowered = instrument::defaultConfiguration(instrument::Speed::Full);
    selfPowered.attributes = 0xC0;
    const TraitCase cases[] = {
        {"high speed, remote wake", instrument::defaultInstrument(), 0x6},
        {"full speed, remote wake", instrument::fullSpeedInstrument(), 0x2},
        {"high speed, no remote wake",
         instrument::describe(instrument::defaultDevice(instrument::Speed::High), noWake, instrument::Speed::High),
         0x4},
        {"full speed, self powered",
         instrument::describe(instrument::defaultDevice(instrument::Speed::Full), selfPowered, instrument::Speed::Full),
         0x1},
    };
    for (const TraitCase& c : cases) {
        SCOPED_TRACE(c.name);
        UsbRig rig(c.description);
        ASSERT_EQ(rig.createStatus(), STATUS_SUCCESS);
        WDF_USB_DEVICE_INFORMATION info;
        WDF_USB_DEVICE_INFORMATION_INIT(&info);
        EXPECT_EQ(WdfUsbTargetDeviceRetrieveInformation(rig.usb(), &info), STATUS_SUCCESS);
        EXPECT_EQ(info.Traits, c.traits);
        EXPECT_EQ(info.UsbdVersionInformation.Supported_USB_Version, 0x0200u);
        // Size has to hold the structure's own size on the way in; 4 does not match, so the call
        // is refused.
        info.Size = 4;
        EXPECT_EQ(WdfUsbTargetDeviceRetrieveInformation(rig.usb(), &info), STATUS_INFO_LENGTH_MISMATCH);
    }
}

// Expected values for one pipe. The row's position matters: row i is compared with pipe index i,
// which follows the order of the endpoint descriptors.
struct PipeRow {
    UCHAR address;
    WDF_USB_PIPE_TYPE type;
    ULONG maxPacket;
    UCHAR interval;
};

// Reads each pipe by three routes, as configured pipe, as endpoint of setting 0 and from the pipe
// itself, and holds all three to the same row. Its ASSERT lines return from this helper only, so
// the caller carries on after a failure.
void expectPipes(UsbRig& rig, const std::vector<PipeRow>& rows)
{
    ASSERT_EQ(rig.selectStatus(), STATUS_SUCCESS);
    ASSERT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(rig.usbInterface()), rows.size());
    for (UCHAR i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        WDF_USB_PIPE_INFORMATION configured, endpoint, direct;
        WDF_USB_PIPE_INFORMATION_INIT(&configured);
        WDF_USB_PIPE_INFORMATION_INIT(&endpoint);
        WDF_USB_PIPE_INFORMATION_INIT(&direct);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(rig.usbInterface(), i, &configured);
        ASSERT_NE(pipe, nullptr);
        WdfUsbInterfaceGetEndpointInformation(rig.usbInterface(), 0, i, &endpoint);
        WdfUsbTargetPipeGetInformation(pipe, &direct);
        for (const WDF_USB_PIPE_INFORMATION* info : {&configured, &endpoint, &direct}) {
            EXPECT_EQ(info->EndpointAddress, rows[i].address);
            EXPECT_EQ(info->PipeType, rows[i].type);
            EXPECT_EQ(info->MaximumPacketSize, rows[i].maxPacket);
            EXPECT_EQ(info->Interval, rows[i].interval);
            EXPECT_EQ(info->SettingIndex, 0);
        }
        EXPECT_EQ(WdfUsbTargetPipeIsInEndpoint(pipe), (rows[i].address & 0x80) ? TRUE : FALSE);
        EXPECT_NE(WdfUsbTargetPipeWdmGetPipeHandle(pipe), nullptr);
        EXPECT_EQ(WdfIoTargetGetDevice(WdfUsbTargetPipeGetIoTarget(pipe)), rig.wdfDevice());
        EXPECT_EQ(WdfIoTargetGetState(WdfUsbTargetPipeGetIoTarget(pipe)), WdfIoTargetStarted);
    }
    EXPECT_EQ(WdfIoTargetGetDevice(WdfUsbTargetDeviceGetIoTarget(rig.usb())), rig.wdfDevice());
    // Valid indexes end at rows.size() - 1; with five rows, index 5 yields null instead of a pipe.
    EXPECT_EQ(WdfUsbInterfaceGetConfiguredPipe(rig.usbInterface(), static_cast<UCHAR>(rows.size()), nullptr), nullptr);
}

TEST(UsbDescriptors, EveryEndpointOfTheSingleInterfaceIsAPipe)
{
    UsbRig high;
    // The rows keep descriptor order, so 0x83 comes before 0x82. Full speed lowers bulk packets
    // from 512 to 64 and isochronous ones from 512 to 192.
    expectPipes(high, {{0x01, WdfUsbPipeTypeBulk, 512, 0},
                       {0x81, WdfUsbPipeTypeBulk, 512, 0},
                       {0x83, WdfUsbPipeTypeInterrupt, 16, 4},
                       {0x82, WdfUsbPipeTypeIsochronous, 512, 1},
                       {0x03, WdfUsbPipeTypeIsochronous, 512, 1}});
    UsbRig full(instrument::fullSpeedInstrument());
    expectPipes(full, {{0x01, WdfUsbPipeTypeBulk, 64, 0},
                       {0x81, WdfUsbPipeTypeBulk, 64, 0},
                       {0x83, WdfUsbPipeTypeInterrupt, 16, 1},
                       {0x82, WdfUsbPipeTypeIsochronous, 192, 1},
                       {0x03, WdfUsbPipeTypeIsochronous, 192, 1}});
}

// A way to spoil a good description and the status expected from each step. select is compared
// only when create is a success status, so rows that fail creation just carry 0 there.
struct HostileCase {
    const char* name;
    std::function<void(instrument::Description&)> spoil;
    NTSTATUS create;
    NTSTATUS select;
};

TEST(UsbDescriptors, HostileDevicesFailCreationOrSelectionWithTheStacksStatus)
{
    auto twoInterfaces = instrument::defaultConfiguration(instrument::Speed::High);
    twoInterfaces.interfaces.push_back(twoInterfaces.interfaces[0]);
    twoInterfaces.interfaces[1].number = 1;
    twoInterfaces.interfaces[1].endpoints = {{0x84, 0x02, 512, 0}};
    auto noAlternateZero = instrument::defaultConfiguration(instrument::Speed::High);
    noAlternateZero.interfaces[0].alternateSetting = 1;
    // The byte edits rely on the 53-byte layout: interface descriptor at 9, endpoints at 18, 25,
    // 32, 39 and 46. Cutting at 40 leaves one byte of the fourth endpoint, byte 18 is the first
    // endpoint's length, and a length of 9 at byte 46 would end at 55, two past the block.
    const HostileCase cases[] = {
        {"delivery ends inside a descriptor", [](auto& d) { d.configDescriptor.resize(40); }, STATUS_DEVICE_DATA_ERROR,
         0},
        {"delivery ends inside the header", [](auto& d) { d.configDescriptor.resize(8); }, STATUS_DEVICE_DATA_ERROR, 0},
        {"descriptor of length 0", [](auto& d) { d.configDescriptor[18] = 0; }, STATUS_DEVICE_DATA_ERROR, 0},
        {"descriptor running past the block", [](auto& d) { d.configDescriptor[46] = 9; }, STATUS_DEVICE_DATA_ERROR, 0},
        {"bNumEndpoints says 6", [](auto& d) { d.configDescriptor[13] = 6; }, STATUS_DEVICE_DATA_ERROR, 0},
        {"bNumInterfaces says 2", [](auto& d) { d.configDescriptor[4] = 2; }, STATUS_DEVICE_DATA_ERROR, 0},
        {"short device descriptor", [](auto& d) { d.deviceDescriptor.resize(8); }, STATUS_DEVICE_DATA_ERROR, 0},
        {"two interfaces", [twoInterfaces](auto& d) { d.configDescriptor = instrument::encode(twoInterfaces); },
         STATUS_SUCCESS, STATUS_INVALID_PARAMETER},
        {"no alternate setting 0",
         [noAlternateZero](auto& d) { d.configDescriptor = instrument::encode(noAlternateZero); }, STATUS_SUCCESS,
         STATUS_INVALID_PARAMETER},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto description = instrument::defaultInstrument();
        c.spoil(description);
        UsbRig rig(description);
        EXPECT_EQ(rig.createStatus(), c.create);
        if (NT_SUCCESS(c.create)) {
            EXPECT_EQ(rig.selectStatus(), c.select);
        } else {
            EXPECT_EQ(rig.usb(), nullptr);
        }
    }
}

TEST(UsbDescriptors, ABlockClaimingMoreThanDeliveredIsKeptAsFarAsItArrived)
{
    auto description = instrument::defaultInstrument();
    description.configDescriptor[2] = 0xFF;  // wTotalLength 255, 53 bytes delivered
    UsbRig rig(description);
    ASSERT_EQ(rig.createStatus(), STATUS_SUCCESS);
    EXPECT_EQ(rig.selectStatus(), STATUS_SUCCESS);
    USHORT size = 0;
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(rig.usb(), nullptr, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 53);
    // Larger than both 53 and 255, so the size that comes back is the stored length. The header
    // inside still claims 255, as the device sent it.
    Bytes block(300, 0);
    size = static_cast<USHORT>(block.size());
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(rig.usb(), block.data(), &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 53);
    EXPECT_EQ(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block.data())->wTotalLength, 255);
    // The stack asked for the whole claimed length.
    const auto setups = rig.device().setups();
    bool askedAll = false;
    for (const auto& s : setups) askedAll |= s.setup.request == USB_REQUEST_GET_DESCRIPTOR && s.setup.length == 255;
    EXPECT_TRUE(askedAll);
}

TEST(UsbDescriptors, SelectingAgainReplacesThePipesAndTheirHandles)
{
    UsbRig rig;
    WDFUSBPIPE oldPipe = rig.pipe(0x01);
    USBD_PIPE_HANDLE oldHandle = WdfUsbTargetPipeWdmGetPipeHandle(oldPipe);
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    ASSERT_EQ(WdfUsbTargetDeviceSelectConfig(rig.usb(), WDF_NO_OBJECT_ATTRIBUTES, &params), STATUS_SUCCESS);
    // The interface object survives the new selection; only its pipes are replaced. That is why
    // index 0 below has to be looked up again.
    EXPECT_EQ(params.Types.SingleInterface.ConfiguredUsbInterface, rig.usbInterface());
    WDFUSBPIPE newPipe = WdfUsbInterfaceGetConfiguredPipe(rig.usbInterface(), 0, nullptr);
    ASSERT_NE(newPipe, nullptr);
    EXPECT_NE(newPipe, oldPipe);
    EXPECT_NE(WdfUsbTargetPipeWdmGetPipeHandle(newPipe), oldHandle);

    // A URB that still names the old handle is refused by the stack.
    Transfer t(rig, newPipe, 16);
    t.bulk(USBD_SHORT_TRANSFER_OK, 16);
    // bulk() fills the URB for the new pipe, so the old handle is put in after it and before
    // send(). Sending still succeeds; the refusal arrives as the request's completion status.
    t.urb()->UrbBulkOrInterruptTransfer.PipeHandle = oldHandle;
    ASSERT_TRUE(t.send());
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(t.completion().status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(t.urb()->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);

    // The old pipe object is gone with its selection.
    auto stale = rig.kernel().checker().expect(checks::rule::StaleHandle);
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    // The expectation above must exist before this call: it collects the one StaleHandle report
    // that the call raises.
    WdfUsbTargetPipeGetInformation(oldPipe, &info);
    EXPECT_EQ(stale.seen().size(), 1u);
}

TEST(UsbDescriptors, IsochronousUrbSizeMacroMatchesTheLayout)
{
    // Each packet takes 12 bytes. The structure already contains one, at 140 to 152, and the macro
    // adds the full count to that: 152 + 32 * 12 = 536, which leaves room for one packet more than
    // asked.
    EXPECT_EQ(GET_ISO_URB_SIZE(32), 536u);
    EXPECT_EQ(GET_ISO_URB_SIZE(1), 164u);
    EXPECT_EQ(offsetof(struct _URB_ISOCH_TRANSFER, StartFrame), 128u);
    EXPECT_EQ(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket), 140u);
    EXPECT_EQ(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferMDL), 48u);
}

TEST(UsbDescriptors, MultipleInterfacesAreEachSelectedInSettingZero)
{
    auto config = instrument::defaultConfiguration(instrument::Speed::High);
    config.interfaces.push_back(instrument::InterfaceSpec{1, 0, 0xFF, 0, 0, {{0x84, 0x02, 512, 0}}});
    UsbRig rig(
        instrument::describe(instrument::defaultDevice(instrument::Speed::High), config, instrument::Speed::High));
    ASSERT_EQ(rig.createStatus(), STATUS_SUCCESS);
    // The rig's own selection asks for a single interface and is refused, but the target stays
    // usable and a different selection can follow.
    EXPECT_EQ(rig.selectStatus(), STATUS_INVALID_PARAMETER);  // not a single-interface device
    EXPECT_EQ(WdfUsbTargetDeviceGetNumInterfaces(rig.usb()), 2);
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    // A count of 0 with no setting pairs selects every interface in alternate setting 0.
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 0, nullptr);
    ASSERT_EQ(WdfUsbTargetDeviceSelectConfig(rig.usb(), WDF_NO_OBJECT_ATTRIBUTES, &params), STATUS_SUCCESS);
    EXPECT_EQ(params.Types.MultiInterface.NumberOfConfiguredInterfaces, 2);
    WDFUSBINTERFACE second = WdfUsbTargetDeviceGetInterface(rig.usb(), 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(WdfUsbInterfaceGetInterfaceNumber(second), 1);
    EXPECT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(second), 1);
    EXPECT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(WdfUsbTargetDeviceGetInterface(rig.usb(), 0)), 5);
    EXPECT_EQ(WdfUsbTargetDeviceGetInterface(rig.usb(), 2), nullptr);
}

}  // namespace
}  // namespace usbtest
