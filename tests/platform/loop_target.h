// A test-only device below the driver and an I/O target that completes what
// it is sent after a delay: enough lower edge to exercise the framework
// without the USB side.
#pragma once

#include <wdf.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "framework/device.h"
#include "framework/iotarget.h"
#include "framework/request.h"

namespace testing_support {

class TestLowerDevice : public fw::LowerDevice {
public:
    void surpriseRemoved() override { removed = true; }
    // When the hardware went to Dx (false) or came back to D0 (true), in virtual time.
    void setPowered(bool d0) override
    {
        powerLog.emplace_back(d0, fw::Kernel::require("setPowered").scheduler().now());
    }
    std::vector<std::pair<bool, std::uint64_t>> powerLog;
    std::string name() const override { return "test device"; }
    std::uint16_t vendorId() const override { return 0x1209; }
    std::uint16_t productId() const override { return 0x0001; }
    bool removed = false;
};

// Completes each request `delayUs` after it arrives with `status` and the
// request's `information` value; a cancel completes it at once with
// STATUS_CANCELLED. `holdForever` keeps requests until cancelled.
class LoopTarget : public fw::IoTarget {
public:
    LoopTarget(fw::Kernel& kernel, std::weak_ptr<fw::Device> device);
    void lowerSubmit(fw::Request& r) override;
    void lowerCancel(fw::Request& r) override;

    std::uint64_t delayUs = 1000;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 16;
    bool holdForever = false;
    // Runs at the start of lowerSubmit, before the request is pending here
    // (to play a cancel that arrives before the lower edge has the request).
    std::function<void(fw::Request&)> beforeSubmit;
    // Runs on the thread that completes a request, just before it completes.
    std::function<void()> beforeFinish;
    int submitted = 0;
    int cancelled = 0;

private:
    void finish(const std::shared_ptr<fw::Request>& r, NTSTATUS s, ULONG_PTR info);
    std::mutex mutex_;
    std::set<fw::Request*> pending_;
};

// Creates a LoopTarget under `device` (the toy drivers call this from prepare hardware).
WDFIOTARGET createLoopTarget(WDFDEVICE device);
std::shared_ptr<LoopTarget> loopTargetOf(WDFIOTARGET target);

}  // namespace testing_support
