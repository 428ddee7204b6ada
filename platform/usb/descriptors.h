// The descriptors the stack read from the device at WdfUsbTargetDeviceCreate, validated: the
// configuration block, its interfaces and their settings, and the endpoints they describe.
#pragma once

#include <usb.h>

#include <cstdint>
#include <vector>

#include "usb/endpoint.h"

namespace usb {

struct Setting {
    USB_INTERFACE_DESCRIPTOR descriptor{};
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
};

struct InterfaceLayout {
    UCHAR number = 0;
    std::vector<Setting> settings;  // in order of bAlternateSetting
};

// A configuration descriptor block as the stack read and validated it: what the device
// delivered, at most wTotalLength bytes.
struct Configuration {
    std::vector<std::uint8_t> block;
    USB_CONFIGURATION_DESCRIPTOR header{};
    std::vector<InterfaceLayout> interfaces;
};

// STATUS_DEVICE_DATA_ERROR for a block shorter than its header, with a descriptor that overruns
// what was delivered, or whose counts do not match the descriptors it holds.
NTSTATUS parseConfiguration(std::vector<std::uint8_t> block, Configuration& out);
Endpoint endpointFrom(const USB_ENDPOINT_DESCRIPTOR& d);

}  // namespace usb
