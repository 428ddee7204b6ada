// The hub port below the USB device target: the internal control codes a function driver may
// send the target besides URBs (through WdfIoTargetSendInternalIoctlOthersSynchronously):
// IOCTL_INTERNAL_USB_GET_PORT_STATUS and IOCTL_INTERNAL_USB_RESET_PORT. Each answers once the
// instrument's completion delay has passed (a device that stops answering holds it); a cancel
// (a send's time-out, a target's close) ends one that has not answered yet.
#include <usbioctl.h>

#include <algorithm>
#include <cstring>

#include "usb/targets.h"

namespace usb {

void UsbDevice::submitPortRequest(fw::Request& r)
{
    auto request = std::static_pointer_cast<fw::Request>(r.shared_from_this());
    {
        fw::Guard lock(mutex_);
        portRequests_.push_back(request);
    }
    std::weak_ptr<UsbDevice> self = std::static_pointer_cast<UsbDevice>(shared_from_this());
    kernel().scheduler().after(bus_->instrument().completionDelay(), [self, request] {
        if (auto device = self.lock()) device->answerPortRequest(request);
    });
}

bool UsbDevice::takePortRequest(fw::Request& r)
{
    fw::Guard lock(mutex_);
    auto it = std::find_if(portRequests_.begin(), portRequests_.end(), [&](const auto& p) { return p.get() == &r; });
    if (it == portRequests_.end()) return false;
    portRequests_.erase(it);
    return true;
}

bool UsbDevice::cancelPortRequest(fw::Request& r)
{
    if (!takePortRequest(r)) return false;
    r.completeFromLower(STATUS_CANCELLED, 0);
    return true;
}

void UsbDevice::answerPortRequest(const std::shared_ptr<fw::Request>& r)
{
    if (!takePortRequest(*r)) return;  // cancelled meanwhile
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    switch (r->format().ioctl) {
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: status = portStatus(*r); break;
    case IOCTL_INTERNAL_USB_RESET_PORT: status = resetPort(); break;
    default: break;
    }
    r->completeFromLower(status, 0);
}

// Argument1 points to the ULONG that receives USBD_PORT_ENABLED and USBD_PORT_CONNECTED.
NTSTATUS UsbDevice::portStatus(fw::Request& r)
{
    const auto where = r.format().others[0];
    if (where.pointer == nullptr || where.length < sizeof(ULONG)) {
        kernel().report(checks::rule::BufferOverrun, r.describe(), "IOCTL_INTERNAL_USB_GET_PORT_STATUS",
                        "Argument1 must point to a ULONG for the port status");
        return STATUS_INVALID_PARAMETER;
    }
    if (auto fault = bus_->instrument().takeConnectionFault()) return *fault;
    const ULONG bits = bus_->instrument().connected() ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
    std::memcpy(where.pointer, &bits, sizeof bits);
    return STATUS_SUCCESS;
}

}  // namespace usb
