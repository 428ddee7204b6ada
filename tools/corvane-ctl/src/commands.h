// The tool's commands, shared by the command line and the demo.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "config_descriptor.h"
#include "isoch_stream.h"
#include "session.h"

namespace corvane::ctl {

// A command's arguments: positional ones in order, and --name [value] flags.
class Arguments {
public:
    Arguments(std::string command, std::vector<std::string> args);

    // Takes the next positional argument; CtlUsage if there is none.
    std::string next(const char* what);
    std::optional<std::string> nextIfAny();
    uint64_t nextNumber(const char* what, uint64_t max);
    bool flag(const char* name);
    std::optional<std::string> value(const char* name);
    std::optional<uint64_t> number(const char* name, uint64_t max);
    // CtlUsage if anything was left over.
    void done();

private:
    // text as a number up to max; CtlUsage naming what if it is not one.
    uint64_t numberIn(const char* what, const std::string& text, uint64_t max) const;

    std::string command_;
    std::vector<std::string> args_;
};

// A mistake on the command line: exit status 2.
class CtlUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CommandContext {
    Session& session;
    const CliOptions& options;
    std::ostream& out;
    std::ostream& err;
};

// What the device says about itself, for the commands that need its pipes.
struct DeviceFacts {
    std::string version;
    bool highSpeed = false;
    ConfigInfo config;
    const EndpointInfo* endpoint(uint8_t address) const;
    const EndpointInfo* firstEndpoint(EndpointType type, bool in) const;
};

DeviceFacts readDeviceFacts(Session& session);

// Parses a script and runs it on the instrument the options choose. A line
// that cannot be parsed is reported as "SOURCE: line N: ..." and gives
// kExitUsage before anything runs.
int runScriptText(CommandContext& context, const std::string& text, const std::string& source, bool json);

int commandList(CommandContext& context, Arguments& args);
int commandInfo(CommandContext& context, Arguments& args);
int commandIoctl(CommandContext& context, Arguments& args);
int commandVendorIn(CommandContext& context, Arguments& args);
int commandVendorOut(CommandContext& context, Arguments& args);
int commandRead(CommandContext& context, Arguments& args);
int commandWrite(CommandContext& context, Arguments& args);
int commandResetPipe(CommandContext& context, Arguments& args);
int commandResetDevice(CommandContext& context, Arguments& args);
int commandLoopback(CommandContext& context, Arguments& args);
int commandStream(CommandContext& context, Arguments& args);
int commandScript(CommandContext& context, Arguments& args);
int commandDemo(CommandContext& context, Arguments& args);

}  // namespace corvane::ctl
