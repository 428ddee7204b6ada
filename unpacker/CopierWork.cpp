// The copier window's methods that run on its worker thread: reading the
// manifest and handing each archive it lists to the extraction, with the
// status text and the percentage for the panel. They are kept out of
// ResourceCtlWindow.cpp, whose methods all run on the message thread, so that
// each file holds one thread's side; the two meet only in the progress state,
// under progressLock.
#include "ResourceCtlWindow.h"
#include "ArchiveExtraction.h"
#include "DecoderThreads.h"
#include "EntryPaths.h"
#include "ManifestText.h"
#include "RegularFiles.h"
#include "ThreadRules.h"

using namespace juce;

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
