// The USB device target's configuration, as the framework and the stack
// handle it: the descriptors read when the target is created, configuration
// selection (the pipes of each selected setting opened as the stack opens
// them), deconfiguration, and the port reset that puts the configuration back.
#include <cstring>
#include <utility>
#include <vector>

#include "framework/device.h"
#include "usb/targets.h"

namespace usb {

namespace {

WDF_USB_CONTROL_SETUP_PACKET standardIn(BYTE recipient, BYTE request, USHORT value, USHORT index, USHORT length)
{
    WDF_USB_CONTROL_SETUP_PACKET p;
    WDF_USB_CONTROL_SETUP_PACKET_INIT(&p, BmRequestDeviceToHost, static_cast<WDF_USB_BMREQUEST_RECIPIENT>(recipient),
                                      request, value, index);
    // The INIT call leaves wLength at 0. It must match the buffer length given to control(), as it
    // tells the device how much it may send.
    p.Packet.wLength = length;
    return p;
}

// wLength stays 0 from the INIT call, so these requests have no data stage.
WDF_USB_CONTROL_SETUP_PACKET standardOut(BYTE recipient, BYTE request, USHORT value, USHORT index)
{
    WDF_USB_CONTROL_SETUP_PACKET p;
    WDF_USB_CONTROL_SETUP_PACKET_INIT(&p, BmRequestHostToDevice, static_cast<WDF_USB_BMREQUEST_RECIPIENT>(recipient),
                                      request, value, index);
    return p;
}

// GET_DESCRIPTOR on the default pipe; STATUS_DEVICE_DATA_ERROR when the device delivers less
// than `least` bytes. `out` keeps what arrived.
NTSTATUS getDescriptor(Attachment& bus, UCHAR type, std::vector<std::uint8_t>& out, USHORT length, USHORT least)
{
    // The buffer needs its full size before the transfer, because control() copies up to `length`
    // bytes into it. It is cut down to the bytes received afterwards.
    out.assign(length, 0);
    auto setup = standardIn(BMREQUEST_TO_DEVICE, USB_REQUEST_GET_DESCRIPTOR,
                            USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(type, 0), 0, length);
    auto result = bus.control(setup, out.data(), length);
    if (!NT_SUCCESS(result.status)) return result.status;
    out.resize(result.transferred);
    if (result.transferred < least) return STATUS_DEVICE_DATA_ERROR;
    return STATUS_SUCCESS;
}

// Deletes the pipe objects before the interface drops its references to them, and leaves the
// interface at setting 0 with no pipes.
void deletePipes(const std::shared_ptr<UsbInterface>& iface)
{
    for (const auto& pipe : iface->pipes()) pipe->deleteObject();
    iface->setPipes(0, {});
}

}  // namespace

// Opens every endpoint of `setting` as a pipe of `iface`.
NTSTATUS UsbDevice::configurePipes(const std::shared_ptr<UsbInterface>& iface, UCHAR setting,
                                   PWDF_OBJECT_ATTRIBUTES pipeAttributes)
{
    fw::Kernel& kernel = this->kernel();
    // The old pipes go even if the setting then proves out of range. A caller that wants to keep
    // them must check the index first, as selectConfig does.
    deletePipes(iface);
    const InterfaceLayout& layout = iface->layout();
    if (setting >= layout.settings.size()) return STATUS_INVALID_PARAMETER;
    // `setting` is an index into the list sorted by alternate number, not the number itself. With
    // alternates 0 and 2, index 1 means alternate 2, and the request below sends the descriptor's
    // number.
    const Setting& s = layout.settings[setting];
    std::vector<std::shared_ptr<UsbPipe>> pipes;
    for (const USB_ENDPOINT_DESCRIPTOR& d : s.endpoints) {
        Endpoint e = endpointFrom(d);
        USBD_PIPE_HANDLE handle = bus().openPipe(e);
        auto pipe =
            kernel.objects().create<UsbPipe>(iface, kernel, device(), bus().shared_from_this(), e, handle, setting);
        if (pipeAttributes != nullptr) {
            void* context = nullptr;
            // The pipes built so far are not yet listed in the interface, so deletePipes would not
            // find them. On failure they are deleted here one by one.
            NTSTATUS status = pipe->addContext(pipeAttributes, &context);
            if (!NT_SUCCESS(status)) {
                pipe->deleteObject();
                for (const auto& p : pipes) p->deleteObject();
                return status;
            }
        }
        if (auto owner = device()) owner->addTarget(pipe);
        pipes.push_back(pipe);
    }
    iface->setPipes(setting, std::move(pipes));
    // SET_INTERFACE is left out only for the sole setting of an interface: SET_CONFIGURATION has
    // already put it there, and USB allows a device to stall the request in that case.
    if (setting != 0 || layout.settings.size() > 1) {
        auto set = standardOut(BMREQUEST_TO_INTERFACE, USB_REQUEST_SET_INTERFACE, s.descriptor.bAlternateSetting,
                               layout.number);
        auto r = bus().control(set, nullptr, 0);
        if (!NT_SUCCESS(r.status)) return r.status;
    }
    return STATUS_SUCCESS;
}

// A value of 0 takes the device out of its configuration, which is how selectConfig deconfigures
// it.
NTSTATUS UsbDevice::setConfiguration(UCHAR value)
{
    auto set = standardOut(BMREQUEST_TO_DEVICE, USB_REQUEST_SET_CONFIGURATION, value, 0);
    return bus().control(set, nullptr, 0).status;
}

// The configuration is read twice: first the header alone to learn the total length, then the
// whole block. Both outputs are written only once all reads and the parse have succeeded, so a
// failure leaves them as they were.
NTSTATUS UsbDevice::readDescriptors(Attachment& bus, USB_DEVICE_DESCRIPTOR& descriptor, Configuration& configuration)
{
    std::vector<std::uint8_t> deviceBytes, header, block;
    constexpr USHORT deviceSize = sizeof(USB_DEVICE_DESCRIPTOR);
    constexpr USHORT headerSize = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    NTSTATUS status = getDescriptor(bus, USB_DEVICE_DESCRIPTOR_TYPE, deviceBytes, deviceSize, deviceSize);
    if (!NT_SUCCESS(status)) return status;
    status = getDescriptor(bus, USB_CONFIGURATION_DESCRIPTOR_TYPE, header, headerSize, headerSize);
    if (!NT_SUCCESS(status)) return status;
    // wTotalLength is little-endian: bytes 0x20 0x00 give 32. A total smaller than the header
    // itself is refused.
    const USHORT total = static_cast<USHORT>(header[2] | (header[3] << 8));
    if (total < headerSize) return STATUS_DEVICE_DATA_ERROR;
    // Only the header is demanded here, since parseConfiguration accepts a block shorter than
    // announced if what arrived is consistent.
    status = getDescriptor(bus, USB_CONFIGURATION_DESCRIPTOR_TYPE, block, total, headerSize);
    if (!NT_SUCCESS(status)) return status;
    status = parseConfiguration(std::move(block), configuration);
    if (!NT_SUCCESS(status)) return status;
    std::memcpy(&descriptor, deviceBytes.data(), sizeof(descriptor));
    return STATUS_SUCCESS;
}

// Turns each supported selection type into a list of interface and setting index pairs, checks the
// whole list, and only then touches the device and the existing pipes.
NTSTATUS UsbDevice::selectConfig(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS& params, PWDF_OBJECT_ATTRIBUTES pipeAttributes,
                                 const char* call)
{
    if (!bus().instrument().connected()) return STATUS_DEVICE_NOT_CONNECTED;

    const auto all = interfaces();
    std::vector<std::pair<std::shared_ptr<UsbInterface>, UCHAR>> selection;
    switch (params.Type) {
    case WdfUsbTargetDeviceSelectConfigTypeDeconfig: {
        // The pipes and the configured flag go before the request is sent, so the target counts as
        // unconfigured even if the device refuses it.
        for (const auto& i : all) deletePipes(i);
        setConfigured(false);
        return setConfiguration(0);
    }
    case WdfUsbTargetDeviceSelectConfigTypeSingleInterface:
        if (all.size() != 1) return STATUS_INVALID_PARAMETER;
        selection.emplace_back(all[0], 0);
        break;
    case WdfUsbTargetDeviceSelectConfigTypeMultiInterface:
        for (const auto& i : all) selection.emplace_back(i, 0);
        break;
    case WdfUsbTargetDeviceSelectConfigTypeInterfacesPairs: {
        const auto& m = params.Types.MultiInterface;
        if (m.Pairs == nullptr || m.NumberInterfaces == 0) return STATUS_INVALID_PARAMETER;
        for (UCHAR k = 0; k < m.NumberInterfaces; ++k) {
            auto i = fw::object<UsbInterface>(m.Pairs[k].UsbInterface, call);
            // The handle must name an interface of this very device. One that belongs to another
            // device is refused.
            if (!i || i->device().get() != this) return STATUS_INVALID_PARAMETER;
            selection.emplace_back(i, m.Pairs[k].SettingIndex);
        }
        break;
    }
    default:
        // Selection by descriptors or by a driver-built URB is not offered by this stack.
        return STATUS_NOT_SUPPORTED;
    }
    for (const auto& s : selection) {
        const auto& settings = s.first->layout().settings;
        // The size test comes first, so settings[0] is read only if it exists. Settings are
        // sorted, so index 0 is the lowest alternate; if that is not alternate 0, index 0 cannot
        // stand for the default setting.
        if (s.second >= settings.size() || (s.second == 0 && settings[0].descriptor.bAlternateSetting != 0)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // This has to come before configurePipes, because a device accepts SET_INTERFACE only once it
    // is configured.
    NTSTATUS status = setConfiguration(configuration().header.bConfigurationValue);
    if (!NT_SUCCESS(status)) return status;
    for (const auto& s : selection) {
        status = configurePipes(s.first, s.second, pipeAttributes);
        if (!NT_SUCCESS(status)) return status;
    }
    // Set only after all selected interfaces have their pipes, since resetPort relies on it to
    // decide whether to restore the configuration.
    setConfigured(true);
    if (params.Type == WdfUsbTargetDeviceSelectConfigTypeSingleInterface) {
        params.Types.SingleInterface.ConfiguredUsbInterface = static_cast<WDFUSBINTERFACE>(all[0]->handle());
        params.Types.SingleInterface.NumberConfiguredPipes = static_cast<UCHAR>(all[0]->pipes().size());
    } else {
        params.Types.MultiInterface.NumberOfConfiguredInterfaces = static_cast<UCHAR>(selection.size());
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbDevice::resetPort()
{
    // Transfers in flight are cancelled, but the pipe objects and their handles stay open across
    // the reset. If the reset is refused, no configuration request follows.
    NTSTATUS status = bus().resetPort();
    if (!NT_SUCCESS(status)) return status;
    // The stack puts the device back into the configuration it had.
    if (configured()) status = setConfiguration(configuration().header.bConfigurationValue);
    return status;
}

}  // namespace usb
