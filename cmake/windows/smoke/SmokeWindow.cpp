// A bare JUCE window for checking the tool chain under Wine: it opens a
// native-title-bar window, keeps asking for repaints and quits with status 0
// once it has been painted a few times, or with 3 when paints stop coming
// (COM interfaces with wrong GUIDs, or a message loop that never repaints).
#include <juce_gui_basics/juce_gui_basics.h>

namespace {
class PaintCounter : public juce::Component, private juce::Timer {
public:
    PaintCounter()
    {
        setSize(300, 80);
        startTimer(30);
    }

    std::function<void()> onEnoughPaints;

    void paint(juce::Graphics& g) override
    {
        g.fillAll(juce::Colour(0xff203040));
        g.setColour(juce::Colours::white);
        g.drawText("paint " + juce::String(++paints), getLocalBounds(), juce::Justification::centred);

        if (paints == wantedPaints && onEnoughPaints) onEnoughPaints();
    }

private:
    void timerCallback() override { repaint(); }

    static constexpr int wantedPaints = 10;
    int paints = 0;
};

class SmokeWindow : public juce::DocumentWindow {
public:
    SmokeWindow() : DocumentWindow("juce-smoke", juce::Colours::black, DocumentWindow::allButtons, true)
    {
        auto* counter = new PaintCounter();
        counter->onEnoughPaints = [] { juce::JUCEApplicationBase::quit(); };
        setContentOwned(counter, true);
        setUsingNativeTitleBar(true);
        centreWithSize(getWidth(), getHeight());
        setVisible(true);
    }

    void closeButtonPressed() override {}
};

class SmokeApplication : public juce::JUCEApplication, private juce::Timer {
public:
    const juce::String getApplicationName() override { return "juce-smoke"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String&) override
    {
        window = std::make_unique<SmokeWindow>();
        startTimer(20000);
    }

    void shutdown() override { window.reset(); }

private:
    void timerCallback() override
    {
        setApplicationReturnValue(3);
        quit();
    }

    std::unique_ptr<SmokeWindow> window;
};
}  // namespace

START_JUCE_APPLICATION(SmokeApplication)
