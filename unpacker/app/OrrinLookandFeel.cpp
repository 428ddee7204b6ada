// The program's look-and-feel: its colours, and its typeface with the
// stand-in that fontconfig picks where the typeface is missing (Linux).
#include "app/OrrinLookandFeel.h"
#include "app/FontSubstitute.h"

const char* const OrrinLookandFeel::defaultTypefaceName = "MS Gothic UI";

OrrinLookandFeel::OrrinLookandFeel()
{
    setDefaultSansSerifTypefaceName (defaultTypefaceName);

    // An alpha of 00 makes these outlines fully transparent.
    setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (0x00000000));
    setColour (juce::TextEditor::outlineColourId, juce::Colour (0x00000000));
    setColour (juce::ComboBox::outlineColourId, juce::Colour (0x00000000));
    setColour (juce::ComboBox::buttonColourId, juce::Colour (0xffacacac));
    setColour (juce::TextButton::buttonColourId, juce::Colour (0xffacacac));
}

OrrinLookandFeel::~OrrinLookandFeel() = default;

#if JUCE_LINUX
juce::Typeface::Ptr OrrinLookandFeel::getTypefaceForFont (const juce::Font& font)
{
    // Only the default sans-serif placeholder is substituted. A font that names its own typeface,
    // or a default that is installed, takes the usual V2 route.
    if (font.getTypefaceName() != juce::Font::getDefaultSansSerifFontName()
        || FontSubstitute::isInstalled (defaultTypefaceName))
        return LookAndFeel_V2::getTypefaceForFont (font);

    auto family = FontSubstitute::familyStandingInFor (defaultTypefaceName);

    if (family.isEmpty())
        return juce::Font::getDefaultTypefaceForFont (font);

    // Working on a copy keeps the requested style and changes just the family.
    juce::Font substitute (font);
    substitute.setTypefaceName (family);
    // The typeface is created directly, since the base class would put the missing default name
    // back in place of the placeholder.
    return juce::Typeface::createSystemTypefaceFor (substitute);
}
#endif
