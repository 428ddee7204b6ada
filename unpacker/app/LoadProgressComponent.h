#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** One line of status text above a progress bar, on a rounded white card
    drawn from nine small images over a dark gradient. */
class LoadProgressComponent : public juce::Component,
                              public juce::Slider::Listener
{
public:
    LoadProgressComponent();
    ~LoadProgressComponent() override;

    juce::Slider* getSlider() const noexcept { return slider.get(); }
    juce::Label* getMessageLabel() const noexcept { return messageLabel.get(); }

    void paint (juce::Graphics&) override;
    void resized() override;
    void sliderValueChanged (juce::Slider*) override;

private:
    std::unique_ptr<juce::Slider> slider;
    std::unique_ptr<juce::Label> messageLabel;
    juce::Image frameTopLeft;
    juce::Image frameTopRight;
    juce::Image frameBottomRight;
    juce::Image frameBottomLeft;
    juce::Image frameLeft;
    juce::Image frameRight;
    juce::Image frameBottom;
    juce::Image frameTop;
    juce::Image frameCentre;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoadProgressComponent)
};
