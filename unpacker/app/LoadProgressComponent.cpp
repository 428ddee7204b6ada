// The progress panel: its label and bar, and the framed card it draws.
#include "app/LoadProgressComponent.h"
#include "BinaryData.h"

using namespace juce;

// Both children must exist before the setSize call at the end, because it runs resized, which uses
// them without a null check.
LoadProgressComponent::LoadProgressComponent()
{
    slider = std::make_unique<Slider> ("new slider");
    addAndMakeVisible (slider.get());
    slider->setRange (0.0, 100.0, 1.0);
    slider->setSliderStyle (Slider::LinearBar);
    // The value box is read-only (the true), 80 pixels wide and 12 high, to the left of the bar.
    slider->setTextBoxStyle (Slider::TextBoxLeft, true, 80, 12);
    slider->setColour (Slider::thumbColourId, Colour (0xff8a8a8a));
    slider->addListener (this);

    messageLabel = std::make_unique<Label> ("message_label", "label text");
    addAndMakeVisible (messageLabel.get());
    messageLabel->setFont (Font (15.0f, Font::plain));
    messageLabel->setJustificationType (Justification::centredBottom);
    messageLabel->setEditable (false, false, false);

    // clang-format off
    frameTopLeft     = ImageCache::getFromMemory (BinaryData::frameTopLeft_png,     BinaryData::frameTopLeft_pngSize);
    frameTopRight    = ImageCache::getFromMemory (BinaryData::frameTopRight_png,    BinaryData::frameTopRight_pngSize);
    frameBottomRight = ImageCache::getFromMemory (BinaryData::frameBottomRight_png, BinaryData::frameBottomRight_pngSize);
    frameBottomLeft  = ImageCache::getFromMemory (BinaryData::frameBottomLeft_png,  BinaryData::frameBottomLeft_pngSize);
    frameLeft        = ImageCache::getFromMemory (BinaryData::frameLeft_png,        BinaryData::frameLeft_pngSize);
    frameRight       = ImageCache::getFromMemory (BinaryData::frameRight_png,       BinaryData::frameRight_pngSize);
    frameBottom      = ImageCache::getFromMemory (BinaryData::frameBottom_png,      BinaryData::frameBottom_pngSize);
    frameTop         = ImageCache::getFromMemory (BinaryData::frameTop_png,         BinaryData::frameTop_pngSize);
    frameCentre      = ImageCache::getFromMemory (BinaryData::frameCentre_png,      BinaryData::frameCentre_pngSize);
    // clang-format on

    setSize (400, 60);
}

LoadProgressComponent::~LoadProgressComponent()
{
    // Deleting a child also takes it out of this component's child list, so no dangling pointer
    // stays there.
    slider       = nullptr;
    messageLabel = nullptr;
}

void LoadProgressComponent::paint (Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();

    g.setGradientFill (ColourGradient (Colours::black, (float) (w / 2), 0.0f,
                                       Colour (0xff6c6c6c), (float) (w / 2), (float) h,
                                       false));
    g.fillRect (0, 0, w, h);

    const auto drawPiece = [&g] (const Image& piece, int x, int y, int width, int height) {
        // An image that could not be decoded is null; its piece is left out and the others are
        // still drawn.
        if (piece.isNull())
            return;

        // Images are drawn with the opacity of the current fill, so an opaque colour replaces the
        // gradient first. The black itself does not tint them.
        g.setColour (Colours::black);
        g.drawImage (piece, x, y, width, height, 0, 0, piece.getWidth(), piece.getHeight());
    };

    // clang-format off
    drawPiece (frameTopLeft,     4,      4,      12,     12);
    // The card keeps a margin of 4 pixels and has corners of 12, so the inner area starts at 16.
    // At 400 by 60 the right-hand pieces start at x 384 and the bottom ones at y 44, the top and
    // bottom edges stretch to 368 wide, and the side edges to 28 high. A width or height under 32
    // would make the stretched sizes negative.
    drawPiece (frameTopRight,    w - 16, 4,      12,     12);
    drawPiece (frameBottomRight, w - 16, h - 16, 12,     12);
    drawPiece (frameBottomLeft,  4,      h - 16, 12,     12);
    drawPiece (frameLeft,        4,      16,     12,     h - 32);
    drawPiece (frameRight,       w - 16, 16,     12,     h - 32);
    drawPiece (frameBottom,      16,     h - 16, w - 32, 12);
    drawPiece (frameTop,         16,     4,      w - 32, 12);
    drawPiece (frameCentre,      16,     16,     w - 32, h - 32);
    // clang-format on
}

void LoadProgressComponent::resized()
{
    const int w = getWidth();
    const int h = getHeight();

    // Both rows are placed from the middle of the height. At 400 by 60 the label covers y 9 to 24
    // and the bar 28 to 47, each 336 wide, which leaves a gap of 4 between them.
    messageLabel->setBounds (32, h / 2 - 21, w - 64, 15);
    slider->setBounds (32, h / 2 - 2, w - 64, 19);
}

// Slider::Listener declares this as pure virtual, so it has to be defined even though a change of
// value needs no action here.
void LoadProgressComponent::sliderValueChanged (Slider*)
{
}
