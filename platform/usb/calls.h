// What the KMDF USB calls of wdf_usbdevice.cpp, wdf_usbinterface.cpp and wdf_usbpipe.cpp share:
// the report of a bad parameter, the checked handle lookups and send-option time-outs.
#pragma once

#include <wdfusb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/kernel.h"
#include "framework/memory.h"
#include "usb/targets.h"

namespace usb::calls {

fw::Kernel& kernelFor(const char* call);
// A BadParameter violation in `call`.
void badParameter(const char* call, const std::string& detail);

std::shared_ptr<usb::UsbDevice> usbDevice(WDFUSBDEVICE handle, const char* call);
std::shared_ptr<usb::UsbInterface> usbInterface(WDFUSBINTERFACE handle, const char* call);
std::shared_ptr<usb::UsbPipe> usbPipe(WDFUSBPIPE handle, const char* call);

// The time-out of send options, in microseconds of virtual time (none: UINT64_MAX).
std::uint64_t timeoutOf(const WDF_REQUEST_SEND_OPTIONS* options, std::uint64_t nowUs);

}  // namespace usb::calls
