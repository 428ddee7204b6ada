// The cores the program may run on, from the system's affinity mask.
#include "archive/DecoderThreads.h"

#include <juce_core/juce_core.h>

#if JUCE_WINDOWS
#include <windows.h>
#else
#include <sched.h>
#endif

namespace
{
    int usableCores()
    {
#if JUCE_WINDOWS
        DWORD_PTR process = 0, system = 0;

        if (! GetProcessAffinityMask (GetCurrentProcess(), &process, &system) || process == 0)
            return 1;

        int count = 0;
        // Each pass clears the lowest set bit, so the loop runs once per core: 1011 becomes 1010,
        // then 1000, then 0, which counts 3.
        for (; process != 0; process &= process - 1)
            ++count;
        return count;
#else
        cpu_set_t set;
        CPU_ZERO (&set);
        return sched_getaffinity (0, sizeof (set), &set) == 0 ? juce::jmax (1, CPU_COUNT (&set)) : 1;
#endif
    }
}

int DecoderThreads::forThisRun()
{
    const auto setting = juce::SystemStats::getEnvironmentVariable ("VELMOOR_DECODER_THREADS", {});

    // The digits test refuses "4x", which getIntValue alone would read as 4. A number outside 1 to
    // maxThreads is ignored, not clamped: 9 falls through to the core count.
    if (setting.containsOnly ("0123456789") && setting.getIntValue() >= 1 && setting.getIntValue() <= maxThreads)
        return setting.getIntValue();

    return juce::jlimit (1, maxThreads, usableCores());
}
