/*
 * Compares OrrinLookandFeel with JUCE's plain LookAndFeel_V2 and checks how it resolves fonts.
 * Some tests query an instance directly; those that build components install it as the default
 * look and feel first, since that is where components without one of their own find their colours
 * and typefaces. Text drawing is judged by painting a label into an image and counting dark
 * pixels, so no window is opened.
 */
#include "app/FontSubstitute.h"
#include "app/OrrinLookandFeel.h"

#include <gtest/gtest.h>

using namespace juce;

namespace
{

    TEST (LookAndFeel, ChangesFiveColoursAndNothingElse)
    {
        OrrinLookandFeel orrin;
        LookAndFeel_V2 plain;

        const struct
        {
            int id;
            uint32 value;
        } changed[] {
            { 0x1000206, 0x00000000 }, { 0x1000205, 0x00000000 }, { 0x1000c00, 0x00000000 },
            { 0x1000d00, 0xffacacac }, { 0x1000100, 0xffacacac },
        };

        // The table holds bare numbers, so these lines tie each one to JUCE's named id; a
        // renumbering would show here and not as a puzzling colour mismatch.
        EXPECT_EQ (TextEditor::focusedOutlineColourId, 0x1000206);
        EXPECT_EQ (TextEditor::outlineColourId, 0x1000205);
        EXPECT_EQ (ComboBox::outlineColourId, 0x1000c00);
        EXPECT_EQ (ComboBox::buttonColourId, 0x1000d00);
        EXPECT_EQ (TextButton::buttonColourId, 0x1000100);

        for (const auto& c : changed)
            EXPECT_EQ (orrin.findColour (c.id).getARGB(), c.value) << std::hex << c.id;

        // The casts are needed because the ids come from different enums, and a braced list in a
        // for loop must have a single type.
        for (const int unchanged : { (int) TextEditor::backgroundColourId,
                                     (int) Label::textColourId,
                                     (int) Slider::thumbColourId,
                                     (int) ComboBox::backgroundColourId,
                                     (int) TextButton::textColourOffId,
                                     (int) ResizableWindow::backgroundColourId })
            EXPECT_EQ (orrin.findColour (unchanged), plain.findColour (unchanged)) << std::hex << unchanged;
    }

    TEST (LookAndFeel, TextButtonsAreLightGreyUnlessTheySayOtherwise)
    {
        OrrinLookandFeel orrin;
        // The default is kept as a plain pointer and not owned, so it is reset to null at the end
        // of the test while orrin still exists.
        LookAndFeel::setDefaultLookAndFeel (&orrin);

        TextButton plainButton ("plain");
        TextButton ownColour ("own");
        // A colour set on the component itself is found before the look and feel is asked.
        ownColour.setColour (TextButton::buttonColourId, Colours::red);

        EXPECT_EQ (plainButton.findColour (TextButton::buttonColourId), Colour (0xffacacac));
        EXPECT_EQ (ownColour.findColour (TextButton::buttonColourId), Colours::red);

        LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    TEST (LookAndFeel, DefaultTypefaceIsAskedForByName)
    {
        OrrinLookandFeel orrin;
        EXPECT_EQ (String (OrrinLookandFeel::defaultTypefaceName), "MS Gothic UI");

        // A font without a typeface name of its own comes out in that typeface,
        // or, where no font of that name is installed, in what fontconfig
        // matches to the name.
        const auto resolved = orrin.getTypefaceForFont (Font (15.0f));
        ASSERT_NE (resolved, nullptr);
        const auto expected = FontSubstitute::isInstalled ("MS Gothic UI")
                                  ? String ("MS Gothic UI")
                                  : FontSubstitute::familyStandingInFor ("MS Gothic UI");
        // Without this, two empty names would compare equal below and hide a failed lookup.
        EXPECT_TRUE (expected.isNotEmpty());
        EXPECT_EQ (resolved->getName(), expected);

        // A font that names its typeface keeps it.
        const auto named = orrin.getTypefaceForFont (Font ("DejaVu Sans", 15.0f, Font::plain));
        ASSERT_NE (named, nullptr);
        EXPECT_EQ (named->getName(), "DejaVu Sans");
    }

    // Paints black text on white and counts the pixels darker than half brightness, so faint
    // antialiased edges are left out.
    int darkPixels (const String& text)
    {
        Label label ("l", text);
        label.setFont (Font (15.0f));
        label.setColour (Label::textColourId, Colours::black);
        label.setBounds (0, 0, 200, 20);

        Image image (Image::RGB, 200, 20, true);
        image.clear (image.getBounds(), Colours::white);
        {
            // The inner scope ends the Graphics context before the pixels are read.
            Graphics g (image);
            label.paintEntireComponent (g, true);
        }

        int dark = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                dark += image.getPixelAt (x, y).getBrightness() < 0.5f ? 1 : 0;
        return dark;
    }

    TEST (LookAndFeel, TextIsDrawnWhetherOrNotTheNamedTypefaceIsInstalled)
    {
        OrrinLookandFeel orrin;
        LookAndFeel::setDefaultLookAndFeel (&orrin);
        // The limit only tells text from a blank image; the real count varies with the typeface
        // that was found.
        EXPECT_GT (darkPixels ("Copying Sounds to /Base"), 20);
        LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

}
