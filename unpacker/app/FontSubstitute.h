#pragma once

#include <juce_graphics/juce_graphics.h>

#if JUCE_LINUX
/** Which installed font family stands in for a typeface name, decided by
    fontconfig's own matching. */
namespace FontSubstitute
{
    /** True when JUCE finds a font family of exactly this name. */
    bool isInstalled (const juce::String& familyName);

    /** The installed family that fontconfig matches to the name, or an empty
        string when fontconfig offers nothing that JUCE can load. */
    juce::String familyStandingInFor (const juce::String& familyName);
}
#endif
