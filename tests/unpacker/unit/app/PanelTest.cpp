/*
 * Tests the progress panel without a window: its children and their settings, their layout at
 * several sizes, the bar's rounding and the painted card. Layout and values are read straight from
 * the label and slider the panel hands out, while the painting is sampled from an image. The last
 * test decodes the embedded artwork pieces directly, apart from the panel, to check their sizes
 * and transparency.
 */
#include "app/LoadProgressComponent.h"
#include "app/ResourceCtlComponent.h"
#include "BinaryData.h"

#include <gtest/gtest.h>

using namespace juce;

namespace
{

    TEST (Panel, BuildsItsLabelAndBar)
    {
        ResourceCtlComponent panel;
        auto* slider = panel.getSlider();
        auto* label  = panel.getMessageLabel();

        EXPECT_EQ (panel.getWidth(), 400);
        EXPECT_EQ (panel.getHeight(), 60);
        EXPECT_EQ (panel.getNumChildComponents(), 2);

        EXPECT_EQ (slider->getName(), "new slider");
        EXPECT_TRUE (slider->isVisible());
        EXPECT_EQ (slider->getParentComponent(), &panel);
        EXPECT_EQ (slider->getMinimum(), 0.0);
        EXPECT_EQ (slider->getMaximum(), 100.0);
        EXPECT_EQ (slider->getInterval(), 1.0);
        EXPECT_EQ (slider->getSliderStyle(), Slider::LinearBar);
        EXPECT_EQ (slider->getTextBoxPosition(), Slider::TextBoxLeft);
        EXPECT_FALSE (slider->isTextBoxEditable());
        EXPECT_EQ (slider->getTextBoxWidth(), 80);
        EXPECT_EQ (slider->getTextBoxHeight(), 12);
        EXPECT_EQ (slider->findColour (Slider::thumbColourId), Colour (0xff8a8a8a));
        EXPECT_EQ (slider->getTextValueSuffix(), String());
        EXPECT_EQ (slider->getValue(), 0.0);
        EXPECT_TRUE (slider->isEnabled());

        EXPECT_EQ (label->getName(), "message_label");
        EXPECT_EQ (label->getText(), "label text");
        EXPECT_TRUE (label->isVisible());
        EXPECT_EQ (label->getFont().getHeight(), 15.0f);
        EXPECT_EQ (label->getFont().getStyleFlags(), (int) Font::plain);
        // This is JUCE's placeholder name for the default sans-serif font, so the look and feel in
        // use decides the real typeface.
        EXPECT_EQ (label->getFont().getTypefaceName(), Font::getDefaultSansSerifFontName());
        // 0x14 is horizontallyCentred (4) plus bottom (16), so the text sits centred on the
        // label's lower edge, next to the bar.
        EXPECT_EQ (label->getJustificationType().getFlags(), 0x14);
        EXPECT_FALSE (label->isEditableOnSingleClick());
        EXPECT_FALSE (label->isEditableOnDoubleClick());
    }

    TEST (Panel, PlacesTheLabelAboveTheBarForAnySize)
    {
        // In each case the width is w - 64, the label's top is h / 2 - 21 and the bar's top is h /
        // 2 - 2, in whole-number division. Height 41 halves to 20, which gives -1 and 18: the
        // label may start above the panel, as its position is not clamped.
        const struct
        {
            int w, h;
            Rectangle<int> label, bar;
        } cases[] {
            { 400, 60, { 32, 9, 336, 15 }, { 32, 28, 336, 19 } },
            { 400, 90, { 32, 24, 336, 15 }, { 32, 43, 336, 19 } },
            { 300, 41, { 32, -1, 236, 15 }, { 32, 18, 236, 19 } },
        };

        ResourceCtlComponent panel;

        for (const auto& c : cases)
        {
            // setSize lays the children out before it returns, so their bounds can be read at
            // once. One panel serves all the cases, which also shows that no layout depends on the
            // size before it.
            panel.setSize (c.w, c.h);
            EXPECT_EQ (panel.getMessageLabel()->getBounds(), c.label) << c.w << "x" << c.h;
            EXPECT_EQ (panel.getSlider()->getBounds(), c.bar) << c.w << "x" << c.h;
        }
    }

    TEST (Panel, BarSnapsToWholeNumbersWithinItsRange)
    {
        // Values go to the nearest whole number, with halves going up (37.5 gives 38), and are
        // held to the range 0 to 100, so -5 gives 0 and 150 gives 100.
        const struct
        {
            double given, shown;
        } cases[] {
            { 37.6, 38 }, { 37.5, 38 }, { 37.4, 37 }, { -5, 0 }, { 150, 100 }, { 100, 100 }, { 0.49, 0 },
        };

        ResourceCtlComponent panel;

        for (const auto& c : cases)
        {
            panel.getSlider()->setValue (c.given, dontSendNotification);
            EXPECT_EQ (panel.getSlider()->getValue(), c.shown) << c.given;
            // The text must carry no decimals: 37.6 is shown as "38", not "38.0".
            EXPECT_EQ (panel.getSlider()->getTextFromValue (panel.getSlider()->getValue()), String ((int) c.shown));
        }
    }

    // One sample point with the lowest and highest grey allowed there, both inclusive; what names
    // the spot in a failure message.
    struct Grey
    {
        int x, y, low, high;
        const char* what;
    };

    TEST (Panel, PaintsAnInsetWhiteCardWithRimOverTheGradient)
    {
        ResourceCtlComponent panel;
        // The sample points below depend on this size: with an inset of 4, the card's last column
        // is 400 - 4 - 1 = 395 and its last row is 90 - 4 - 1 = 85.
        panel.setSize (400, 90);
        // The label and bar would cover sample points such as (200, 45), which lies inside the
        // bar, so both are hidden to leave only the panel's own painting.
        panel.getMessageLabel()->setVisible (false);
        panel.getSlider()->setVisible (false);

        Image image (Image::RGB, 400, 90, true);
        {
            Graphics g (image);
            panel.paintEntireComponent (g, true);
        }

        // The gradient runs from black at the top to 0x6c at the bottom; the card
        // is inset 4 pixels, its rim grey, its middle white, and its corners are
        // rounded so the gradient shows through them.
        const Grey checks[] {
            { 200, 0, 0x00, 0x04, "gradient at the top" },
            { 200, 89, 0x66, 0x6c, "gradient at the bottom" },
            { 2, 45, 0x30, 0x3c, "margin, half-way down" },
            { 3, 45, 0x30, 0x3c, "last margin pixel" },
            { 4, 45, 0x88, 0xa4, "left rim" },
            { 395, 45, 0x88, 0xa4, "right rim" },
            { 200, 4, 0x88, 0xa4, "top rim" },
            { 200, 85, 0x88, 0xa4, "bottom rim" },
            { 5, 45, 0xb0, 0xe0, "inner shade" },
            { 8, 45, 0xf6, 0xff, "white past the shade" },
            { 200, 45, 0xfe, 0xff, "middle of the card" },
            { 20, 20, 0xfe, 0xff, "card near a corner" },
            { 4, 4, 0x00, 0x10, "outside the rounded corner, top left" },
            { 395, 85, 0x60, 0x6c, "outside the rounded corner, bottom right" },
            { 12, 12, 0xfe, 0xff, "inside the top-left corner piece" },
        };

        // The ranges leave room for rounding in the gradient and for scaling of the pieces.
        // Half-way down, the gradient is about 0x6c / 2 = 0x36, inside the 0x30 to 0x3c allowed
        // for the margin.
        for (const auto& c : checks)
        {
            const auto pixel = image.getPixelAt (c.x, c.y);
            // These two checks establish that the pixel is a pure grey, which lets the range
            // checks look at red alone.
            EXPECT_EQ (pixel.getRed(), pixel.getGreen()) << c.what;
            EXPECT_EQ (pixel.getRed(), pixel.getBlue()) << c.what;
            EXPECT_GE (pixel.getRed(), c.low) << c.what << " at " << c.x << "," << c.y;
            EXPECT_LE (pixel.getRed(), c.high) << c.what << " at " << c.x << "," << c.y;
        }
    }

    TEST (Panel, ArtworkLoadsFromMemoryInItsSizesAndFormats)
    {
        // Only the corner pieces carry an alpha channel, since the gradient has to show outside
        // their arcs; the straight edges and the centre fill their whole area.
        const struct
        {
            const char* data;
            int size;
            int w, h;
            bool alpha;
        } pieces[] {
            { BinaryData::frameTopLeft_png, BinaryData::frameTopLeft_pngSize, 24, 24, true },
            { BinaryData::frameTopRight_png, BinaryData::frameTopRight_pngSize, 24, 24, true },
            { BinaryData::frameBottomRight_png, BinaryData::frameBottomRight_pngSize, 24, 24, true },
            { BinaryData::frameBottomLeft_png, BinaryData::frameBottomLeft_pngSize, 24, 24, true },
            { BinaryData::frameLeft_png, BinaryData::frameLeft_pngSize, 24, 24, false },
            { BinaryData::frameRight_png, BinaryData::frameRight_pngSize, 24, 24, false },
            { BinaryData::frameBottom_png, BinaryData::frameBottom_pngSize, 24, 24, false },
            { BinaryData::frameTop_png, BinaryData::frameTop_pngSize, 24, 24, false },
            { BinaryData::frameCentre_png, BinaryData::frameCentre_pngSize, 20, 20, false },
        };

        for (const auto& piece : pieces)
        {
            // The size is passed along with the pointer because PNG data can contain zero bytes,
            // so its length cannot be found from the data as it could for a string.
            const auto image = ImageCache::getFromMemory (piece.data, piece.size);
            ASSERT_TRUE (image.isValid());
            EXPECT_EQ (image.getWidth(), piece.w);
            EXPECT_EQ (image.getHeight(), piece.h);
            EXPECT_EQ (image.hasAlphaChannel(), piece.alpha);
        }
    }

}
