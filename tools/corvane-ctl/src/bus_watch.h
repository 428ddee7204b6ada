// What watches the simulated machine for --capture and --trace: the observer
// the substitute calls (framework/observer.h), handing URBs to the capture
// and every step to the trace.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "framework/observer.h"
#include "request_trace.h"
#include "usbpcap_writer.h"

namespace corvane::ctl {

class BusWatch final : public fw::Observer {
public:
    // CtlError when the capture file cannot be created.
    BusWatch(const std::optional<std::string>& capture, std::optional<std::uint32_t> dataLimit, std::ostream* trace);

    bool watching() const { return capture_ || trace_; }
    RequestTracer* trace() { return trace_.get(); }

    // Stops watching and writes out what was gathered; CtlError when the capture could not be written.
    void stop();

    void requestStep(fw::RequestStep step, const fw::RequestFacts& request, const fw::Object* where) override;
    void driverCallback(const char* name, const fw::RequestFacts* request, bool begins) override;
    void urb(const fw::UrbEvent& event) override;

private:
    std::mutex mutex_;
    bool stopped_ = false;
    std::unique_ptr<UsbPcapWriter> capture_;
    std::unique_ptr<RequestTracer> trace_;
};

}  // namespace corvane::ctl
