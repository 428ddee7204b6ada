// The framework's USB objects: the USB device target (WDFUSBDEVICE), its interfaces
// (WDFUSBINTERFACE) and the configured pipes (WDFUSBPIPE). Targets pass their URBs to the
// attachment's engine.
#pragma once

#include <wdfusb.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/iotarget.h"
#include "usb/bus.h"
#include "usb/descriptors.h"

namespace usb {

WDF_USB_PIPE_TYPE pipeTypeOf(USBD_PIPE_TYPE type);
// What the framework reports of an endpoint, configured as a pipe or not.
void fillPipeInformation(const Endpoint& e, UCHAR settingIndex, WDF_USB_PIPE_INFORMATION& info);

class UsbPipe;
class UsbInterface;

class UsbDevice : public fw::IoTarget {
public:
    UsbDevice(fw::Kernel& kernel, std::weak_ptr<fw::Device> device, std::shared_ptr<Attachment> bus,
              Configuration configuration, USB_DEVICE_DESCRIPTOR descriptor);

    void lowerSubmit(fw::Request& r) override;
    void lowerCancel(fw::Request& r) override;

    Attachment& bus() const { return *bus_; }
    const Configuration& configuration() const { return configuration_; }
    const USB_DEVICE_DESCRIPTOR& deviceDescriptor() const { return descriptor_; }

    std::vector<std::shared_ptr<UsbInterface>> interfaces() const;
    void addInterface(const std::shared_ptr<UsbInterface>& i);
    bool configured() const { return configured_.load(); }
    void setConfigured(bool value) { configured_.store(value); }

    // ---- the configuration (configuration.cpp) ----
    // The device and configuration descriptors as the stack reads them from the device, validated.
    static NTSTATUS readDescriptors(Attachment& bus, USB_DEVICE_DESCRIPTOR& descriptor, Configuration& configuration);
    // WdfUsbTargetDeviceSelectConfig: deconfigures, or sets the configuration and
    // opens the pipes of each selected setting; fills in what the params report.
    NTSTATUS selectConfig(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS& params, PWDF_OBJECT_ATTRIBUTES pipeAttributes,
                          const char* call);
    // A port reset; the device is then put back into the configuration it had.
    NTSTATUS resetPort();

protected:
    void onDelete() override;

private:
    NTSTATUS setConfiguration(UCHAR value);
    NTSTATUS configurePipes(const std::shared_ptr<UsbInterface>& iface, UCHAR setting,
                            PWDF_OBJECT_ATTRIBUTES pipeAttributes);
    // The port's internal control codes (usb/port.cpp), answered from an event.
    void submitPortRequest(fw::Request& r);
    bool cancelPortRequest(fw::Request& r);
    bool takePortRequest(fw::Request& r);
    void answerPortRequest(const std::shared_ptr<fw::Request>& r);
    NTSTATUS portStatus(fw::Request& r);

    std::shared_ptr<Attachment> bus_;
    Configuration configuration_;
    USB_DEVICE_DESCRIPTOR descriptor_;
    mutable fw::Mutex mutex_;
    std::vector<std::shared_ptr<UsbInterface>> interfaces_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<fw::Request>> portRequests_ GUARDED_BY(mutex_);  // not answered yet
    std::atomic<bool> configured_{false};
};

class UsbInterface : public fw::Object {
public:
    UsbInterface(fw::Kernel& kernel, std::weak_ptr<UsbDevice> device, std::size_t layout);
    const char* deletedByFramework() const override { return "an interface belongs to its USB device's configuration"; }

    std::shared_ptr<UsbDevice> device() const { return device_.lock(); }
    const InterfaceLayout& layout() const;

    UCHAR configuredSetting() const;
    std::vector<std::shared_ptr<UsbPipe>> pipes() const;
    std::size_t pipeCount() const;
    std::shared_ptr<UsbPipe> pipeAt(std::size_t index) const;  // null past the last
    // Replaces the configured pipes (the old ones are deleted by the caller).
    void setPipes(UCHAR setting, std::vector<std::shared_ptr<UsbPipe>> pipes);

protected:
    void onDelete() override;

private:
    std::weak_ptr<UsbDevice> device_;
    std::size_t layout_;
    mutable fw::Mutex mutex_;
    UCHAR setting_ GUARDED_BY(mutex_) = 0;
    std::vector<std::shared_ptr<UsbPipe>> pipes_ GUARDED_BY(mutex_);
};

class UsbPipe : public fw::IoTarget {
public:
    UsbPipe(fw::Kernel& kernel, std::weak_ptr<fw::Device> device, std::shared_ptr<Attachment> bus, Endpoint endpoint,
            USBD_PIPE_HANDLE handle, UCHAR settingIndex);
    std::string note() const override;
    NoteFacts noteFacts() const override;
    const char* deletedByFramework() const override
    {
        return "a pipe belongs to its interface's selected setting; the framework deletes it when the setting changes";
    }

    void lowerSubmit(fw::Request& r) override;
    void lowerCancel(fw::Request& r) override;

    const Endpoint& endpoint() const { return endpoint_; }
    USBD_PIPE_HANDLE pipeHandle() const { return handle_; }
    Attachment& bus() const { return *bus_; }
    void information(WDF_USB_PIPE_INFORMATION& info) const;
    void setNoMaximumPacketSizeCheck() { noMaxPacketCheck_.store(true); }
    bool noMaximumPacketSizeCheck() const { return noMaxPacketCheck_.load(); }

protected:
    void onDelete() override;

private:
    std::shared_ptr<Attachment> bus_;
    Endpoint endpoint_;
    USBD_PIPE_HANDLE handle_;
    UCHAR settingIndex_;
    std::atomic<bool> noMaxPacketCheck_{false};
};

}  // namespace usb
