/*
 * Builds the simulated machine that the USB tests drive and carries out the transfers they send.
 * The rig's constructor attaches the instrument, puts a framework device above it, selects a
 * configuration and records the pipes by endpoint address. A transfer then fills its URB, sends it
 * on one of those pipes, and learns of the end through a completion routine that may run on
 * another thread. Tests wait by running the virtual clock until a condition holds. Transfers keep
 * a reference to their rig, so they have to be destroyed before it.
 */
#include "usb_rig.h"

#include <cstring>

#include "framework/iotarget.h"
#include "framework/object.h"
#include "usb/attach.h"

namespace usbtest {
namespace {

void onComplete(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context)
{
    auto* c = static_cast<Completion*>(context);
    c->status = params->IoStatus.Status;
    c->irql = KeGetCurrentIrql();
    if (params->Type == WdfRequestTypeUsb && params->Parameters.Usb.Completion != nullptr) {
        c->usbParams = true;
        c->usbd = params->Parameters.Usb.Completion->UsbdStatus;
    }
    if (fw::Kernel* k = fw::Kernel::current()) c->atUs = k->scheduler().now();
    // The count goes up last, with release order, and done() reads it with acquire: a test that
    // sees it above zero also sees the plain fields written before it.
    c->calls.fetch_add(1, std::memory_order_release);
}

}  // namespace

UsbRig::UsbRig(instrument::Description description, fw::KernelOptions options)
    : kernel_(std::make_unique<fw::Kernel>(options))
{
    scope_ = std::make_unique<fw::Kernel::Scope>(*kernel_);
    firstFrame_ = description.firstFrame;
    // Taken just before the attach, this is the zero point for both frame conversions: firstFrame_
    // is taken to begin at attachUs_.
    attachUs_ = kernel_->scheduler().now();
    lower_ = usb::attachInstrument(*kernel_, description);
    instrument_ = usb::instrumentOf(lower_);
    fw::DeviceInitData init;
    init.lower = lower_;
    device_ = kernel_->objects().create<fw::Device>(nullptr, *kernel_, init);

    createStatus_ = WdfUsbTargetDeviceCreate(wdfDevice(), WDF_NO_OBJECT_ATTRIBUTES, &usb_);
    // A constructor has no result to return, so a failure stays in createStatus_ or selectStatus_
    // and pipes_ stays empty, which makes pipe() give null for every address.
    if (!NT_SUCCESS(createStatus_)) return;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    selectStatus_ = WdfUsbTargetDeviceSelectConfig(usb_, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(selectStatus_)) return;
    interface_ = params.Types.SingleInterface.ConfiguredUsbInterface;
    for (UCHAR i = 0; i < params.Types.SingleInterface.NumberConfiguredPipes; ++i) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE p = WdfUsbInterfaceGetConfiguredPipe(interface_, i, &info);
        pipes_.emplace(info.EndpointAddress, p);
    }
}

void UsbRig::removeDevice()
{
    // A test may remove the device itself; the destructor's later call then does nothing.
    if (!device_) return;
    for (const auto& target : device_->targets()) target->close("device removal");
    device_->deleteObject();
    device_.reset();
}

UsbRig::~UsbRig()
{
    // Targets are closed while the workers still run, because closing waits for sent requests.
    // Violations are read only after that, so those raised by the removal count too. The scope
    // goes last, once the device and the lower stack have been released.
    removeDevice();
    kernel_->stopWorkers();
    kernel_->scheduler().runFor(0);
    expectNoViolations();
    device_.reset();
    lower_.reset();
    scope_.reset();
}

WDFUSBPIPE UsbRig::pipe(std::uint8_t address) const
{
    auto p = pipes_.find(address);
    return p == pipes_.end() ? nullptr : p->second;
}

std::uint64_t UsbRig::frame()
{
    // Frames last 1000 us and the division rounds down: with firstFrame_ 100 and attachUs_ 500,
    // time 3700 gives 100 + 3200 / 1000 = 103, and startOfFrame(103) gives back 3500.
    return firstFrame_ + (now() - attachUs_) / 1000;
}

std::uint64_t UsbRig::startOfFrame(std::uint64_t frame)
{
    return attachUs_ + (frame - firstFrame_) * 1000;
}

bool UsbRig::runUntil(const std::function<bool()>& done, std::uint64_t limitUs)
{
    // The scheduler takes an absolute deadline, so the limit is counted from the present virtual
    // time.
    return kernel_->scheduler().runUntil(done, now() + limitUs);
}

void UsbRig::expectNoViolations()
{
    for (const checks::Violation& v : kernel_->checker().unexpected())
        ADD_FAILURE() << "unexpected violation: " << v.describe();
}

Transfer::Transfer(UsbRig& rig, WDFUSBPIPE pipe, std::size_t bufferBytes, std::size_t urbBytes)
    : rig_(rig), pipe_(pipe), buffer_(bufferBytes, 0xEE)
{
    EXPECT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetPipeGetIoTarget(pipe), &request_), STATUS_SUCCESS);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // As a child of the request, the URB memory is deleted with it, so the destructor deletes only
    // the request.
    attributes.ParentObject = request_;
    PVOID urb = nullptr;
    // The default fits a bulk URB only. A caller of isoch() has to pass GET_ISO_URB_SIZE for its
    // packet count, as the packet array is written into this memory.
    const std::size_t size = urbBytes ? urbBytes : sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    EXPECT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, kTag, size, &memory_, &urb), STATUS_SUCCESS);
    urb_ = static_cast<PURB>(urb);
    std::memset(urb_, 0, size);
    if (bufferBytes > 0) {
        // The MDL describes the vector's own storage, so buffer_ must not be resized while the MDL
        // exists.
        mdl_ = IoAllocateMdl(buffer_.data(), static_cast<ULONG>(bufferBytes), FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl_);
    }
    completion_.kernel = &rig.kernel();
}

Transfer::~Transfer()
{
    // A test that gives up on a transfer still must not leave it at the stack.
    if (!done() && request_ != nullptr) {
        WdfRequestCancelSentRequest(request_);
        // Cancelling only asks for an end. The wait keeps completion_, the buffer and the MDL
        // alive until the completion routine has run.
        rig_.runUntil([this] { return done(); }, 10'000'000);
    }
    if (mdl_) IoFreeMdl(mdl_);
    if (request_) WdfObjectDelete(request_);
}

void Transfer::bulk(ULONG flags, ULONG length)
{
    auto& b = urb_->UrbBulkOrInterruptTransfer;
    b.Hdr.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    b.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    b.PipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(pipe_);
    b.TransferFlags = flags;
    b.TransferBufferLength = length;
    b.TransferBufferMDL = mdl_;
}

void Transfer::isoch(ULONG flags, ULONG startFrame, ULONG packets, ULONG packetSize)
{
    auto& u = urb_->UrbIsochronousTransfer;
    u.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
    u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    u.PipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(pipe_);
    u.TransferFlags = flags;
    u.TransferBufferLength = packets * packetSize;
    u.TransferBufferMDL = mdl_;
    u.StartFrame = startFrame;
    u.NumberOfPackets = packets;
    for (ULONG j = 0; j < packets; ++j) {
        // Packets lie back to back in the buffer: with 512-byte packets, packet 3 starts at 1536.
        u.IsoPacket[j].Offset = j * packetSize;
        u.IsoPacket[j].Length = 0;
        u.IsoPacket[j].Status = 0x12345678;  // the stack must overwrite it
    }
}

bool Transfer::send()
{
    NTSTATUS s = WdfUsbTargetPipeFormatRequestForUrb(pipe_, request_, memory_, nullptr);
    EXPECT_EQ(s, STATUS_SUCCESS);
    // Formatting and setting the routine happen on every send, so a request that went through
    // reuse() needs no further preparation.
    WdfRequestSetCompletionRoutine(request_, onComplete, &completion_);
    return WdfRequestSend(request_, WdfUsbTargetPipeGetIoTarget(pipe_), WDF_NO_SEND_OPTIONS) != FALSE;
}

bool Transfer::wait(std::uint64_t limitUs)
{
    return rig_.runUntil([this] { return done(); }, limitUs);
}

void Transfer::reuse()
{
    WDF_REQUEST_REUSE_PARAMS params;
    WDF_REQUEST_REUSE_PARAMS_INIT(&params, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    EXPECT_EQ(WdfRequestReuse(request_, &params), STATUS_SUCCESS);
    // Zeroing the count makes done() false again, so this belongs after a completion, not while
    // the request is out. The URB and the buffer keep their contents.
    completion_.calls.store(0);
    completion_.status = STATUS_PENDING;
    completion_.usbd = 0;
    completion_.usbParams = false;
    completion_.atUs = 0;
}

namespace {

ControlResult vendor(UsbRig& rig, WDF_USB_BMREQUEST_DIRECTION direction, UCHAR request, USHORT value, USHORT index,
                     USHORT length, void* data, ULONG dataLength, bool withData)
{
    WDF_USB_CONTROL_SETUP_PACKET setup;
    WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, direction, BmRequestToDevice, request, value, index);
    // The setup packet's length and the descriptor's buffer size come from separate arguments, so
    // a test can make them differ.
    setup.Packet.wLength = length;
    WDF_MEMORY_DESCRIPTOR descriptor;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, data, dataLength);
    ControlResult r;
    r.status = WdfUsbTargetDeviceSendControlTransferSynchronously(rig.usb(), WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, &setup,
                                                                  withData ? &descriptor : nullptr, &r.transferred);
    return r;
}

}  // namespace

ControlResult vendorIn(UsbRig& rig, UCHAR request, USHORT value, USHORT index, USHORT length, Bytes& data)
{
    // An empty vector sends no memory descriptor at all, while vendorOut passes one even for empty
    // data.
    return vendor(rig, BmRequestDeviceToHost, request, value, index, length, data.data(),
                  static_cast<ULONG>(data.size()), !data.empty());
}

ControlResult vendorOut(UsbRig& rig, UCHAR request, USHORT value, USHORT index, USHORT length, const Bytes& data)
{
    return vendor(rig, BmRequestHostToDevice, request, value, index, length, const_cast<std::uint8_t*>(data.data()),
                  static_cast<ULONG>(data.size()), true);
}

Bytes pattern(std::size_t length, std::uint32_t seed)
{
    Bytes b(length);
    std::uint32_t x = seed * 2654435761u + 12345;
    for (auto& v : b) {
        // Each byte depends only on the seed and its position, so a shorter pattern is a prefix of
        // a longer one. With seed 0, x starts at 12345, becomes 3554416254, and bits 16 to 23 give
        // 0xDC as the first byte.
        x = x * 1103515245u + 12345;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

std::uint32_t le32(const std::uint8_t* p)
{
    // Bytes 78 56 34 12 give 0x12345678. Widening before the shift keeps a top byte of 0x80 or
    // more out of the sign bit of an int.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace usbtest
