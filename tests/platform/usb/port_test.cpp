// The hub port's internal control codes, sent to the USB device target with
// WdfIoTargetSendInternalIoctlOthersSynchronously: the port status, the port reset, their
// send-option time-outs against a device that answers late, and the rules of the call.
#include <usbioctl.h>

#include "usb_rig.h"

namespace usbtest {
namespace {

// Drives the hub port through synchronous internal control codes and checks status, port state and
// elapsed simulated time together. The helpers portStatus and resetPort wrap the same framework
// call, both reaching the port through deviceTarget, and timeoutOptions prepares the optional
// deadline. Tests set up the simulated device first (stall, delay, injected failure), then make
// the blocking call, then compare the result with the device's counters. Deliberate misuse is
// announced to the checker by an expectation, so expectNoViolations at the end covers only what
// was not announced.
WDFIOTARGET deviceTarget(UsbRig& rig)
{
    return WdfUsbTargetDeviceGetIoTarget(rig.usb());
}

// SET_TIMEOUT also sets the time-out flag, so the flags can start at 0. A negative value is
// relative and a positive one absolute, both in 100-ns units: WDF_REL_TIMEOUT_IN_MS(5) is -50'000.
WDF_REQUEST_SEND_OPTIONS timeoutOptions(LONGLONG timeout)
{
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, timeout);
    return options;
}

// The descriptor points at the caller's bits, so the answer lands there and the return value
// carries only the status of the call.
NTSTATUS portStatus(UsbRig& rig, ULONG& bits, PWDF_REQUEST_SEND_OPTIONS options = WDF_NO_SEND_OPTIONS)
{
    WDF_MEMORY_DESCRIPTOR where;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&where, &bits, sizeof bits);
    return WdfIoTargetSendInternalIoctlOthersSynchronously(deviceTarget(rig), WDF_NO_HANDLE,
                                                           IOCTL_INTERNAL_USB_GET_PORT_STATUS, &where, nullptr, nullptr,
                                                           options, nullptr);
}

NTSTATUS resetPort(UsbRig& rig, PWDF_REQUEST_SEND_OPTIONS options = WDF_NO_SEND_OPTIONS)
{
    return WdfIoTargetSendInternalIoctlOthersSynchronously(
        deviceTarget(rig), WDF_NO_HANDLE, IOCTL_INTERNAL_USB_RESET_PORT, nullptr, nullptr, nullptr, options, nullptr);
}

TEST(UsbPort, StatusSaysConnectedAndEnabledUntilTheInstrumentIsUnplugged)
{
    UsbRig rig;
    // Starting from all ones exposes a call that succeeds without writing bits.
    ULONG bits = 0xFFFFFFFF;
    EXPECT_EQ(portStatus(rig, bits), STATUS_SUCCESS);
    EXPECT_EQ(bits, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));

    rig.device().failConnectionQuery(STATUS_IO_DEVICE_ERROR, 1);
    EXPECT_EQ(portStatus(rig, bits), STATUS_IO_DEVICE_ERROR);

    rig.unplug();
    bits = 0xFFFFFFFF;
    // An unplugged device is not an error for this query: the call succeeds and the cleared bits
    // carry the news.
    EXPECT_EQ(portStatus(rig, bits), STATUS_SUCCESS);
    EXPECT_EQ(bits, 0u);
    rig.expectNoViolations();
}

TEST(UsbPort, ResetClearsStallsKeepsTheConfigurationAndCanBeMadeToFail)
{
    UsbRig rig;
    rig.device().stall(0x81);
    // Only the next reset fails; it must leave the counter at 0 and the stall in place, so that
    // the second one has something to clear.
    rig.device().failPortResets(STATUS_UNSUCCESSFUL, 1);
    EXPECT_EQ(resetPort(rig), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(rig.device().portResets(), 0u);
    EXPECT_TRUE(rig.device().halted(0x81));

    const auto setupsBefore = rig.device().setups().size();
    EXPECT_EQ(resetPort(rig), STATUS_SUCCESS);
    EXPECT_EQ(rig.device().portResets(), 1u);
    EXPECT_FALSE(rig.device().halted(0x81));
    // The stack put the device back into its configuration.
    const auto setups = rig.device().setups();
    // Asserted, not expected, because back() below needs at least one entry.
    ASSERT_EQ(setups.size(), setupsBefore + 1);
    EXPECT_EQ(setups.back().setup.request, USB_REQUEST_SET_CONFIGURATION);
    EXPECT_EQ(setups.back().setup.value, 1u);
    rig.expectNoViolations();
}

// A device that answers late: a send with a time-out shorter than the delay is cancelled and
// answers STATUS_IO_TIMEOUT once the time-out has passed, doing nothing; a longer one waits
// for the answer; one with no time-out waits as long as the device takes.
TEST(UsbPort, ATimeOutEndsASendTheDeviceDoesNotAnswerInTime)
{
    UsbRig rig;
    rig.device().delayCompletions(20'000);
    ULONG bits = 0;
    struct Case {
        const char* name;
        LONGLONG timeout;
        NTSTATUS expected;
        // Exact simulated microseconds: a 5 ms time-out against a delay of 20'000 must end at
        // 5'000, a 30 ms one at 20'000.
        std::uint64_t took;
    };
    const Case cases[] = {
        {"relative, too short", WDF_REL_TIMEOUT_IN_MS(5), STATUS_IO_TIMEOUT, 5'000},
        {"relative, long enough", WDF_REL_TIMEOUT_IN_MS(30), STATUS_SUCCESS, 20'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = timeoutOptions(c.timeout);
        std::uint64_t before = rig.now();
        EXPECT_EQ(portStatus(rig, bits, &options), c.expected);
        EXPECT_EQ(rig.now() - before, c.took);

        before = rig.now();
        const auto resets = rig.device().portResets();
        EXPECT_EQ(resetPort(rig, &options), c.expected);
        EXPECT_EQ(rig.now() - before, c.took);
        // The count moves only when the reset was answered, so a timed-out reset leaves it as it
        // was.
        EXPECT_EQ(rig.device().portResets(), resets + (c.expected == STATUS_SUCCESS ? 1 : 0));
    }
    // An absolute time-out, in 100-ns units of the system time.
    auto absolute = timeoutOptions(LONGLONG(rig.now() + 8'000) * 10);
    // The clock counts microseconds, hence the factor 10: at 50'000 the deadline would be 580'000
    // units, reached 8'000 microseconds later and well before the delay of 20'000 is over.
    std::uint64_t before = rig.now();
    EXPECT_EQ(portStatus(rig, bits, &absolute), STATUS_IO_TIMEOUT);
    EXPECT_EQ(rig.now() - before, 8'000u);
    before = rig.now();
    EXPECT_EQ(portStatus(rig, bits), STATUS_SUCCESS);
    EXPECT_EQ(rig.now() - before, 20'000u);
    rig.expectNoViolations();
}

TEST(UsbPort, RulesOfTheCall)
{
    UsbRig rig;
    ULONG bits = 0;
    {
        // A synchronous send may wait, so it is refused at DISPATCH_LEVEL; the scope ends with the
        // block, so the calls after it run at the normal level again.
        fw::IrqlScope dispatch(DISPATCH_LEVEL);
        auto irql = rig.kernel().checker().expect(checks::rule::Irql);
        EXPECT_EQ(portStatus(rig, bits), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(irql.seen().size(), 1u);
    }
    {
        auto bad = rig.kernel().checker().expect(checks::rule::BadParameter);
        WDF_REQUEST_SEND_OPTIONS options = timeoutOptions(WDF_REL_TIMEOUT_IN_MS(1));
        // Changed after the initialisation, so that only the size is wrong.
        options.Size = 4;
        EXPECT_EQ(portStatus(rig, bits, &options), STATUS_INFO_LENGTH_MISMATCH);
        WDF_MEMORY_DESCRIPTOR nothing;
        // A length of 4 with no buffer behind it is a bad parameter, the second one this
        // expectation collects.
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&nothing, nullptr, 4);
        EXPECT_EQ(WdfIoTargetSendInternalIoctlOthersSynchronously(deviceTarget(rig), WDF_NO_HANDLE,
                                                                  IOCTL_INTERNAL_USB_GET_PORT_STATUS, &nothing, nullptr,
                                                                  nullptr, WDF_NO_SEND_OPTIONS, nullptr),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(bad.seen().size(), 2u);
    }
    {
        auto overrun = rig.kernel().checker().expect(checks::rule::BufferOverrun);
        // Two bytes cannot hold the four-byte ULONG of the port status.
        USHORT small = 0;
        WDF_MEMORY_DESCRIPTOR where;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&where, &small, sizeof small);
        EXPECT_EQ(WdfIoTargetSendInternalIoctlOthersSynchronously(deviceTarget(rig), WDF_NO_HANDLE,
                                                                  IOCTL_INTERNAL_USB_GET_PORT_STATUS, &where, nullptr,
                                                                  nullptr, WDF_NO_SEND_OPTIONS, nullptr),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(overrun.seen().size(), 1u);
    }
    // The driver's own request serves as well, and stays the driver's to delete.
    WDFREQUEST own = nullptr;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, deviceTarget(rig), &own), STATUS_SUCCESS);
    EXPECT_EQ(WdfIoTargetSendInternalIoctlOthersSynchronously(deviceTarget(rig), own, IOCTL_INTERNAL_USB_RESET_PORT,
                                                              nullptr, nullptr, nullptr, WDF_NO_SEND_OPTIONS, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(rig.device().portResets(), 1u);
    WdfObjectDelete(own);
    // A code the port does not know, and the fault injector's refused sends.
    EXPECT_EQ(WdfIoTargetSendInternalIoctlOthersSynchronously(deviceTarget(rig), WDF_NO_HANDLE,
                                                              IOCTL_INTERNAL_USB_CYCLE_PORT + 0x100, nullptr, nullptr,
                                                              nullptr, WDF_NO_SEND_OPTIONS, nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
    // The first send after this point is refused before it reaches the device, so the reset count
    // stays at 1 until the plan is removed.
    rig.kernel().faults().setPlan(checks::FaultPlan::nth(1, static_cast<unsigned>(checks::FaultCategory::Send)));
    EXPECT_EQ(resetPort(rig), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(rig.device().portResets(), 1u);
    rig.kernel().faults().setPlan(checks::FaultPlan::none());
    EXPECT_EQ(resetPort(rig), STATUS_SUCCESS);
    rig.expectNoViolations();
}

// A send still waiting when the target is closed (the device removed) is cancelled.
TEST(UsbPort, ClosingTheTargetCancelsAWaitingSend)
{
    UsbRig rig;
    rig.device().delayCompletions(50'000);
    // Scheduled ahead because portStatus blocks: the removal has to happen during its wait, at
    // 1'000, long before the answer due at 50'000.
    rig.kernel().scheduler().after(1'000, [&rig] { rig.removeDevice(); });
    ULONG bits = 0;
    EXPECT_EQ(portStatus(rig, bits), STATUS_CANCELLED);
    EXPECT_LT(rig.now(), 50'000u);
}

}  // namespace
}  // namespace usbtest
