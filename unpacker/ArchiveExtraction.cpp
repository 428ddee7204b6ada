// The worker's side of the copier window: reading the manifest and unpacking
// each archive it lists into the destination folder.
#include "ResourceCtlWindow.h"
#include "EntryPaths.h"

using namespace juce;

namespace
{
    constexpr int copyBufferSize = 8192;
    constexpr size_t outputBufferSize = 32768;
}

struct ResourceCtlWindow::ArchiveProgress
{
    double total = 0.0;
    double written = 0.0;
    HeapBlock<char> buffer { (size_t) copyBufferSize };
};

void ResourceCtlWindow::run()
{
    StringArray lines;
    lines.addLines (manifestFile.loadFileAsString());
    lines.removeEmptyStrings (true);

    for (const auto& line : lines)
    {
        if (threadShouldExit())
            return;

        extractArchive (line);
    }
}

void ResourceCtlWindow::extractArchive (const String& manifestLine)
{
    const auto archive = EntryPaths::archiveFor (resourcesFolder, manifestLine);

    if (! archive.existsAsFile())
        return;

    {
        const ScopedLock sl (progressLock);
        statusText = "Copying " + archive.getFileNameWithoutExtension()
                       + " to " + destinationFolder.getFullPathName();
        percentDone = 0.0;
    }

    ZipFile zip (archive);
    ArchiveProgress progress;

    for (int i = 0; i < zip.getNumEntries(); ++i)
        progress.total += (double) (uint32) zip.getEntry (i)->uncompressedSize;

    for (int i = 0; i < zip.getNumEntries() && ! threadShouldExit(); ++i)
        extractEntry (zip, i, progress);
}

void ResourceCtlWindow::extractEntry (ZipFile& zip, int index, ArchiveProgress& progress)
{
    const auto& entry = *zip.getEntry (index);
    const auto target = EntryPaths::targetFor (destinationFolder, entry.filename);

    if (! target.has_value())
        return;

    if (target->isFolder)
    {
        target->file.createDirectory();
        return;
    }

    const std::unique_ptr<InputStream> input (zip.createStreamForEntry (index));

    if (input == nullptr)
        return;

    // An empty folder in the way goes, as a file would; anything else that
    // cannot be replaced keeps its place and the entry is skipped.
    if (target->file.isDirectory() && ! target->file.deleteFile())
        return;

    if (target->file.existsAsFile() && EntryPaths::isReadOnly (target->file))
        return;

    if (! target->file.getParentDirectory().createDirectory().wasOk())
        return;

    // The new content goes to a hidden file beside the target and takes the
    // target's place only once it is complete, so a failed or interrupted
    // entry leaves the old file as it was. The temporary file is removed on
    // every path that does not move it.
    TemporaryFile temporary (target->file, TemporaryFile::useHiddenFile);
    bool complete = false;

    {
        FileOutputStream output (temporary.getFile(), outputBufferSize);

        if (! output.openedOk())
            return;

        const auto copied = input->isExhausted() ? 0 : copyEntryData (*input, output, progress);
        output.flush();

        complete = copied == entry.uncompressedSize
                    && output.getStatus().wasOk()
                    && ! threadShouldExit();
    }

    if (! complete || ! EntryPaths::replaceWith (temporary.getFile(), target->file))
        return;

    target->file.setCreationTime (entry.fileTime);
    target->file.setLastModificationTime (entry.fileTime);
    target->file.setLastAccessTime (entry.fileTime);
}

int64 ResourceCtlWindow::copyEntryData (InputStream& input, OutputStream& output, ArchiveProgress& progress)
{
    int64 copied = 0;

    do
    {
        const int numRead = input.read (progress.buffer.get(), copyBufferSize);

        if (numRead <= 0)
            break;

        if (! output.write (progress.buffer.get(), (size_t) numRead))
            return -1;

        copied += numRead;
        progress.written += numRead;
        publishPercentage (progress);
    }
    while (! input.isExhausted() && ! threadShouldExit());

    return copied;
}

void ResourceCtlWindow::publishPercentage (const ArchiveProgress& progress)
{
    const ScopedLock sl (progressLock);
    percentDone = progress.written * 100.0 / progress.total;
}
