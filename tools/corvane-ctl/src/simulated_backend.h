// The back end on Linux: the real driver sources on the platform substitute,
// with the simulated instrument on the same simulated bus in this process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "backend.h"

namespace corvane::ctl {

struct SimulatedSettings {
    std::string device = "default";  // "default", "fullspeed" or a description file
    uint32_t maxTransferSize = 0;    // registry "MaximumTransferSize"
    uint64_t seed = 1;
    std::optional<std::string> capture;        // a USBPcap capture of the bus, written to this file
    std::optional<uint32_t> captureDataLimit;  // data bytes kept of each captured packet
    std::ostream* trace = nullptr;             // where each request's steps are printed
};

// CtlError when the device cannot be described or does not start.
std::unique_ptr<Backend> makeSimulatedBackend(const SimulatedSettings& settings);

}  // namespace corvane::ctl
