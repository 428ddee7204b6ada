// The simulated USB stack below the driver for one attached instrument: the bus clock, the
// open pipes, control transfers, resets and power; its Engine (usb/engine.h) carries the URBs.
#pragma once

#include <usb.h>
#include <wdfusb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/device.h"
#include "framework/kernel.h"
#include "instrument/instrument.h"
#include "usb/clock.h"
#include "usb/endpoint.h"
#include "usb/engine.h"

namespace usb {

class Attachment : public fw::LowerDevice, public std::enable_shared_from_this<Attachment> {
public:
    Attachment(fw::Kernel& kernel, const instrument::Description& description);
    ~Attachment() override;

    // fw::LowerDevice
    void surpriseRemoved() override;
    std::string name() const override;
    std::uint16_t vendorId() const override;
    std::uint16_t productId() const override;
    bool canWake() const override;  // the configuration's remote-wake bit
    // Selective suspend: while the device is out of D0 the bus moves nothing to
    // or from it. URBs sent then fail, those in flight wait (bulk, interrupt)
    // or lose the packets whose (micro)frames pass meanwhile (isochronous).
    void setPowered(bool d0) override;
    bool suspended() const;
    bool suspendedAt(std::uint64_t us) const;
    // Whether it was ever suspended (if not, suspendedAt is false for any time up to now).
    bool everSuspended() const;

    fw::Kernel& kernel() { return kernel_; }
    instrument::Instrument& instrument() { return *instrument_; }
    const std::shared_ptr<instrument::Instrument>& instrumentPtr() const { return instrument_; }
    Engine& engine() { return engine_; }
    bool highSpeed() const { return instrument_->speed() == instrument::Speed::High; }

    std::uint64_t nowMicroframe() const;
    std::uint32_t frameNumber() const;  // 1-ms frames, as the stack reports them
    const BusClock& clock() const { return clock_; }

    // Pipe handles are tokens the stack hands out at configuration selection; a URB naming a
    // handle that is not open fails with USBD_STATUS_INVALID_PIPE_HANDLE.
    USBD_PIPE_HANDLE openPipe(const Endpoint& endpoint);
    void closePipe(USBD_PIPE_HANDLE handle);
    std::optional<Endpoint> endpointOf(USBD_PIPE_HANDLE handle) const;

    // Control transfer on the default pipe, as the stack carries it out.
    struct ControlResult {
        USBD_STATUS usbd = USBD_STATUS_SUCCESS;
        NTSTATUS status = STATUS_SUCCESS;
        ULONG transferred = 0;
    };
    ControlResult control(const WDF_USB_CONTROL_SETUP_PACKET& setup, unsigned char* data, ULONG length);

    // Pipe reset (URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) and port reset.
    NTSTATUS resetPipe(const Endpoint& endpoint);
    NTSTATUS resetPort();

    // Lets a synchronous call take the bus's completion delay (late-completion switch), at most
    // `limitUs`; false when the limit ended the wait first.
    bool waitCompletionDelay(const char* call, const fw::Object& object, std::uint64_t limitUs = UINT64_MAX);

private:
    ControlResult carryControl(const WDF_USB_CONTROL_SETUP_PACKET& setup, unsigned char* data, ULONG length);

    fw::Kernel& kernel_;
    std::shared_ptr<instrument::Instrument> instrument_;
    BusClock clock_;
    Engine engine_;
    mutable fw::Mutex pipesMutex_;
    std::map<USBD_PIPE_HANDLE, Endpoint> pipes_ GUARDED_BY(pipesMutex_);
    std::uintptr_t nextPipeToken_ GUARDED_BY(pipesMutex_) = 0;
    mutable fw::Mutex powerMutex_;
    // Virtual-time spans [from, to) the device spent in Dx; the last is open while it is there.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> suspensions_ GUARDED_BY(powerMutex_);
};

}  // namespace usb
