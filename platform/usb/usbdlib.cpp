// Descriptor parsing helpers of the USB driver library.
#include <usbdlib.h>

namespace {

PUCHAR bytesOf(PVOID p)
{
    return static_cast<PUCHAR>(p);
}

}  // namespace

// Examines the descriptor at StartPosition first, then steps by bLength until the type matches; a
// DescriptorType of -1 matches whatever comes first. Started on a 9-byte configuration descriptor
// at offset 0, a search for interfaces moves on to offset 9.
extern "C" PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                                        LONG DescriptorType)
{
    if (DescriptorBuffer == nullptr || StartPosition == nullptr) return nullptr;
    PUCHAR const begin = bytesOf(DescriptorBuffer);
    PUCHAR const end = begin + TotalLength;
    PUCHAR at = bytesOf(StartPosition);
    // Only a start before the block needs this test; one at or past the end fails the loop
    // condition.
    if (at < begin) return nullptr;
    // Every step must advance and stay inside the block: a zero or overlong bLength ends the walk.
    while (at + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(at);
        if (common->bLength < sizeof(USB_COMMON_DESCRIPTOR) || at + common->bLength > end) return nullptr;
        if (DescriptorType == -1 || common->bDescriptorType == DescriptorType) return common;
        at += common->bLength;
    }
    return nullptr;
}

extern "C" PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    if (ConfigurationDescriptor == nullptr) return nullptr;
    // This length bounds every search below, so the caller's buffer must really hold that many
    // bytes.
    const ULONG total = ConfigurationDescriptor->wTotalLength;
    PVOID at = StartPosition;
    for (;;) {
        PUSB_COMMON_DESCRIPTOR d =
            USBD_ParseDescriptors(ConfigurationDescriptor, total, at, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (d == nullptr) return nullptr;
        // The parser vouches only for the common header and that bLength fits the block; a
        // descriptor too short for the interface fields is skipped.
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
            const bool match = (InterfaceNumber == -1 || i->bInterfaceNumber == InterfaceNumber) &&
                               (AlternateSetting == -1 || i->bAlternateSetting == AlternateSetting) &&
                               (InterfaceClass == -1 || i->bInterfaceClass == InterfaceClass) &&
                               (InterfaceSubClass == -1 || i->bInterfaceSubClass == InterfaceSubClass) &&
                               (InterfaceProtocol == -1 || i->bInterfaceProtocol == InterfaceProtocol);
            if (match) return i;
        }
        // Without this step the next search would return the same descriptor again. After the last
        // descriptor the position equals the end, the parser returns null and the loop ends.
        at = bytesOf(d) + d->bLength;
    }
}

extern "C" VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation)
{
    if (VersionInformation == nullptr) return;
    VersionInformation->USBDI_Version = USBDI_VERSION;
    // Binary-coded decimal: 0x0200 reads as USB 2.0.
    VersionInformation->Supported_USB_Version = 0x0200;
}
