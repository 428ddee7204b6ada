// The KMDF USB calls of the USB device target: WdfUsbTargetDevice*.
#include <wdfusb.h>

#include <cstring>
#include <utility>
#include <vector>

#include "framework/device.h"
#include "framework/entry.h"
#include "framework/memory.h"
#include "framework/request.h"
#include "usb/calls.h"
#include "usb/targets.h"

using checks::FaultCategory;
using usb::calls::badParameter;
using usb::calls::kernelFor;
using usb::calls::timeoutOf;
using usb::calls::usbDevice;

extern "C" {

// Order matters here: arguments are checked before the failure points, everything that can fail
// runs before the target is added to its device, and the handle is written last. Once the out
// pointer has been checked it is set to null, so later failures leave the caller with a null
// handle rather than a stale one. Only a call at the wrong IRQL or with a null pointer returns
// without touching it.
NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE* UsbDevice)
{
    // Every check and failure point below gets this name, so a report points at the KMDF call the
    // driver made and not at a helper.
    static const char* const call = __func__;
    fw::Kernel& kernel = kernelFor(call);
    if (!fw::requireIrqlAtMost(PASSIVE_LEVEL, call)) return STATUS_INVALID_DEVICE_STATE;
    if (UsbDevice == nullptr) {
        badParameter(call, "no place for the handle");
        return STATUS_INVALID_PARAMETER;
    }
    *UsbDevice = nullptr;
    auto device = fw::object<fw::Device>(Device, call);
    if (!device) return STATUS_INVALID_HANDLE;
    // A null parent is accepted, and so is the device itself spelled out. Any other parent is
    // reported and refused.
    if (Attributes != nullptr && Attributes->ParentObject != nullptr && Attributes->ParentObject != Device) {
        badParameter(call, "the USB device target's parent is always its device");
        return STATUS_INVALID_PARAMETER;
    }
    // The failure points come after the argument checks, so a driver's wrong argument gets its own
    // status and is not hidden behind an injected one.
    if (kernel.shouldFail(FaultCategory::ObjectCreation, call, CALL_SITE)) return STATUS_INSUFFICIENT_RESOURCES;
    // The cast gives null both when there is no lower object and when it is not a USB attachment.
    // Either way the caller gets STATUS_NOT_SUPPORTED, before the USB failure point is consulted.
    auto bus = std::dynamic_pointer_cast<usb::Attachment>(device->lower());
    if (!bus) return STATUS_NOT_SUPPORTED;
    if (kernel.shouldFail(FaultCategory::UsbCall, call, CALL_SITE)) return STATUS_UNSUCCESSFUL;

    USB_DEVICE_DESCRIPTOR descriptor;
    usb::Configuration configuration;
    // The descriptors are read before any object is created, so a failing read has nothing to
    // clean up.
    NTSTATUS status = usb::UsbDevice::readDescriptors(*bus, descriptor, configuration);
    if (!NT_SUCCESS(status)) return status;

    // The count has to be taken now, because the configuration is moved into the target below and
    // its interface list can't be relied on afterwards.
    const std::size_t interfaceCount = configuration.interfaces.size();
    auto target =
        kernel.objects().create<usb::UsbDevice>(device, kernel, device, bus, std::move(configuration), descriptor);
    if (Attributes != nullptr) {
        void* context = nullptr;
        status = target->addContext(Attributes, &context);
        if (!NT_SUCCESS(status)) {
            // The target already exists at this point, so it must be deleted explicitly. It has no
            // interfaces yet and the device doesn't know it, so nothing else needs undoing.
            target->deleteObject();
            return status;
        }
    }
    // Each interface object is built with its position in the configuration's interface list, not
    // with its interface number. A configuration without interfaces skips the loop and still
    // succeeds.
    for (std::size_t i = 0; i < interfaceCount; ++i) {
        target->addInterface(kernel.objects().create<usb::UsbInterface>(target, kernel, target, i));
    }
    target->setCreatedByDriver(true);
    device->addTarget(target);
    *UsbDevice = static_cast<WDFUSBDEVICE>(target->handle());
    return STATUS_SUCCESS;
}

// Builds the traits from two sources: the configuration's bmAttributes and the speed of the bus.
// For example, bmAttributes 0xE0 on a high-speed bus has both the self-powered bit 0x40 and the
// remote-wakeup bit 0x20, so all three traits are set. With 0x80 on a slower bus, Traits stays 0.
NTSTATUS WdfUsbTargetDeviceRetrieveInformation(WDFUSBDEVICE UsbDevice, PWDF_USB_DEVICE_INFORMATION Information)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return STATUS_INVALID_DEVICE_STATE;
    auto target = usbDevice(UsbDevice, call);
    if (!target) return STATUS_INVALID_HANDLE;
    if (Information == nullptr) {
        badParameter(call, "no information structure");
        return STATUS_INVALID_PARAMETER;
    }
    // The caller must have set Size beforehand. A mismatch returns before any field is written.
    if (Information->Size != sizeof(WDF_USB_DEVICE_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    if (target->kernel().shouldFail(FaultCategory::UsbCall, call, CALL_SITE)) return STATUS_UNSUCCESSFUL;
    const UCHAR attributes = target->configuration().header.bmAttributes;
    const bool high = target->bus().highSpeed();
    USBD_GetUSBDIVersion(&Information->UsbdVersionInformation);
    Information->HcdPortCapabilities = high ? USB_HCD_CAPS_SUPPORTS_RT_THREADS : 0;
    Information->Traits = 0;
    if (attributes & USB_CONFIG_SELF_POWERED) Information->Traits |= WDF_USB_DEVICE_TRAIT_SELF_POWERED;
    if (attributes & USB_CONFIG_REMOTE_WAKEUP) Information->Traits |= WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE;
    if (high) Information->Traits |= WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED;
    return STATUS_SUCCESS;
}

// There is no status to return, so on a wrong IRQL, a bad handle or a null buffer the caller's
// descriptor simply stays as it was.
void WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE UsbDevice, PUSB_DEVICE_DESCRIPTOR UsbDeviceDescriptor)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return;
    auto target = usbDevice(UsbDevice, call);
    if (!target) return;
    if (UsbDeviceDescriptor == nullptr) {
        badParameter(call, "no descriptor buffer");
        return;
    }
    *UsbDeviceDescriptor = target->deviceDescriptor();
}

// Meant to be called twice: first with a null buffer to learn the size, then with a buffer of that
// size. For a block of 57 bytes, a null buffer or a length of 32 gives STATUS_BUFFER_TOO_SMALL and
// the length 57. A length of 64 copies 57 bytes and sets the length to 57.
NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE UsbDevice, PVOID ConfigDescriptor,
                                                    PUSHORT ConfigDescriptorLength)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return STATUS_INVALID_DEVICE_STATE;
    auto target = usbDevice(UsbDevice, call);
    if (!target) return STATUS_INVALID_HANDLE;
    if (ConfigDescriptorLength == nullptr) {
        badParameter(call, "no length");
        return STATUS_INVALID_PARAMETER;
    }
    if (target->kernel().shouldFail(FaultCategory::UsbCall, call, CALL_SITE)) return STATUS_UNSUCCESSFUL;
    const auto& block = target->configuration().block;
    const auto total = static_cast<USHORT>(block.size());
    if (ConfigDescriptor == nullptr) {
        // A configured answer replaces the size only for this null-buffer query. If it says 9 for
        // a 57-byte block, a second call with 9 bytes fails below and then reports the real 57.
        const auto& answer = target->bus().instrument().description().configSizeAnswer;
        *ConfigDescriptorLength = answer ? *answer : total;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (*ConfigDescriptorLength < total) {
        *ConfigDescriptorLength = total;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(ConfigDescriptor, block.data(), total);
    *ConfigDescriptorLength = total;
    return STATUS_SUCCESS;
}

// The count comes from the configuration header, and 0 also stands for a wrong IRQL or a bad
// handle.
UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE UsbDevice)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return 0;
    auto target = usbDevice(UsbDevice, call);
    return target ? target->configuration().header.bNumInterfaces : 0;
}

// The index is a position in the target's interface list, not an interface number. Past the end
// the answer is null with no parameter report.
WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE UsbDevice, UCHAR InterfaceIndex)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return nullptr;
    auto target = usbDevice(UsbDevice, call);
    if (!target) return nullptr;
    auto interfaces = target->interfaces();
    if (InterfaceIndex >= interfaces.size()) return nullptr;
    return static_cast<WDFUSBINTERFACE>(interfaces[InterfaceIndex]->handle());
}

// The checks and the failure point come before the target's selectConfig, so an injected failure
// leaves the selection untouched. The call name goes along so that the target can report under it.
NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE UsbDevice, PWDF_OBJECT_ATTRIBUTES PipeAttributes,
                                        PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(PASSIVE_LEVEL, call)) return STATUS_INVALID_DEVICE_STATE;
    auto target = usbDevice(UsbDevice, call);
    if (!target) return STATUS_INVALID_HANDLE;
    if (Params == nullptr) {
        badParameter(call, "no parameters");
        return STATUS_INVALID_PARAMETER;
    }
    // The size is compared before the structure is handed on, because a structure of another size
    // can't be relied on to have the expected layout.
    if (Params->Size != sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS)) return STATUS_INFO_LENGTH_MISMATCH;
    if (target->kernel().shouldFail(FaultCategory::UsbCall, call, CALL_SITE)) return STATUS_UNSUCCESSFUL;
    return target->selectConfig(*Params, PipeAttributes, call);
}

// The result is written only on success. On each failing return the caller's variable keeps its
// old value.
NTSTATUS WdfUsbTargetDeviceRetrieveCurrentFrameNumber(WDFUSBDEVICE UsbDevice, PULONG CurrentFrameNumber)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return STATUS_INVALID_DEVICE_STATE;
    auto target = usbDevice(UsbDevice, call);
    if (!target) return STATUS_INVALID_HANDLE;
    if (CurrentFrameNumber == nullptr) {
        badParameter(call, "no place for the frame number");
        return STATUS_INVALID_PARAMETER;
    }
    if (target->kernel().shouldFail(FaultCategory::UsbCall, call, CALL_SITE)) return STATUS_UNSUCCESSFUL;
    // A frame number fault set on the instrument wins over the connection state, and its status is
    // returned unchanged.
    if (auto fault = target->bus().instrument().takeFrameNumberFault()) return *fault;
    if (!target->bus().instrument().connected()) return STATUS_DEVICE_NOT_CONNECTED;
    *CurrentFrameNumber = target->bus().frameNumber();
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                            PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                                            PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                                            PULONG BytesTransferred)
{
    static const char* const call = __func__;
    // Cleared before the first check, so every early return and the timeout report 0 bytes.
    if (BytesTransferred != nullptr) *BytesTransferred = 0;
    if (!fw::requireIrqlAtMost(PASSIVE_LEVEL, call)) return STATUS_INVALID_DEVICE_STATE;
    auto target = usbDevice(UsbDevice, call);
    if (!target) return STATUS_INVALID_HANDLE;
    // The request is optional. If one is given its handle must be valid, but the transfer below
    // doesn't use it.
    if (Request != nullptr && !fw::requestOf(Request, call)) return STATUS_INVALID_HANDLE;
    if (SetupPacket == nullptr) {
        badParameter(call, "no setup packet");
        return STATUS_INVALID_PARAMETER;
    }
    unsigned char* data = nullptr;
    ULONG length = 0;
    if (!fw::describedBytes(MemoryDescriptor, data, length, call)) return STATUS_INVALID_PARAMETER;
    if (target->kernel().shouldFail(FaultCategory::UsbCall, call, CALL_SITE)) return STATUS_UNSUCCESSFUL;
    // The transfer runs on the bus first, and its result is held back until the completion delay
    // has passed. On a timeout the caller sees STATUS_IO_TIMEOUT and 0 bytes, although the bus has
    // already handled the transfer.
    auto result = target->bus().control(*SetupPacket, data, length);
    const std::uint64_t limit = timeoutOf(RequestOptions, target->kernel().scheduler().now());
    if (!target->bus().waitCompletionDelay(call, *target, limit)) return STATUS_IO_TIMEOUT;
    // The count is passed on whatever the status is, so a failed transfer can still report the
    // bytes it moved.
    if (BytesTransferred != nullptr) *BytesTransferred = result.transferred;
    return result.status;
}

NTSTATUS WdfUsbTargetDeviceIsConnectedSynchronous(WDFUSBDEVICE UsbDevice)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(PASSIVE_LEVEL, call)) return STATUS_INVALID_DEVICE_STATE;
    auto target = usbDevice(UsbDevice, call);
    if (!target) return STATUS_INVALID_HANDLE;
    if (target->kernel().shouldFail(FaultCategory::UsbCall, call, CALL_SITE)) return STATUS_UNSUCCESSFUL;
    target->bus().waitCompletionDelay(call, *target);
    // Fault and connection are looked at after the delay, so a device that goes away during the
    // wait is noticed. A missing device gives STATUS_DEVICE_DOES_NOT_EXIST here, while the frame
    // number call gives STATUS_DEVICE_NOT_CONNECTED.
    if (auto fault = target->bus().instrument().takeConnectionFault()) return *fault;
    if (!target->bus().instrument().connected()) return STATUS_DEVICE_DOES_NOT_EXIST;
    return STATUS_SUCCESS;
}

// The completion delay is waited out before the port is reset, and the reset's own status is what
// the caller gets.
NTSTATUS WdfUsbTargetDeviceResetPortSynchronously(WDFUSBDEVICE UsbDevice)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(PASSIVE_LEVEL, call)) return STATUS_INVALID_DEVICE_STATE;
    auto target = usbDevice(UsbDevice, call);
    if (!target) return STATUS_INVALID_HANDLE;
    if (target->kernel().shouldFail(FaultCategory::UsbCall, call, CALL_SITE)) return STATUS_UNSUCCESSFUL;
    target->bus().waitCompletionDelay(call, *target);
    return target->resetPort();
}

// Only the handle is checked. Unlike the calls above, this one makes no IRQL demand.
WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE UsbDevice)
{
    auto target = usbDevice(UsbDevice, __func__);
    return target ? target->ioTargetHandle() : nullptr;
}

}  // extern "C"
