/*
 * Small helpers that look up the kernel and typed USB objects for a framework call, report bad
 * parameters and turn send options into a wait in microseconds.
 */
#include "usb/calls.h"

namespace usb::calls {

fw::Kernel& kernelFor(const char* call)
{
    return fw::Kernel::require(call);
}

void badParameter(const char* call, const std::string& detail)
{
    kernelFor(call).report(checks::rule::BadParameter, "-", call, detail);
}

std::shared_ptr<usb::UsbDevice> usbDevice(WDFUSBDEVICE handle, const char* call)
{
    return fw::object<usb::UsbDevice>(handle, call);
}

std::shared_ptr<usb::UsbInterface> usbInterface(WDFUSBINTERFACE handle, const char* call)
{
    return fw::object<usb::UsbInterface>(handle, call);
}

std::shared_ptr<usb::UsbPipe> usbPipe(WDFUSBPIPE handle, const char* call)
{
    return fw::object<usb::UsbPipe>(handle, call);
}

std::uint64_t timeoutOf(const WDF_REQUEST_SEND_OPTIONS* options, std::uint64_t nowUs)
{
    if (options == nullptr || (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) == 0 || options->Timeout == 0) {
        return UINT64_MAX;
    }
    // Negative values are relative, in 100-ns units: -50000 gives 5000 us.
    if (options->Timeout < 0) return static_cast<std::uint64_t>(-options->Timeout) / 10;
    const auto absolute = static_cast<std::uint64_t>(options->Timeout) / 10;  // 100-ns units since boot
    // Positive values are a point in time: 100000 is 10000 us, which at now = 4000 leaves 6000. A
    // deadline already past gives 0, not an endless wait.
    return absolute > nowUs ? absolute - nowUs : 0;
}

}  // namespace usb::calls
