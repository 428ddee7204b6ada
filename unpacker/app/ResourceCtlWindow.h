#pragma once

#include "app/ResourceCtlComponent.h"

class ArchiveExtraction;

/** The unpacker's window. It owns the worker thread that unpacks the
    archives, the timer that shows the worker's progress on the panel, and
    the progress state the two share. The timer's tick that finds the worker
    ended stops the timer and ends the program, so that even a run with
    nothing to unpack shows the window for one timer period.

    Its methods run on the message thread, but for the worker's (run(),
    extractAll(), extractArchive(), publishPercentage()), which
    ResourceCtlWindow.cpp keeps together at its end (see ThreadRules.h). */
class ResourceCtlWindow : public juce::DocumentWindow,
                          private juce::Thread,
                          private juce::Timer
{
public:
    ResourceCtlWindow();
    ~ResourceCtlWindow() override;

    /** Starts unpacking what the manifest lists into the destination, and
        the timer that shows it. */
    void startCopying (const juce::File& resources, const juce::File& destination, const juce::File& manifest);

    ResourceCtlComponent* getPanel() const noexcept { return panel; }

    /** Does nothing: the window goes when the unpacking ends, or when the
        system asks the program to quit. */
    void closeButtonPressed() override {}

private:
    void run() override;
    void extractAll();
    void extractArchive (const juce::String& manifestLine, ArchiveExtraction&);
    void timerCallback() override;
    void publishPercentage (double percent);

    ResourceCtlComponent* panel = nullptr; // owned by the window as its content
    juce::CriticalSection progressLock;
    juce::String statusText;
    juce::File resourcesFolder;
    juce::File destinationFolder;
    juce::File manifestFile;
    double percentDone = 0.0;

    friend struct ResourceCtlWindowProbe; // lets the unit tests drive the timer

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ResourceCtlWindow)
};
