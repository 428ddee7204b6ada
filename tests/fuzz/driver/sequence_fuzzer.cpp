// Cancel, close, pipe and device resets, suspend, restart and unplug at
// arbitrary points of an operation sequence on the standard instrument, among
// reads, writes and packet-record switches on every kind of pipe.

#include "script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzrig::Input input(data, size);
    fuzzrig::runScript(input, fuzzrig::ScriptLimits{true, 48});
    return 0;
}
