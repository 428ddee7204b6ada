// Linux only: asking fontconfig which installed family stands in for a
// typeface name.
#include "app/FontSubstitute.h"

#if JUCE_LINUX
#include <fontconfig/fontconfig.h>

namespace FontSubstitute
{

    bool isInstalled (const juce::String& familyName)
    {
        return juce::Font::findAllTypefaceNames().contains (familyName);
    }

    // Gives the family name of fontconfig's best match, or an empty string if any step fails. The
    // match can be a family JUCE does not list, so familyStandingInFor checks it.
    static juce::String fontconfigMatch (const juce::String& familyName)
    {
        juce::String matched;

        if (auto* pattern = FcNameParse (reinterpret_cast<const FcChar8*> (familyName.toRawUTF8())))
        {
            // Both substitutions must come before FcFontMatch: they add the configured aliases and
            // fill in defaults the pattern leaves open.
            FcConfigSubstitute (nullptr, pattern, FcMatchPattern);
            FcDefaultSubstitute (pattern);

            FcResult result = FcResultNoMatch;

            if (auto* match = FcFontMatch (nullptr, pattern, &result))
            {
                FcChar8* family = nullptr;

                // The family string belongs to match, so it is copied into matched before match is
                // destroyed.
                if (FcPatternGetString (match, FC_FAMILY, 0, &family) == FcResultMatch)
                    matched = juce::String::fromUTF8 (reinterpret_cast<const char*> (family));

                FcPatternDestroy (match);
            }

            FcPatternDestroy (pattern);
        }

        return matched;
    }

    juce::String familyStandingInFor (const juce::String& familyName)
    {
        auto matched = fontconfigMatch (familyName);

        return matched.isNotEmpty() && isInstalled (matched) ? matched : juce::String();
    }

}
#endif
