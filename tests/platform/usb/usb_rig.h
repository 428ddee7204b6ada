// A simulated machine with one instrument attached and its USB target created and
// configured by the test itself, which plays the driver: it builds URBs, formats requests
// for pipes, sends them and waits for their completion routines.
#pragma once

#include <gtest/gtest.h>

#include <wdfusb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "framework/device.h"
#include "framework/kernel.h"
#include "instrument/description.h"
#include "instrument/instrument.h"

namespace usbtest {

using Bytes = std::vector<std::uint8_t>;

constexpr ULONG kTag = 0x53425355;  // "USBS"

class UsbRig {
public:
    explicit UsbRig(instrument::Description description = instrument::defaultInstrument(),
                    fw::KernelOptions options = {});
    ~UsbRig();
    UsbRig(const UsbRig&) = delete;
    UsbRig& operator=(const UsbRig&) = delete;

    fw::Kernel& kernel() { return *kernel_; }
    instrument::Instrument& device() { return *instrument_; }
    const std::shared_ptr<fw::LowerDevice>& lower() const { return lower_; }
    WDFDEVICE wdfDevice() const { return static_cast<WDFDEVICE>(device_->handle()); }

    NTSTATUS createStatus() const { return createStatus_; }
    NTSTATUS selectStatus() const { return selectStatus_; }
    WDFUSBDEVICE usb() const { return usb_; }
    WDFUSBINTERFACE usbInterface() const { return interface_; }
    WDFUSBPIPE pipe(std::uint8_t address) const;

    std::uint64_t now() { return kernel_->scheduler().now(); }
    std::uint64_t frame();  // the bus frame, 64-bit
    void runFor(std::uint64_t us) { kernel_->scheduler().runFor(us); }
    bool runUntil(const std::function<bool()>& done, std::uint64_t limitUs = 2'000'000);
    // Virtual time of the start of a bus frame.
    std::uint64_t startOfFrame(std::uint64_t frame);

    // Unplugs the instrument (surprise removal at the bus).
    void unplug() { lower_->surpriseRemoved(); }
    // Closes every target of the device (cancelling and waiting for what was sent) and deletes it.
    void removeDevice();
    // Every violation nobody expected fails the test.
    void expectNoViolations();

private:
    std::unique_ptr<fw::Kernel> kernel_;
    std::unique_ptr<fw::Kernel::Scope> scope_;
    std::shared_ptr<fw::LowerDevice> lower_;
    std::shared_ptr<instrument::Instrument> instrument_;
    std::shared_ptr<fw::Device> device_;
    NTSTATUS createStatus_ = STATUS_UNSUCCESSFUL;
    NTSTATUS selectStatus_ = STATUS_UNSUCCESSFUL;
    WDFUSBDEVICE usb_ = nullptr;
    WDFUSBINTERFACE interface_ = nullptr;
    std::map<std::uint8_t, WDFUSBPIPE> pipes_;
    std::uint64_t attachUs_ = 0;
    std::uint32_t firstFrame_ = 0;
};

// Written by the completion routine (on any thread), read by the test once `calls` says so.
struct Completion {
    std::atomic<int> calls{0};
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbd = 0;
    bool usbParams = false;  // the completion params carried the USB part
    KIRQL irql = PASSIVE_LEVEL;
    std::uint64_t atUs = 0;
    fw::Kernel* kernel = nullptr;
};

// One URB in a request of its own, with its buffer described by an MDL.
class Transfer {
public:
    Transfer(UsbRig& rig, WDFUSBPIPE pipe, std::size_t bufferBytes, std::size_t urbBytes = 0);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    PURB urb() { return urb_; }
    Bytes& buffer() { return buffer_; }
    PMDL mdl() { return mdl_; }
    WDFREQUEST request() { return request_; }
    WDFMEMORY memory() { return memory_; }
    const Completion& completion() const { return completion_; }
    bool done() const { return completion_.calls.load(std::memory_order_acquire) > 0; }

    // Fills the URB for a bulk/interrupt transfer of `length` bytes over the whole buffer.
    void bulk(ULONG flags, ULONG length);
    // Fills the URB for `packets` isochronous packets of `packetSize` bytes each.
    void isoch(ULONG flags, ULONG startFrame, ULONG packets, ULONG packetSize);
    USBD_ISO_PACKET_DESCRIPTOR& packet(ULONG i) { return urb_->UrbIsochronousTransfer.IsoPacket[i]; }

    // Formats the request for the URB on the pipe and sends it; the result of WdfRequestSend.
    bool send();
    bool wait(std::uint64_t limitUs = 2'000'000);
    // Rebuilds the request for another URB on the same memory.
    void reuse();

private:
    UsbRig& rig_;
    WDFUSBPIPE pipe_;
    WDFREQUEST request_ = nullptr;
    WDFMEMORY memory_ = nullptr;
    PURB urb_ = nullptr;
    Bytes buffer_;
    PMDL mdl_ = nullptr;
    Completion completion_;
};

// Sends a vendor or standard control transfer synchronously.
struct ControlResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG transferred = 0;
};
ControlResult vendorIn(UsbRig& rig, UCHAR request, USHORT value, USHORT index, USHORT length, Bytes& data);
ControlResult vendorOut(UsbRig& rig, UCHAR request, USHORT value, USHORT index, USHORT length, const Bytes& data);

Bytes pattern(std::size_t length, std::uint32_t seed);
std::uint32_t le32(const std::uint8_t* p);

}  // namespace usbtest
