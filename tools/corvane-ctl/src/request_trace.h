// --trace: the steps each request takes through the framework and the bus,
// one line a step, in the order they happen, tagged with the request:
//
//   trace   48040.0  #3      read of 4096 bytes on "\130" arrives at the default queue
//   trace   48040.0  #3.1    sent to pipe 0x82
//   trace   48040.0  #3.1    URB_FUNCTION_ISOCH_TRANSFER submitted on 0x82 IN: start frame 6007, ...
//
// The first column is the bus (micro)frame (frame.microframe at high speed).
// A user's request is #N in the order requests arrive; a request the driver
// creates is #N.K, the K-th of #N, where #N is the request whose buffer its
// URB moves or, for one that moves none, the request the driver was handling
// when it sent it. Steps that belong to no request (the framework's own
// control transfers at start-up, a work item's pipe reset) are tagged "-".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "framework/observer.h"
#include "usb/clock.h"

namespace corvane::ctl {

class RequestTracer {
public:
    explicit RequestTracer(std::ostream& out) : out_(out) {}

    // The bus clock, once the instrument is attached: frames for the framework's steps.
    void setBusClock(const usb::BusClock& clock, bool highSpeed);

    void step(fw::RequestStep step, const fw::RequestFacts& request, const fw::Object* where);
    void callback(const char* name, const fw::RequestFacts* request, bool begins);
    void urb(const fw::UrbEvent& event);
    // Prints a line still held back for what the next step tells about it.
    void finish();

private:
    struct Tag {
        std::string text;        // "#3", "#3.1"
        std::uint64_t root;      // the user's request it belongs to (itself for one)
        std::uint32_t subs = 0;  // sub-requests numbered so far (roots)
    };
    // A line waiting for the next step: a presentation or return is followed
    // by the callback that the framework calls for it, a driver's send by the
    // URB that says whose buffer it moves.
    struct Held {
        enum class Waits { Callback, Urb } waits;
        std::uint64_t request;
        std::string frame;
        std::string text;
        std::uint64_t contextRoot;  // Urb: the request the driver handled when it sent it
    };

    void emit(const std::string& frame, const std::string& tag, const std::string& text);
    void release();
    std::string frameAt(std::uint64_t timeUs) const;
    static std::string frameText(std::uint64_t microframe, bool highSpeed);
    // The thread's innermost driver callback that concerns a request: that request's root, or 0.
    std::uint64_t contextRoot() const;
    const Tag& tagFor(std::uint64_t request, bool userRequest, std::uint64_t owner);
    std::string tagText(std::uint64_t request) const;
    std::string queueName(const fw::Object& queue);
    void forget(std::uint64_t root);

    std::ostream& out_;
    std::optional<usb::BusClock> clock_;
    bool highSpeed_ = true;
    std::map<std::uint64_t, Tag> tags_;
    std::map<std::uint64_t, std::vector<std::uint64_t>> subsOf_;
    std::uint64_t nextRoot_ = 1;
    std::map<std::thread::id, std::vector<std::uint64_t>> callbacks_;  // per thread: the requests of its callbacks
    std::map<const void*, std::string> queues_;
    int nextQueue_ = 2;
    std::optional<Held> held_;
};

}  // namespace corvane::ctl
