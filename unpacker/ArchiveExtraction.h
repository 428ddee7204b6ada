#pragma once

#include "EntryDecoder.h"
#include "TargetFile.h"
#include "ZipDirectory.h"

#include <functional>
#include <vector>

/** Unpacks zip archives into one destination folder, entry by entry, and
    says what became of each entry. It knows nothing of the window: the
    worker hands it a stop test and a place to publish the percentage. */
class ArchiveExtraction
{
public:
    enum class EntryOutcome
    {
        written,
        unchanged, // the file already held exactly this: kept, given the time
        folderMade,
        stopped,     // a quit request came first
        nameNotUtf8, // flagged UTF-8, but it is not
        outsideDestination,
        reservedName, // the form of the program's own temporary files, which a later run clears
        inconsistentHeaders,
        encrypted,
        notAFileOrFolder, // a link, a FIFO, a device or a socket: nothing is made for it
        folderInTheWay,
        readOnly,
        noParentFolder,
        cannotWrite,
        checksumMismatch,
        sizeMismatch, // more or less data than it declares
        unreadable
    };

    ArchiveExtraction (const juce::File& destination,
                       std::function<bool()> shouldStop,
                       std::function<void (double percent)> publishPercentage);

    /** Every entry of the archive, in the order of its central directory;
        nothing for a file that is no readable zip archive. Whatever the
        archive holds, nothing of it leaves this call but the outcomes: a
        failure costs an entry, or at most this archive. The worker's job:
        never called on the message thread. */
    std::vector<EntryOutcome> extract (const juce::File& archive);

private:
    struct Progress;
    struct Archive;
    std::vector<EntryOutcome> extractAll (const Archive&, Progress&);
    EntryOutcome extractEntry (const Archive&, const ZipDirectory::Entry&, Progress&, ReplacementBatch&, int tag);
    EntryOutcome copyData (EntryDecoder&, TargetFile&, juce::int64 declaredSize, Progress&);

    juce::File destination;
    std::function<bool()> shouldStop;
    std::function<void (double)> publishPercentage;
    TargetFile::Folders folders;
};
