// The KMDF USB calls of a USB device's interfaces: WdfUsbInterface*.
#include <wdfusb.h>

#include <cstring>

#include "usb/calls.h"
#include "usb/targets.h"

using usb::calls::badParameter;
using usb::calls::usbInterface;

extern "C" {

// 0 is also a valid interface number, so the result alone doesn't tell a caller whether the handle
// was good.
BYTE WdfUsbInterfaceGetInterfaceNumber(WDFUSBINTERFACE UsbInterface)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return 0;
    auto i = usbInterface(UsbInterface, call);
    return i ? i->layout().number : 0;
}

// Counts the alternate settings the interface describes, whichever of them is selected. Valid
// setting indexes for the calls below run from 0 to one less than this.
BYTE WdfUsbInterfaceGetNumSettings(WDFUSBINTERFACE UsbInterface)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return 0;
    auto i = usbInterface(UsbInterface, call);
    return i ? static_cast<BYTE>(i->layout().settings.size()) : 0;
}

// Answers from the descriptors, so it works for a setting that isn't selected. The configured
// pipes are counted by WdfUsbInterfaceGetNumConfiguredPipes instead. An index past the last
// setting gives 0.
BYTE WdfUsbInterfaceGetNumEndpoints(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return 0;
    auto i = usbInterface(UsbInterface, call);
    if (!i || SettingIndex >= i->layout().settings.size()) return 0;
    return static_cast<BYTE>(i->layout().settings[SettingIndex].endpoints.size());
}

void WdfUsbInterfaceGetDescriptor(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex,
                                  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return;
    auto i = usbInterface(UsbInterface, call);
    // A null buffer is passed over without a parameter report, and a bad handle leaves the buffer
    // unchanged.
    if (!i || InterfaceDescriptor == nullptr) return;
    if (SettingIndex >= i->layout().settings.size()) {
        // An unknown setting clears the buffer, so the caller finds bLength 0 and no leftover data
        // that could pass for a descriptor.
        std::memset(InterfaceDescriptor, 0, sizeof(*InterfaceDescriptor));
        return;
    }
    *InterfaceDescriptor = i->layout().settings[SettingIndex].descriptor;
}

// Describes an endpoint of any setting, selected or not, by turning its descriptor into an
// endpoint and filling the pipe information from that. No configured pipe is needed.
void WdfUsbInterfaceGetEndpointInformation(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex, UCHAR EndpointIndex,
                                           PWDF_USB_PIPE_INFORMATION EndpointInfo)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return;
    auto i = usbInterface(UsbInterface, call);
    if (!i) return;
    // The caller must set Size before the call. The null test has to come first, since the size is
    // read through the pointer.
    if (EndpointInfo == nullptr || EndpointInfo->Size != sizeof(WDF_USB_PIPE_INFORMATION)) {
        badParameter(call, "the pipe information's Size is not set");
        return;
    }
    const auto& settings = i->layout().settings;
    // The setting index is tested before it is used to reach the endpoint list. If either index is
    // out of range, the caller's structure stays unchanged and nothing is reported, whereas
    // WdfUsbInterfaceGetDescriptor clears its buffer.
    if (SettingIndex >= settings.size() || EndpointIndex >= settings[SettingIndex].endpoints.size()) return;
    usb::fillPipeInformation(usb::endpointFrom(settings[SettingIndex].endpoints[EndpointIndex]), SettingIndex,
                             *EndpointInfo);
}

// Setting 0 is a real answer too, so a bad handle and a selected setting 0 look the same to the
// caller.
BYTE WdfUsbInterfaceGetConfiguredSettingIndex(WDFUSBINTERFACE Interface)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return 0;
    auto i = usbInterface(Interface, call);
    return i ? i->configuredSetting() : 0;
}

// Counts the pipes the interface has now, not the endpoints its descriptors list.
BYTE WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE UsbInterface)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return 0;
    auto i = usbInterface(UsbInterface, call);
    return i ? static_cast<BYTE>(i->pipeCount()) : 0;
}

// Walking PipeIndex upwards ends with null, because an index without a pipe returns null without a
// report.
WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE UsbInterface, UCHAR PipeIndex,
                                            PWDF_USB_PIPE_INFORMATION PipeInfo)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return nullptr;
    auto i = usbInterface(UsbInterface, call);
    if (!i) return nullptr;
    auto pipe = i->pipeAt(PipeIndex);
    if (!pipe) return nullptr;
    if (PipeInfo != nullptr) {
        // A wrong Size is reported but costs the caller only the information. The pipe handle is
        // still returned, so a non-null result doesn't prove that PipeInfo was filled.
        if (PipeInfo->Size != sizeof(WDF_USB_PIPE_INFORMATION)) {
            badParameter(call, "the pipe information's Size is not set");
        } else {
            pipe->information(*PipeInfo);
        }
    }
    return static_cast<WDFUSBPIPE>(pipe->handle());
}

}  // extern "C"
