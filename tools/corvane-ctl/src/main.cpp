// corvane-ctl: the instrument's command-line tool.
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "session.h"

#ifdef _WIN32
#include "windows_backend.h"
#else
#include "simulated_backend.h"
#endif

namespace {

using namespace corvane::ctl;

// Options that this platform cannot honour raise CtlError here instead of being dropped silently;
// main prints the message and returns kExitFailed.
std::unique_ptr<Backend> makeBackend(const CliOptions& options)
{
#ifdef _WIN32
    if (options.sim) throw CtlError("--sim needs the Linux build, which carries the simulated instrument");
    if (options.maxTransferGiven)
        throw CtlError(
            "--max-transfer sets the simulated driver's registry value; on Windows the installation sets it");
    if (options.capture || options.trace)
        throw CtlError("--capture and --trace watch the simulated bus; on Windows capture the bus with USBPcap");
    return makeWindowsBackend(options.timeoutMs);
#else
    if (!options.sim)
        throw CtlError(
            "this build reaches the instrument through the simulated bus only: "
            "give --sim default, --sim fullspeed or --sim FILE");
    // options.sim may be dereferenced from here on because the check above has thrown when it is
    // empty.
    SimulatedSettings settings;
    settings.device = *options.sim;
    settings.maxTransferSize = options.maxTransfer;
    settings.seed = options.seed;
    settings.capture = options.capture;
    settings.captureDataLimit = options.captureDataLimit;
    // The trace goes to std::cerr, so it does not mix with what the command writes to std::cout.
    if (options.trace) settings.trace = &std::cerr;
    return makeSimulatedBackend(settings);
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    const CliParse parse = parseCommandLine(args);
    // Missing options with an empty error text mean usage was asked for: it goes to std::cout with
    // success. With an error text, the same usage follows the message on std::cerr.
    if (!parse.options) {
        if (parse.error.empty()) {
            std::cout << usageText();
            return kExitOk;
        }
        std::cerr << "corvane-ctl: " << parse.error << "\n" << usageText();
        return kExitUsage;
    }
    try {
        auto backend = makeBackend(*parse.options);
        const int status = runCommand(*backend, *parse.options, std::cout, std::cerr);
        // The status is held until finish() returns. If runCommand throws, finish() is skipped,
        // and an exception out of finish() itself replaces the status with kExitFailed.
        backend->finish();
        return status;
    } catch (const CtlError& error) {
        std::cerr << "corvane-ctl: " << error.what() << '\n';
        return kExitFailed;
    } catch (const std::exception& error) {
        std::cerr << "corvane-ctl: internal error: " << error.what() << '\n';
        return kExitFailed;
    }
}
