// The worker's side of the copier window: reading the manifest and unpacking
// each archive it lists into the destination folder.
#include "ResourceCtlWindow.h"
#include "EntryPaths.h"
#include "ZipChecksums.h"

using namespace juce;

namespace
{
    constexpr int copyBufferSize = 8192;
    constexpr size_t outputBufferSize = 32768;

    // A short hidden name of its own rather than one made from the target's,
    // so that a target whose name or path is as long as the system allows
    // still has room for its temporary file beside it.
    File temporaryFileBeside (const File& target)
    {
        Random random;
        return target.getParentDirectory()
                     .getNonexistentChildFile ("." + String::toHexString (random.nextInt()), {}, false);
    }
}

struct ResourceCtlWindow::ArchiveProgress
{
    double total = 0.0;
    double written = 0.0;
    HeapBlock<char> buffer { (size_t) copyBufferSize };
};

struct ResourceCtlWindow::CopiedData
{
    int64 bytes = 0;
    uint32 checksum = 0;
    bool writeFailed = false;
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
    const ZipChecksums checksums (archive, zip);
    ArchiveProgress progress;

    for (int i = 0; i < zip.getNumEntries(); ++i)
        progress.total += (double) (uint32) zip.getEntry (i)->uncompressedSize;

    for (int i = 0; i < zip.getNumEntries() && ! threadShouldExit(); ++i)
        extractEntry (zip, i, checksums.expectedFor (i), progress);
}

void ResourceCtlWindow::extractEntry (ZipFile& zip, int index, std::optional<uint32> expectedChecksum,
                                      ArchiveProgress& progress)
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
    TemporaryFile temporary (target->file, temporaryFileBeside (target->file));
    bool complete = false;

    {
        FileOutputStream output (temporary.getFile(), outputBufferSize);

        if (! output.openedOk())
            return;

        const auto copied = copyEntryData (*input, output, entry.uncompressedSize, progress);
        output.flush();

        complete = ! copied.writeFailed
                    && copied.bytes == entry.uncompressedSize
                    && (! expectedChecksum.has_value() || copied.checksum == *expectedChecksum)
                    && output.getStatus().wasOk()
                    && ! threadShouldExit();
    }

    if (! complete || ! EntryPaths::replaceWith (temporary.getFile(), target->file))
        return;

    target->file.setCreationTime (entry.fileTime);
    target->file.setLastModificationTime (entry.fileTime);
    target->file.setLastAccessTime (entry.fileTime);
}

// Nothing is read from a stream that is already exhausted. Reading stops one
// byte past the size the archive declares: an entry that inflates beyond it
// is spoilt and will be thrown away, and reading on could fill the disk with
// it first.
ResourceCtlWindow::CopiedData ResourceCtlWindow::copyEntryData (InputStream& input, OutputStream& output,
                                                               int64 declaredSize, ArchiveProgress& progress)
{
    CopiedData copied;

    while (copied.bytes <= declaredSize && ! input.isExhausted() && ! threadShouldExit())
    {
        const auto wanted = jmin ((int64) copyBufferSize, declaredSize + 1 - copied.bytes);
        const int numRead = input.read (progress.buffer.get(), (int) wanted);

        if (numRead <= 0)
            break;

        if (! output.write (progress.buffer.get(), (size_t) numRead))
        {
            copied.writeFailed = true;
            break;
        }

        copied.bytes += numRead;
        copied.checksum = ZipChecksums::update (copied.checksum, progress.buffer.get(), (size_t) numRead);
        progress.written += numRead;
        publishPercentage (progress);
    }

    return copied;
}

void ResourceCtlWindow::publishPercentage (const ArchiveProgress& progress)
{
    const ScopedLock sl (progressLock);
    percentDone = progress.written * 100.0 / progress.total;
}
