/*
 * Checks the card and icon artwork in two ways. One test runs the drawing program into a temporary
 * folder and compares what it writes with the committed PNGs, pixel by pixel. The other reads only
 * committed pieces and checks their greys and transparency at chosen points. Both read images
 * through load.
 */
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

using namespace juce;

namespace
{

    const File committed (VELMOOR_ARTWORK_DIR);

    Image load (const File& f) { return ImageFileFormat::loadFrom (f); }

    TEST (Artwork, DrawerReproducesTheCommittedImages)
    {
        // TemporaryFile only picks an unused name; the folder is made below and filled by the
        // drawer. It has to be emptied explicitly at the end, because a plain file delete does not
        // remove a folder with contents.
        const TemporaryFile folderHolder;
        const auto drawn = folderHolder.getFile();
        ASSERT_TRUE (drawn.createDirectory().wasOk());

        ChildProcess drawer;
        ASSERT_TRUE (drawer.start (StringArray { VELMOOR_DRAWER, drawn.getFullPathName() }));
        // -1 waits without a time limit, so the exit code is read only once the images are
        // written.
        drawer.waitForProcessToFinish (-1);
        ASSERT_EQ (drawer.getExitCode(), 0u);

        const char* names[] { "frameTopLeft", "frameTopRight", "frameBottomRight", "frameBottomLeft", "frameLeft",
                              "frameRight",   "frameBottom",   "frameTop",         "frameCentre",     "icon256",
                              "icon48" };

        for (auto* name : names)
        {
            SCOPED_TRACE (name);
            const auto expected = load (committed.getChildFile (String (name) + ".png"));
            const auto actual   = load (drawn.getChildFile (String (name) + ".png"));
            ASSERT_TRUE (expected.isValid());
            ASSERT_TRUE (actual.isValid());
            // Sizes must match before the loop, which reads both images at coordinates taken from
            // the expected one.
            ASSERT_EQ (actual.getBounds(), expected.getBounds());
            EXPECT_EQ (actual.hasAlphaChannel(), expected.hasAlphaChannel());

            int differing = 0;
            for (int y = 0; y < expected.getHeight(); ++y)
                for (int x = 0; x < expected.getWidth(); ++x)
                    differing += actual.getPixelAt (x, y) != expected.getPixelAt (x, y) ? 1 : 0;
            EXPECT_EQ (differing, 0);
        }

        drawn.deleteRecursively();
    }

    TEST (Artwork, PiecesAreTheGreysOfARoundedCardWithARim)
    {
        const auto left        = load (committed.getChildFile ("frameLeft.png"));
        const auto bottom      = load (committed.getChildFile ("frameBottom.png"));
        const auto corner      = load (committed.getChildFile ("frameTopLeft.png"));
        const auto bottomRight = load (committed.getChildFile ("frameBottomRight.png"));
        const auto centre      = load (committed.getChildFile ("frameCentre.png"));
        // Indexed by distance in pixels from the card's outer edge; from 6 on the card is white.
        const uint8 shade[] { 0x8e, 0xa4, 0xbb, 0xd3, 0xe7, 0xf7 };

        for (int row : { 0, 11, 23 })
            for (int i = 0; i < 24; ++i)
            {
                const uint8 want = i < 6 ? shade[i] : 0xff;
                EXPECT_EQ (left.getPixelAt (i, row).getRed(), want) << i;
                // The bottom piece is read from its lowest row upwards: i = 2 reads y = 21 here
                // and x = 2 in the left piece, both 0xbb.
                EXPECT_EQ (bottom.getPixelAt (row, 23 - i).getRed(), want) << i;
            }

        EXPECT_EQ (corner.getPixelAt (0, 0).getAlpha(), 0);     // outside the arc
        EXPECT_EQ (corner.getPixelAt (23, 23).getAlpha(), 255); // the card's inside
        EXPECT_EQ (corner.getPixelAt (23, 23).getRed(), 255);
        EXPECT_EQ (corner.getPixelAt (6, 6).getAlpha(), 255); // the rim, half-way round the arc
        EXPECT_EQ (corner.getPixelAt (6, 6).getRed(), 0x8e);
        EXPECT_EQ (corner.getPixelAt (7, 7).getRed(), 0xbb); // the shade inside it

        int firstOpaqueOnTop = 0;
        while (corner.getPixelAt (firstOpaqueOnTop, 0).getAlpha() == 0)
            ++firstOpaqueOnTop;
        EXPECT_GE (firstOpaqueOnTop, 13);
        EXPECT_LE (firstOpaqueOnTop, 16);

        // The bottom-right piece is the top-left one turned half round, so (18, 16) matches (5,
        // 7).
        EXPECT_EQ (bottomRight.getPixelAt (23 - 5, 23 - 7), corner.getPixelAt (5, 7));
        EXPECT_EQ (centre.getWidth(), 20);
        EXPECT_EQ (centre.getPixelAt (10, 10), Colours::white);
    }

}
