// Read and write lengths, and the contents of the caller's buffer (the packet
// records among them), on every kind of pipe of the standard instrument at
// either speed, in an operation script without cancels or unplugs: every
// operation ends on its own or at the final unplug, reports no more bytes than
// its buffer holds, and breaks no rule.

#include "script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzrig::Input input(data, size);
    fuzzrig::runScript(input, fuzzrig::ScriptLimits{false, 40});
    return 0;
}
