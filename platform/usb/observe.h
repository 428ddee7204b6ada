// The simulated stack's hooks for an observer (framework/observer.h): URBs as
// they reach and leave the stack. Each does nothing without an observer, and
// reads what it reports without checking or changing anything.
#pragma once

#include <usb.h>
#include <wdfusb.h>

#include <cstdint>

#include "framework/observer.h"
#include "framework/request.h"
#include "usb/bus.h"

namespace usb {

void reportUrb(fw::Observer& observer, Attachment& bus, fw::UrbEvent::Kind kind, const fw::Request& request, PURB urb);
void reportControl(fw::Observer& observer, Attachment& bus, fw::UrbEvent::Kind kind, std::uint64_t irp,
                   const WDF_USB_CONTROL_SETUP_PACKET& setup, const unsigned char* data, ULONG length,
                   USBD_STATUS status);
void reportPipeRequest(fw::Observer& observer, Attachment& bus, fw::UrbEvent::Kind kind, std::uint64_t irp,
                       USHORT function, std::uint8_t endpoint, USBD_STATUS status);

// An identity for a URB the framework builds for a synchronous call, shared by
// its submission and completion.
std::uint64_t newSynchronousIrp();

// A URB the driver sent; `urb` holds at least its header's Length bytes.
inline void observeUrb(Attachment& bus, fw::UrbEvent::Kind kind, const fw::Request& request, PURB urb)
{
    if (fw::Observer* observer = fw::urbObserverOf(bus.kernel())) reportUrb(*observer, bus, kind, request, urb);
}

// A pipe request (reset, abort) the framework sends for a synchronous call:
// `carry` does it and returns its NTSTATUS.
template <typename Carry>
NTSTATUS observePipeRequest(Attachment& bus, USHORT function, std::uint8_t endpoint, Carry carry)
{
    fw::Observer* observer = fw::urbObserverOf(bus.kernel());
    if (!observer) return carry();
    const std::uint64_t irp = newSynchronousIrp();
    reportPipeRequest(*observer, bus, fw::UrbEvent::Kind::Submitted, irp, function, endpoint, USBD_STATUS_SUCCESS);
    const NTSTATUS status = carry();
    reportPipeRequest(*observer, bus, fw::UrbEvent::Kind::Completed, irp, function, endpoint,
                      status == STATUS_DEVICE_NOT_CONNECTED ? USBD_STATUS_DEVICE_GONE
                      : NT_SUCCESS(status)                  ? USBD_STATUS_SUCCESS
                                                            : USBD_STATUS_ERROR_BUSY);
    return status;
}

}  // namespace usb
