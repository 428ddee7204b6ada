/*
 * Passes the framework's events on to an optional capture writer and an optional tracer. One mutex
 * guards both and stopped_, so callbacks from several threads take turns, and events after stop()
 * are dropped.
 */
#include "bus_watch.h"

namespace corvane::ctl {

BusWatch::BusWatch(const std::optional<std::string>& capture, std::optional<std::uint32_t> dataLimit,
                   std::ostream* trace)
    : Observer(trace != nullptr, capture || trace)
{
    if (capture) capture_ = std::make_unique<UsbPcapWriter>(*capture, dataLimit);
    if (trace) trace_ = std::make_unique<RequestTracer>(*trace);
}

void BusWatch::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    // Set before anything is written out: if flush() throws, a second stop() returns at once
    // instead of trying again, and the trace has already been finished.
    stopped_ = true;
    if (trace_) trace_->finish();
    if (capture_) capture_->flush();
}

void BusWatch::requestStep(fw::RequestStep step, const fw::RequestFacts& request, const fw::Object* where)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (trace_ && !stopped_) trace_->step(step, request, where);
}

void BusWatch::driverCallback(const char* name, const fw::RequestFacts* request, bool begins)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (trace_ && !stopped_) trace_->callback(name, request, begins);
}

void BusWatch::urb(const fw::UrbEvent& event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    if (capture_) capture_->write(event);
    if (trace_) trace_->urb(event);
}

}  // namespace corvane::ctl
