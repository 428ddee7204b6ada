/*
 * Connects the framework's USB objects to the attachment below them: URB requests sent to the
 * device target or a pipe go down to the attachment's engine, while the port's internal control
 * codes wait on the device's own list. The device holds its interfaces and each interface the
 * pipes of its current setting, in lists guarded by that object's mutex. Getters hand out copies
 * of these lists, so callers walk them without holding the lock. Deleting a device or interface
 * empties its list; deleting a pipe closes its handle on the attachment.
 */
#include "usb/targets.h"

#include <cstdio>

namespace usb {

WDF_USB_PIPE_TYPE pipeTypeOf(USBD_PIPE_TYPE type)
{
    switch (type) {
    case UsbdPipeTypeControl: return WdfUsbPipeTypeControl;
    case UsbdPipeTypeIsochronous: return WdfUsbPipeTypeIsochronous;
    case UsbdPipeTypeBulk: return WdfUsbPipeTypeBulk;
    case UsbdPipeTypeInterrupt: return WdfUsbPipeTypeInterrupt;
    }
    return WdfUsbPipeTypeInvalid;
}

void fillPipeInformation(const Endpoint& e, UCHAR settingIndex, WDF_USB_PIPE_INFORMATION& info)
{
    info.MaximumPacketSize = e.maxPacketSize;
    info.EndpointAddress = e.address;
    info.Interval = e.interval;
    info.SettingIndex = settingIndex;
    info.PipeType = pipeTypeOf(e.type);
    // Not taken from the endpoint: every pipe reports the same library default.
    info.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
}

// ---------------------------------------------------------------- device target

UsbDevice::UsbDevice(fw::Kernel& kernel, std::weak_ptr<fw::Device> device, std::shared_ptr<Attachment> bus,
                     Configuration configuration, USB_DEVICE_DESCRIPTOR descriptor)
    : IoTarget(kernel, "WDFUSBDEVICE", std::move(device)),
      bus_(std::move(bus)),
      configuration_(std::move(configuration)),
      descriptor_(descriptor),
      mutex_(kernel.locking())
{}

void UsbDevice::lowerSubmit(fw::Request& r)
{
    if (r.format().kind == fw::Request::Format::Kind::InternalIoctlOthers) {
        submitPortRequest(r);
        return;
    }
    // The engine completes requests later, from scheduler events, so it is given a shared pointer
    // rather than the bare reference.
    bus_->engine().submit(std::static_pointer_cast<fw::Request>(r.shared_from_this()));
}

void UsbDevice::lowerCancel(fw::Request& r)
{
    // Returns false for a request that is not on the port list, which then goes to the engine.
    // Cancel and the delayed answer both start by taking the request off that list under the lock,
    // so only the first of them completes it.
    if (cancelPortRequest(r)) return;
    bus_->engine().cancel(r);
}

std::vector<std::shared_ptr<UsbInterface>> UsbDevice::interfaces() const
{
    fw::Guard lock(mutex_);
    return interfaces_;
}

void UsbDevice::addInterface(const std::shared_ptr<UsbInterface>& i)
{
    fw::Guard lock(mutex_);
    interfaces_.push_back(i);
}

void UsbDevice::onDelete()
{
    IoTarget::onDelete();
    fw::Guard lock(mutex_);
    interfaces_.clear();
}

// ---------------------------------------------------------------- interface

UsbInterface::UsbInterface(fw::Kernel& kernel, std::weak_ptr<UsbDevice> device, std::size_t layout)
    : Object(kernel, "WDFUSBINTERFACE"), device_(std::move(device)), layout_(layout), mutex_(kernel.locking())
{}

const InterfaceLayout& UsbInterface::layout() const
{
    // The device target outlives its interfaces (they are its children).
    static const InterfaceLayout empty;
    // The interface refers to its device weakly because the device holds its interfaces strongly;
    // a strong pointer here would form a cycle. The reference returned points into the device's
    // configuration, so it must not be kept beyond the device's life.
    auto d = device_.lock();
    if (!d || layout_ >= d->configuration().interfaces.size()) return empty;
    return d->configuration().interfaces[layout_];
}

UCHAR UsbInterface::configuredSetting() const
{
    fw::Guard lock(mutex_);
    return setting_;
}

std::size_t UsbInterface::pipeCount() const
{
    fw::Guard lock(mutex_);
    return pipes_.size();
}

std::shared_ptr<UsbPipe> UsbInterface::pipeAt(std::size_t index) const
{
    fw::Guard lock(mutex_);
    // The bound check and the read share one lock, so setPipes() cannot shrink the list between
    // them. With two pipes, index 2 gives null.
    return index < pipes_.size() ? pipes_[index] : nullptr;
}

std::vector<std::shared_ptr<UsbPipe>> UsbInterface::pipes() const
{
    fw::Guard lock(mutex_);
    return pipes_;
}

void UsbInterface::setPipes(UCHAR setting, std::vector<std::shared_ptr<UsbPipe>> pipes)
{
    fw::Guard lock(mutex_);
    setting_ = setting;
    pipes_ = std::move(pipes);
}

void UsbInterface::onDelete()
{
    fw::Guard lock(mutex_);
    pipes_.clear();
}

// ---------------------------------------------------------------- pipe

UsbPipe::UsbPipe(fw::Kernel& kernel, std::weak_ptr<fw::Device> device, std::shared_ptr<Attachment> bus,
                 Endpoint endpoint, USBD_PIPE_HANDLE handle, UCHAR settingIndex)
    : IoTarget(kernel, "WDFUSBPIPE", std::move(device)),
      bus_(std::move(bus)),
      endpoint_(endpoint),
      handle_(handle),
      settingIndex_(settingIndex)
{}

namespace {
std::string pipeNote(const fw::Object::NoteFacts& f)
{
    char text[16];
    std::snprintf(text, sizeof(text), "ep 0x%02X", static_cast<unsigned>(f.a));
    return text;
}
}  // namespace

fw::Object::NoteFacts UsbPipe::noteFacts() const
{
    NoteFacts f;
    // Stores only the formatter and the address; the text is built when someone calls write.
    // note() uses the same pair, so both give the same text, such as "ep 0x81".
    f.write = pipeNote;
    f.a = endpoint_.address;
    return f;
}

std::string UsbPipe::note() const
{
    return pipeNote(noteFacts());
}

void UsbPipe::lowerSubmit(fw::Request& r)
{
    bus_->engine().submit(std::static_pointer_cast<fw::Request>(r.shared_from_this()));
}

void UsbPipe::lowerCancel(fw::Request& r)
{
    bus_->engine().cancel(r);
}

void UsbPipe::information(WDF_USB_PIPE_INFORMATION& info) const
{
    fillPipeInformation(endpoint_, settingIndex_, info);
}

void UsbPipe::onDelete()
{
    IoTarget::onDelete();
    bus_->closePipe(handle_);
}

}  // namespace usb
