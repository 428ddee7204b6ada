#include "usb/observe.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "framework/memory.h"

namespace usb {
namespace {

using Kind = fw::UrbEvent::Kind;
using Transfer = fw::UrbEvent::Transfer;

fw::UrbEvent eventAt(Attachment& bus, Kind kind, std::uint64_t irp)
{
    fw::UrbEvent e;
    e.kind = kind;
    e.irp = irp;
    e.timeUs = bus.kernel().scheduler().now();
    e.microframe = bus.nowMicroframe();
    e.highSpeed = bus.highSpeed();
    return e;
}

// A URB's transfer buffer, at most `limit` bytes of it: its MDL's pages or its TransferBuffer.
struct Buffer {
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
    std::uint64_t request = 0;  // whose buffer it is
};

Buffer bufferOf(Attachment& bus, PVOID buffer, PMDL mdl, std::size_t limit)
{
    if (mdl != nullptr) {
        auto view = bus.kernel().mdls().view(mdl);
        if (!view) return {};
        return {view->bytes, std::min(view->length, limit), view->requestId};
    }
    if (buffer == nullptr) return {};
    return {static_cast<const std::uint8_t*>(buffer), limit, 0};
}

// OUT data crosses the bus with the submission, IN data with the completion.
bool dataCrosses(const fw::UrbEvent& e, bool in)
{
    return in == (e.kind == Kind::Completed);
}

void takeData(fw::UrbEvent& e, const Buffer& buffer, bool crosses)
{
    e.carries = buffer.request;
    if (!crosses) return;
    e.data = buffer.bytes;
    e.dataLength = buffer.bytes ? buffer.length : 0;
}

// The endpoint a pipe handle names, and the transfer type the stack gives it.
void takeEndpoint(Attachment& bus, fw::UrbEvent& e, USBD_PIPE_HANDLE handle, bool in, Transfer fallback)
{
    e.transfer = fallback;
    const auto endpoint = bus.endpointOf(handle);
    if (!endpoint) {
        e.endpoint = in ? 0x80 : 0x00;  // a handle the stack does not know
        return;
    }
    e.endpoint = endpoint->address;
    switch (endpoint->type) {
    case UsbdPipeTypeIsochronous: e.transfer = Transfer::Isochronous; break;
    case UsbdPipeTypeInterrupt: e.transfer = Transfer::Interrupt; break;
    case UsbdPipeTypeBulk: e.transfer = Transfer::Bulk; break;
    case UsbdPipeTypeControl: e.transfer = Transfer::Control; break;
    }
}

void describeBulk(Attachment& bus, fw::UrbEvent& e, const struct _URB_BULK_OR_INTERRUPT_TRANSFER& b)
{
    const bool in = (b.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    takeEndpoint(bus, e, b.PipeHandle, in, Transfer::Bulk);
    e.length = b.TransferBufferLength;
    takeData(e, bufferOf(bus, b.TransferBuffer, b.TransferBufferMDL, b.TransferBufferLength), dataCrosses(e, in));
}

void describeIsoch(Attachment& bus, fw::UrbEvent& e, const struct _URB_ISOCH_TRANSFER& u, std::size_t urbLength)
{
    const bool in = (u.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    takeEndpoint(bus, e, u.PipeHandle, in, Transfer::Isochronous);
    e.length = u.TransferBufferLength;
    e.startFrame = u.StartFrame;
    e.errorCount = u.ErrorCount;
    const std::size_t fixed = offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket);
    const std::size_t room = urbLength > fixed ? (urbLength - fixed) / sizeof(USBD_ISO_PACKET_DESCRIPTOR) : 0;
    const std::size_t count = std::min<std::size_t>(room, u.NumberOfPackets);
    e.packets = u.IsoPacket;
    e.packetCount = count;
    // A completed IN transfer's bytes lie at the packets' offsets, each as long as the stack says.
    std::size_t extent = 0;
    for (std::size_t j = 0; j < count; ++j) {
        const USBD_ISO_PACKET_DESCRIPTOR& d = u.IsoPacket[j];
        extent = std::max<std::size_t>(extent, std::size_t{d.Offset} + d.Length);
    }
    // On completion TransferBufferLength counts the bytes moved, not the buffer: the packets bound it.
    const std::size_t limit = e.kind == Kind::Completed ? extent : u.TransferBufferLength;
    takeData(e, bufferOf(bus, u.TransferBuffer, u.TransferBufferMDL, limit), dataCrosses(e, in));
}

void describeControl(Attachment& bus, fw::UrbEvent& e, const struct _URB_CONTROL_TRANSFER& c)
{
    std::memcpy(e.setup, c.SetupPacket, sizeof e.setup);
    const bool in = (c.SetupPacket[0] & 0x80) != 0;
    e.transfer = Transfer::Control;
    e.endpoint = in ? 0x80 : 0x00;
    e.length = c.TransferBufferLength;
    takeData(e, bufferOf(bus, c.TransferBuffer, c.TransferBufferMDL, c.TransferBufferLength), dataCrosses(e, in));
}

// The URB function the framework uses for a control transfer on the default pipe: the stack's own
// request for the standard ones it carries out for the framework, CONTROL_TRANSFER for the rest.
USHORT functionOf(const WDF_USB_CONTROL_SETUP_PACKET& setup)
{
    const UCHAR type = setup.Generic.Bytes[0];
    const UCHAR request = setup.Generic.Bytes[1];
    if ((type & 0x60) != 0) return URB_FUNCTION_CONTROL_TRANSFER;  // class or vendor
    switch (request) {
    case USB_REQUEST_GET_DESCRIPTOR:
        return (type & 0x1F) == BMREQUEST_TO_INTERFACE ? URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE
                                                       : URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    case USB_REQUEST_SET_CONFIGURATION: return URB_FUNCTION_SELECT_CONFIGURATION;
    case USB_REQUEST_SET_INTERFACE: return URB_FUNCTION_SELECT_INTERFACE;
    default: return URB_FUNCTION_CONTROL_TRANSFER;
    }
}

}  // namespace

std::uint64_t newSynchronousIrp()
{
    // Above every request number, so that an identity names one URB only.
    static std::atomic<std::uint64_t> next{std::uint64_t{1} << 62};
    return next++;
}

void reportUrb(fw::Observer& observer, Attachment& bus, Kind kind, const fw::Request& request, PURB urb)
{
    fw::UrbEvent e = eventAt(bus, kind, request.id());
    e.request = request.id();
    e.function = urb->UrbHeader.Function;
    e.usbdStatus = kind == Kind::Completed ? urb->UrbHeader.Status : USBD_STATUS_SUCCESS;
    // Only what both the header and the URB's memory hold: the stack may be refusing a URB
    // whose header claims more.
    std::size_t length = 0;
    const fw::Request::Format format = request.format();
    if (auto memory = bus.kernel().objects().peek<fw::Memory>(format.memory)) {
        const std::size_t offset = format.offset;
        if (offset <= memory->size()) length = std::min<std::size_t>(urb->UrbHeader.Length, memory->size() - offset);
    }
    switch (e.function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        if (length >= sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER))
            describeBulk(bus, e, urb->UrbBulkOrInterruptTransfer);
        break;
    case URB_FUNCTION_ISOCH_TRANSFER:
        if (length >= sizeof(struct _URB_ISOCH_TRANSFER)) describeIsoch(bus, e, urb->UrbIsochronousTransfer, length);
        break;
    case URB_FUNCTION_CONTROL_TRANSFER:
        if (length >= sizeof(struct _URB_CONTROL_TRANSFER)) describeControl(bus, e, urb->UrbControlTransfer);
        break;
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        if (length >= sizeof(struct _URB_PIPE_REQUEST)) {
            takeEndpoint(bus, e, urb->UrbPipeRequest.PipeHandle, false, Transfer::None);
            e.transfer = Transfer::None;
        }
        break;
    default: break;
    }
    observer.urb(e);
}

void reportControl(fw::Observer& observer, Attachment& bus, Kind kind, std::uint64_t irp,
                   const WDF_USB_CONTROL_SETUP_PACKET& setup, const unsigned char* data, ULONG length,
                   USBD_STATUS status)
{
    fw::UrbEvent e = eventAt(bus, kind, irp);
    e.transfer = Transfer::Control;
    e.function = functionOf(setup);
    std::memcpy(e.setup, setup.Generic.Bytes, sizeof e.setup);
    const bool in = (setup.Generic.Bytes[0] & 0x80) != 0;
    e.endpoint = in ? 0x80 : 0x00;
    e.usbdStatus = status;
    e.length = length;
    if (dataCrosses(e, in) && data != nullptr) {
        e.data = data;
        e.dataLength = length;
    }
    observer.urb(e);
}

void reportPipeRequest(fw::Observer& observer, Attachment& bus, Kind kind, std::uint64_t irp, USHORT function,
                       std::uint8_t endpoint, USBD_STATUS status)
{
    fw::UrbEvent e = eventAt(bus, kind, irp);
    e.function = function;
    e.endpoint = endpoint;
    e.usbdStatus = status;
    observer.urb(e);
}

}  // namespace usb
