// An endpoint of the attached instrument as the USB stack knows it.
#pragma once

#include <usb.h>

#include <cstddef>
#include <cstdint>

namespace usb {

// An endpoint as the stack opened it for a configured pipe.
struct Endpoint {
    std::uint8_t address = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    std::uint16_t maxPacketSize = 0;  // bits 0-10 of wMaxPacketSize
    std::uint8_t transactions = 1;    // high-bandwidth: 1 to 3 packets per microframe
    std::uint8_t interval = 0;
    bool in() const { return (address & 0x80) != 0; }
    std::size_t packetCapacity() const { return static_cast<std::size_t>(maxPacketSize) * transactions; }
};

}  // namespace usb
