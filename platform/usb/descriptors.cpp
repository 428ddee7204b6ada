/*
 * Turns the raw configuration block a device returns into interfaces, their alternate settings and
 * endpoints, and turns one endpoint descriptor into the form the bus uses. The parser walks the
 * block by descriptor length, attaches endpoints to the setting last seen, then checks the counts
 * and sorts the settings.
 */
#include "usb/descriptors.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace usb {

NTSTATUS parseConfiguration(std::vector<std::uint8_t> block, Configuration& out)
{
    if (block.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return STATUS_DEVICE_DATA_ERROR;
    USB_CONFIGURATION_DESCRIPTOR header;
    std::memcpy(&header, block.data(), sizeof(header));
    // A device may deliver less than wTotalLength (its answer ends with a short packet); the
    // stack keeps what arrived and checks it as far as it goes.
    if (header.bLength < sizeof(header) || header.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        header.wTotalLength < block.size()) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    std::vector<InterfaceLayout> interfaces;
    // Starts after bLength, not after the struct size, so a longer header is stepped over whole.
    std::size_t at = header.bLength;
    // Holds indexes, not pointers, because adding interfaces or settings can move the vectors'
    // storage.
    std::optional<std::pair<std::size_t, std::size_t>> current;  // (interface, setting)
    while (at < block.size()) {
        const std::size_t remaining = block.size() - at;
        const std::size_t len = block[at];
        // A length of 0 would keep the walk in place for ever, and one beyond the remaining bytes
        // would read past the block.
        if (remaining < 2 || len < 2 || len > remaining) return STATUS_DEVICE_DATA_ERROR;
        const std::uint8_t type = block[at + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (len < sizeof(USB_INTERFACE_DESCRIPTOR)) return STATUS_DEVICE_DATA_ERROR;
            Setting s;
            std::memcpy(&s.descriptor, &block[at], sizeof(s.descriptor));
            // Found by number, so the alternate settings of one interface need not be adjacent.
            auto it = std::find_if(interfaces.begin(), interfaces.end(),
                                   [&](const InterfaceLayout& l) { return l.number == s.descriptor.bInterfaceNumber; });
            if (it == interfaces.end()) {
                interfaces.push_back(InterfaceLayout{s.descriptor.bInterfaceNumber, {}});
                it = interfaces.end() - 1;
            }
            for (const Setting& other : it->settings) {
                if (other.descriptor.bAlternateSetting == s.descriptor.bAlternateSetting)
                    return STATUS_DEVICE_DATA_ERROR;
            }
            it->settings.push_back(std::move(s));
            current = std::make_pair(static_cast<std::size_t>(it - interfaces.begin()), it->settings.size() - 1);
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && current) {
            if (len < sizeof(USB_ENDPOINT_DESCRIPTOR)) return STATUS_DEVICE_DATA_ERROR;
            USB_ENDPOINT_DESCRIPTOR e;
            std::memcpy(&e, &block[at], sizeof(e));
            // Endpoint 0 is the default control pipe: no interface may describe it.
            if ((e.bEndpointAddress & USB_ENDPOINT_ADDRESS_MASK) == 0) return STATUS_DEVICE_DATA_ERROR;
            interfaces[current->first].settings[current->second].endpoints.push_back(e);
        }
        // Other descriptor types, and endpoints ahead of the first interface, are stepped over.
        at += len;
    }
    for (InterfaceLayout& l : interfaces) {
        for (const Setting& s : l.settings) {
            // A block cut off before a setting's last endpoint fails here.
            if (s.endpoints.size() != s.descriptor.bNumEndpoints) return STATUS_DEVICE_DATA_ERROR;
        }
        // Makes index 0 the lowest alternate, which selectConfig relies on.
        std::sort(l.settings.begin(), l.settings.end(), [](const Setting& a, const Setting& b) {
            return a.descriptor.bAlternateSetting < b.descriptor.bAlternateSetting;
        });
    }
    if (interfaces.size() != header.bNumInterfaces) return STATUS_DEVICE_DATA_ERROR;
    // `out` is written only after all checks, so a failed parse leaves it unchanged.
    out.block = std::move(block);
    out.header = header;
    out.interfaces = std::move(interfaces);
    return STATUS_SUCCESS;
}

Endpoint endpointFrom(const USB_ENDPOINT_DESCRIPTOR& d)
{
    Endpoint e;
    e.address = d.bEndpointAddress;
    switch (d.bmAttributes & USB_ENDPOINT_TYPE_MASK) {
    case USB_ENDPOINT_TYPE_CONTROL: e.type = UsbdPipeTypeControl; break;
    case USB_ENDPOINT_TYPE_ISOCHRONOUS: e.type = UsbdPipeTypeIsochronous; break;
    case USB_ENDPOINT_TYPE_BULK: e.type = UsbdPipeTypeBulk; break;
    default: e.type = UsbdPipeTypeInterrupt; break;
    }
    e.maxPacketSize = USB_ENDPOINT_MAX_PACKET_SIZE(d.wMaxPacketSize);
    // The field counts extra transactions per microframe: 0x1400 means 1024 bytes and 2 extra, so
    // 3. The cap keeps a field value of 3 from giving 4.
    e.transactions =
        static_cast<std::uint8_t>(1 + std::min<unsigned>(2, USB_ENDPOINT_ADDITIONAL_TRANSACTIONS(d.wMaxPacketSize)));
    e.interval = d.bInterval;
    return e;
}

}  // namespace usb
