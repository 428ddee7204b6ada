// The message thread's side of the copier window: making and destroying it,
// starting the worker and the timer, and showing the worker's progress. The
// worker's side is in CopierWork.cpp.
#include "ResourceCtlWindow.h"
#include "ThreadRules.h"

using namespace juce;

ResourceCtlWindow::ResourceCtlWindow()
    : DocumentWindow ("Velmoor", Colours::black, DocumentWindow::allButtons, true),
      Thread ("Copier Thread")
{
    JUCE_ASSERT_MESSAGE_THREAD
    panel = new ResourceCtlComponent();
    setContentOwned (panel, true);
    setUsingNativeTitleBar (true);
    setSize (400, 90);
    setResizeLimits (1, 1, 400, 90);
    setResizable (false, false);
    centreWithSize (400, 90);
    setVisible (true);
    toFront (true);
}

ResourceCtlWindow::~ResourceCtlWindow()
{
    JUCE_ASSERT_MESSAGE_THREAD
    // The worker stops between two chunks and cleans up after itself; wait
    // for it, however long its last chunk takes, before anything it reads
    // goes away.
    stopTimer();
    stopThread (-1);
}

void ResourceCtlWindow::startCopying (const File& resources, const File& destination, const File& manifest)
{
    JUCE_ASSERT_MESSAGE_THREAD
    resourcesFolder   = resources;
    destinationFolder = destination;
    manifestFile      = manifest;

    startThread();
    startTimer (100);
}

// The one way the worker's progress gets onto the panel, and the end of the run.
void ResourceCtlWindow::timerCallback()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! isThreadRunning())
    {
        stopTimer();
        JUCEApplicationBase::quit();
        return;
    }

    const ScopedLock sl (progressLock);
    panel->getMessageLabel()->setText (statusText, dontSendNotification);
    panel->getSlider()->setValue (percentDone, dontSendNotification);
}
