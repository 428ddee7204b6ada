// The back end on Linux: the real driver sources on the platform substitute,
// with the simulated instrument on the same simulated bus in this process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backend.h"

namespace corvane::ctl {

struct SimulatedSettings {
    std::string device = "default";  // "default", "fullspeed" or a description file
    uint32_t maxTransferSize = 0;    // registry "MaximumTransferSize"
    uint64_t seed = 1;
};

// CtlError when the device cannot be described or does not start.
std::unique_ptr<Backend> makeSimulatedBackend(const SimulatedSettings& settings);

}  // namespace corvane::ctl
