/*
 * Turns one command line into requests on an instrument, and the answers into text and an exit
 * status. runCommand finds the command in a table, builds a Session and an Arguments object for
 * it, and maps CtlUsage and CtlError to statuses 2 and 1. The commands here use up their Arguments
 * first, calling done() to reject leftovers, and open a handle only after that, so a badly written
 * line ends before any request is sent. Commands that send a single request pass its result to
 * report(). The demo calls back into runCommand and runScriptText.
 */
#include "commands.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "protocol.h"
#include "script.h"
#include "script_runner.h"
#include "status.h"

namespace corvane::ctl {

// The command name serves only as the prefix of error messages. args_ shrinks as words are taken,
// which is how done() can tell what no call has claimed.
Arguments::Arguments(std::string command, std::vector<std::string> args)
    : command_(std::move(command)), args_(std::move(args))
{}

std::string Arguments::next(const char* what)
{
    auto arg = nextIfAny();
    if (!arg) throw CtlUsage(command_ + ": missing " + what);
    return *arg;
}

// Skips flags but cannot know which of them carry a value. With "--out 8 1 0 16 7", value("--out")
// has to run first and remove two words; otherwise the 8 would be taken as REQUEST. Take options
// with values before any positional argument.
std::optional<std::string> Arguments::nextIfAny()
{
    for (auto it = args_.begin(); it != args_.end(); ++it) {
        // The size test leaves a bare "--" positional. A single "-" is positional too, which
        // commandScript needs for standard input.
        if (it->size() > 2 && it->compare(0, 2, "--") == 0) {
            // a flag; its value, if any, is taken with it by flag() or value()
            continue;
        }
        std::string arg = *it;
        args_.erase(it);
        return arg;
    }
    return std::nullopt;
}

uint64_t Arguments::nextNumber(const char* what, uint64_t max)
{
    return numberIn(what, next(what), max);
}

// Shared by positional and option numbers, so both fail with the same wording. For vendor-in, a
// VALUE of 70000 gives "vendor-in: VALUE '70000' is not a number from 0 to 65535".
uint64_t Arguments::numberIn(const char* what, const std::string& text, uint64_t max) const
{
    const auto value = parseNumber(text, max);
    if (!value)
        throw CtlUsage(command_ + ": " + what + " '" + text + "' is not a number from 0 to " + std::to_string(max));
    return *value;
}

// Removes one occurrence only. A flag given twice leaves its second copy behind for done() to
// report.
bool Arguments::flag(const char* name)
{
    for (auto it = args_.begin(); it != args_.end(); ++it) {
        if (*it == name) {
            args_.erase(it);
            return true;
        }
    }
    return false;
}

// Accepts both "--name=value" and "--name value" and takes the first match. Erasing invalidates
// the iterator, so the value is copied out beforehand and the loop is left at once.
std::optional<std::string> Arguments::value(const char* name)
{
    // The "=" belongs to the prefix so that a longer name does not match: "--output=3" is not
    // taken for "--out".
    const std::string prefix = std::string(name) + "=";
    for (auto it = args_.begin(); it != args_.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
            std::string value = it->substr(prefix.size());
            args_.erase(it);
            return value;
        }
        if (*it == name) {
            // The following word is the value whatever it looks like, even if it starts with "--";
            // only the end of the list counts as a missing value.
            if (it + 1 == args_.end()) throw CtlUsage(command_ + ": " + name + " needs a value");
            std::string value = *(it + 1);
            args_.erase(it, it + 2);
            return value;
        }
    }
    return std::nullopt;
}

// nullopt means the option was absent, so the caller can apply a default. Text that is present but
// not a number throws instead.
std::optional<uint64_t> Arguments::number(const char* name, uint64_t max)
{
    const auto text = value(name);
    if (!text) return std::nullopt;
    return numberIn(name, *text, max);
}

// Unclaimed flags count as leftovers as well, which is how a misspelt option gets noticed.
void Arguments::done()
{
    if (!args_.empty()) throw CtlUsage(command_ + ": unexpected '" + args_.front() + "'");
}

// The pointer refers into config, so it is valid only while this DeviceFacts exists and its
// interface lists stay unchanged. nullptr means that no endpoint has the address.
const EndpointInfo* DeviceFacts::endpoint(uint8_t address) const
{
    for (const auto& iface : config.interfaces)
        for (const auto& endpoint : iface.endpoints)
            if (endpoint.address == address) return &endpoint;
    return nullptr;
}

// Searches in descriptor order. Alternate settings are separate entries in interfaces, so the
// match listed first wins, whichever setting it belongs to. The pointer has the same lifetime as
// the one from endpoint().
const EndpointInfo* DeviceFacts::firstEndpoint(EndpointType type, bool in) const
{
    for (const auto& iface : config.interfaces)
        for (const auto& endpoint : iface.endpoints)
            if (endpoint.type == type && endpoint.in() == in) return &endpoint;
    return nullptr;
}

namespace {

// Bytes a command line gives as DATA.
Bytes dataArgument(const std::string& command, const std::string& text)
{
    std::string error;
    auto bytes = parseData(text, error);
    if (!bytes) throw CtlUsage(command + ": " + error);
    return *bytes;
}

// Prints a result and its data; the exit status follows the status.
int report(CommandContext& context, const std::string& what, const IoResult& result, size_t dataBytes)
{
    context.out << what << ": " << describeResult(result) << '\n';
    // Callers pass 0 when a request returns no data to show, and then no dump is printed.
    if (dataBytes) context.out << hexDump(result.buffer.data(), dataBytes);
    return ntSuccess(result.status) ? kExitOk : kExitFailed;
}

// Drops the NUL padding at the end of the returned bytes; a NUL in the middle would stay in the
// string.
std::string checkedString(const IoResult& result)
{
    const Bytes bytes = result.returned();
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

}  // namespace

// Sends three queries over one handle and throws CtlError at the first failure, so a caller never
// gets half-filled facts. A malformed descriptor block does not throw: it shows up in
// config.problem, with whatever was decoded before it.
DeviceFacts readDeviceFacts(Session& session)
{
    DeviceFacts facts;
    Handle device = session.open("");
    const IoResult version = session.ioctl(device, IOCTL_CORVANE_GET_DRIVER_VERSION, {}, kDriverVersionBufferSize);
    if (!ntSuccess(version.status)) throw CtlError("GET_DRIVER_VERSION failed: " + describeResult(version));
    facts.version = checkedString(version);
    const IoResult speed = session.ioctl(device, IOCTL_CORVANE_GET_HIGH_SPEED, {}, 4);
    // Success alone is not enough here: readLe32 needs four valid bytes, so a shorter answer is
    // treated as a failure.
    if (!ntSuccess(speed.status) || speed.information < 4)
        throw CtlError("GET_HIGH_SPEED failed: " + describeResult(speed));
    facts.highSpeed = readLe32(speed.buffer.data()) != 0;
    // wTotalLength is a 16-bit field, so 0xFFFF bytes is room for the largest block it can
    // describe.
    const IoResult config = session.ioctl(device, IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, {}, 0xFFFF);
    if (!ntSuccess(config.status)) throw CtlError("GET_CONFIG_DESCRIPTOR failed: " + describeResult(config));
    facts.config = decodeConfigDescriptor(config.returned());
    return facts;
}

int commandList(CommandContext& context, Arguments& args)
{
    args.done();
    const auto paths = context.session.backend().devicePaths();
    // An empty list is a valid answer and not a failure. The demo depends on status 0 here when it
    // lists instruments after the unplug.
    if (paths.empty()) {
        context.out << "no instrument found (" << context.session.backend().describe() << ")\n";
        return kExitOk;
    }
    context.out << paths.size() << " instrument" << (paths.size() == 1 ? "" : "s") << " ("
                << context.session.backend().describe() << "):\n";
    for (size_t i = 0; i < paths.size(); ++i) context.out << "  " << i << ": " << paths[i] << '\n';
    return kExitOk;
}

int commandInfo(CommandContext& context, Arguments& args)
{
    args.done();
    const std::string path = context.session.devicePath();
    const DeviceFacts facts = readDeviceFacts(context.session);
    context.out << "device:  " << path << '\n'
                << "driver:  " << facts.version << '\n'
                << "speed:   " << (facts.highSpeed ? "high" : "full") << '\n'
                << describeConfig(facts.config);
    return kExitOk;
}

int commandIoctl(CommandContext& context, Arguments& args)
{
    // Has to come before next("CODE"), or the pipe name in "--pipe NAME" would be taken as the
    // code.
    const std::string pipe = args.value("--pipe").value_or("");
    const std::string codeText = args.next("CODE");
    const auto code = parseControlCode(codeText);
    if (!code) throw CtlUsage("ioctl: '" + codeText + "' is no control code");
    Bytes input;
    size_t outputLength = 0;
    // in= and out= may come in either order or be left out, which means no input and an output
    // length of 0. If one is repeated, the last one wins.
    while (auto arg = args.nextIfAny()) {
        if (arg->rfind("in=", 0) == 0) {
            input = dataArgument("ioctl", arg->substr(3));
        } else if (arg->rfind("out=", 0) == 0) {
            const auto length = parseNumber(arg->substr(4), kMaxDataLength);
            if (!length) throw CtlUsage("ioctl: " + *arg + " is not a length");
            outputLength = static_cast<size_t>(*length);
        } else {
            throw CtlUsage("ioctl: unexpected '" + *arg + "' (in=DATA, out=N)");
        }
    }
    args.done();
    Handle handle = context.session.open(pipe);
    const IoResult result = context.session.ioctl(handle, *code, input, outputLength);
    return report(context, controlCodeName(*code), result, result.returnedLength());
}

int commandVendorIn(CommandContext& context, Arguments& args)
{
    // Taken before the positional numbers so that its value is not mistaken for REQUEST. It sets
    // the output buffer size independently of LENGTH, so the two can be made to disagree on
    // purpose.
    const auto outLength = args.number("--out", 0xFFFF);
    const auto request = static_cast<uint8_t>(args.nextNumber("REQUEST", 0xFF));
    const auto value = static_cast<uint16_t>(args.nextNumber("VALUE", 0xFFFF));
    const auto index = static_cast<uint16_t>(args.nextNumber("INDEX", 0xFFFF));
    const auto length = static_cast<uint16_t>(args.nextNumber("LENGTH", 0xFFFF));
    args.done();
    // The driver needs an output buffer even for a transfer with no data stage.
    const size_t output = outLength ? static_cast<size_t>(*outLength) : std::max<size_t>(length, 1);
    Handle handle = context.session.open("");
    const IoResult result = context.session.ioctl(handle, IOCTL_CORVANE_VENDOR_REQUEST_IN,
                                                  vendorRequest(request, value, index, length), output);
    return report(context, "VENDOR_REQUEST_IN", result, result.returnedLength());
}

int commandVendorOut(CommandContext& context, Arguments& args)
{
    const auto request = static_cast<uint8_t>(args.nextNumber("REQUEST", 0xFF));
    const auto value = static_cast<uint16_t>(args.nextNumber("VALUE", 0xFFFF));
    const auto index = static_cast<uint16_t>(args.nextNumber("INDEX", 0xFFFF));
    const auto dataText = args.nextIfAny();
    args.done();
    const Bytes data = dataText ? dataArgument("vendor-out", *dataText) : Bytes{};
    // Checked before the size is narrowed to 16 bits below; 65536 bytes would otherwise be
    // announced as a length of 0.
    if (data.size() > 0xFFFF) throw CtlUsage("vendor-out: a data stage holds at most 65535 bytes");
    Handle handle = context.session.open("");
    const IoResult result =
        context.session.ioctl(handle, IOCTL_CORVANE_VENDOR_REQUEST_OUT,
                              vendorRequest(request, value, index, static_cast<uint16_t>(data.size()), data), 0);
    return report(context, "VENDOR_REQUEST_OUT", result, 0);
}

int commandRead(CommandContext& context, Arguments& args)
{
    const std::string pipe = args.next("PIPE");
    const auto length = static_cast<size_t>(args.nextNumber("LENGTH", kMaxDataLength));
    args.done();
    Handle handle = context.session.open(pipe);
    const IoResult result = context.session.read(handle, length);
    return report(context, "read " + pipeName(pipe), result, result.buffer.size());
}

int commandWrite(CommandContext& context, Arguments& args)
{
    const std::string pipe = args.next("PIPE");
    const Bytes data = dataArgument("write", args.next("DATA"));
    args.done();
    Handle handle = context.session.open(pipe);
    const IoResult result = context.session.write(handle, data);
    return report(context, "write " + pipeName(pipe), result, 0);
}

int commandResetPipe(CommandContext& context, Arguments& args)
{
    const std::string pipe = args.next("PIPE");
    args.done();
    Handle handle = context.session.open(pipe);
    return report(context, "RESET_PIPE " + pipeName(pipe),
                  context.session.ioctl(handle, IOCTL_CORVANE_RESET_PIPE, {}, 0), 0);
}

int commandResetDevice(CommandContext& context, Arguments& args)
{
    args.done();
    Handle handle = context.session.open("");
    return report(context, "RESET_DEVICE", context.session.ioctl(handle, IOCTL_CORVANE_RESET_DEVICE, {}, 0), 0);
}

int commandScript(CommandContext& context, Arguments& args)
{
    const std::string file = args.next("FILE");
    args.done();
    std::string text;
    if (file == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        // Binary mode keeps Windows from translating line ends, so parseScript gets the file's
        // bytes as they are, including any CR.
        std::ifstream in(file, std::ios::binary);
        if (!in) throw CtlError("cannot read script " + file);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return runScriptText(context, text, file == "-" ? "<stdin>" : file, context.options.json);
}

int runScriptText(CommandContext& context, const std::string& text, const std::string& source, bool json)
{
    // The whole text is parsed before a runner exists, so an error in the last line still prevents
    // the first one from running.
    const ParsedScript parsed = parseScript(text);
    if (const auto* error = std::get_if<ScriptError>(&parsed)) {
        context.err << "corvane-ctl: " << source << ": line " << error->line << ": " << error->message << '\n';
        return kExitUsage;
    }
    ScriptOptions options;
    options.json = json;
    // The runner is given the back end and not this command's session, so the choice of instrument
    // has to be copied over for it to work on the same one.
    options.deviceIndex = context.options.device;
    options.path = context.options.path;
    ScriptRunner runner(context.session.backend(), options, context.out, context.err);
    return runner.run(std::get<std::vector<ScriptLine>>(parsed));
}

int runCommand(Backend& backend, const CliOptions& options, std::ostream& out, std::ostream& err)
{
    using Command = int (*)(CommandContext&, Arguments&);
    // A new command needs an entry here and a function with the Command signature; the name is
    // compared exactly.
    const struct {
        const char* name;
        Command run;
    } commands[] = {
        {"list", commandList},
        {"info", commandInfo},
        {"ioctl", commandIoctl},
        {"vendor-in", commandVendorIn},
        {"vendor-out", commandVendorOut},
        {"read", commandRead},
        {"write", commandWrite},
        {"loopback", commandLoopback},
        {"stream", commandStream},
        {"reset-pipe", commandResetPipe},
        {"reset-device", commandResetDevice},
        {"demo", commandDemo},
        {"script", commandScript},
    };
    // Each call makes its own Session, so commands that the demo runs through here do not share
    // the demo's Session object, only its back end.
    Session session(backend, options.device, options.path);
    CommandContext context{session, options, out, err};
    for (const auto& command : commands) {
        if (options.command != command.name) continue;
        Arguments args(options.command, options.args);
        // CtlUsage does not derive from CtlError, so each needs its own handler. Exceptions of
        // other types pass through to the caller.
        try {
            return command.run(context, args);
        } catch (const CtlUsage& usage) {
            err << "corvane-ctl: " << usage.what() << '\n';
            return kExitUsage;
        } catch (const CtlError& error) {
            err << "corvane-ctl: " << error.what() << '\n';
            return kExitFailed;
        }
    }
    err << "corvane-ctl: unknown command '" << options.command << "'\n" << usageText();
    return kExitUsage;
}

}  // namespace corvane::ctl
