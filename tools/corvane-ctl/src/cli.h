// The command line: global options, the command and its arguments.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"

namespace corvane::ctl {

struct CliOptions {
    std::optional<std::string> sim;  // "default", "fullspeed" or a description file
    uint32_t maxTransfer = 0;        // registry "MaximumTransferSize", as the installation writes it
    bool maxTransferGiven = false;
    bool json = false;
    size_t device = 0;                         // index among the interface paths
    std::optional<std::string> path;           // a device path to open instead of looking one up
    unsigned timeoutMs = 10000;                // Windows: longest wait for one operation
    uint64_t seed = 1;                         // simulated bus: order of events due at once
    std::optional<std::string> capture;        // simulated bus: a USBPcap capture to this file
    std::optional<uint32_t> captureDataLimit;  // data bytes kept of each captured packet
    bool trace = false;                        // simulated bus: each request's steps, on standard error
    std::string command;
    std::vector<std::string> args;
};

struct CliParse {
    std::optional<CliOptions> options;  // nullopt: error or help
    std::string error;                  // empty with help
};

CliParse parseCommandLine(const std::vector<std::string>& argv);

std::string usageText();

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the command failed or a status was a failure
constexpr int kExitUsage = 2;   // the command line or a script line cannot be parsed

// Runs options.command on the back end. Errors go to err, results to out.
int runCommand(Backend& backend, const CliOptions& options, std::ostream& out, std::ostream& err);

}  // namespace corvane::ctl
