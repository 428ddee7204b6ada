// The copier window. Its methods run on the message thread (making and
// destroying it, starting the worker and the timer, showing the progress),
// except those of the worker below (reading the manifest and handing each
// archive it lists to the extraction, with the status text and the
// percentage for the panel); the two sides meet only in the progress state,
// under progressLock.
#include "app/ResourceCtlWindow.h"
#include "ThreadRules.h"
#include "archive/ArchiveExtraction.h"
#include "archive/DecoderThreads.h"
#include "archive/EntryPaths.h"
#include "app/ManifestText.h"
#include "archive/RegularFiles.h"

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

//==============================================================================
// The worker thread's side.

void ResourceCtlWindow::run()
{
    VELMOOR_ASSERT_WORKER_THREAD
    extractAll();
}

void ResourceCtlWindow::extractAll()
{
    StringArray lines;
    lines.addLines (ManifestText::read (manifestFile));
    lines.removeEmptyStrings (true);

    // The decoder threads ask the stop test and publish the percentage too,
    // one at a time; they touch nothing else of the window.
    ArchiveExtraction extraction (
        destinationFolder,
        [this] { return threadShouldExit(); },
        [this] (double percent) { publishPercentage (percent); },
        DecoderThreads::forThisRun());

    for (const auto& line : lines)
    {
        if (threadShouldExit())
            return;

        extractArchive (line, extraction);
    }
}

void ResourceCtlWindow::extractArchive (const String& manifestLine, ArchiveExtraction& extraction)
{
    const auto archive = EntryPaths::archiveFor (resourcesFolder, manifestLine);

    if (! RegularFiles::isRegularFile (archive))
        return;

    {
        const ScopedLock sl (progressLock);
        statusText = "Copying " + archive.getFileNameWithoutExtension()
                     + " to " + destinationFolder.getFullPathName();
        percentDone = 0.0;
    }

    extraction.extract (archive);
}

void ResourceCtlWindow::publishPercentage (double percent)
{
    const ScopedLock sl (progressLock);
    percentDone = percent;
}
