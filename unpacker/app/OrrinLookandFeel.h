#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The program's default look-and-feel: JUCE's V2 look with its own default
    typeface and quieter outlines and button colours. */
class OrrinLookandFeel : public juce::LookAndFeel_V2
{
public:
    OrrinLookandFeel();
    ~OrrinLookandFeel() override;

#if JUCE_LINUX
    /** JUCE on Linux only knows typefaces by their exact family name, so a
        name that no installed font carries would draw no text at all. Here
        fontconfig picks the installed family that stands in for it, as the
        font mapper does on Windows. */
    juce::Typeface::Ptr getTypefaceForFont (const juce::Font&) override;
#endif

    static const char* const defaultTypefaceName;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrrinLookandFeel)
};
