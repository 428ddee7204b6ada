#pragma once

#include "archive/EntryCodecs.h"
#include "archive/EntryDecoder.h"
#include "archive/ExtractionPlan.h"
#include "archive/TargetFile.h"
#include "archive/ZipDirectory.h"

#include <functional>
#include <vector>

/** Unpacks zip archives into one destination folder and says what became of
    each entry. It knows nothing of the window: the worker hands it a stop
    test and a place to publish the percentage.

    The entries are decoded by several threads at once: the worker that calls
    extract() and, for a run of more than one thread, threads of its own for
    the length of the call. They take the plan's jobs in turn (ExtractionPlan),
    so that entries sharing a place are taken in the directory's order by one
    thread, and whatever the number of threads the destination ends up the
    same. Each thread syncs its own files in batches (DurableBatch); the
    memory of the entries decoded whole is shared (EntryCodecs). */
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

    /** The stop test is asked from every decoder thread, between two chunks.
        The percentage is published from them too, one call at a time, after
        each chunk any of them has written: the bytes all of them wrote over
        the bytes the entries declare, a value that never goes down. */
    ArchiveExtraction (const juce::File& destination,
                       std::function<bool()> shouldStop,
                       std::function<void (double percent)> publishPercentage,
                       int decoderThreads = 1);

    /** Every entry of the archive, in the order of its central directory
        (stopped for those a quit request left), with every file it wrote
        on the disk; nothing for a file that is no readable zip archive.
        Whatever the archive holds, nothing of it leaves this call but the
        outcomes: a failure costs an entry, or at most this archive. The
        worker's job: never called on the message thread. */
    std::vector<EntryOutcome> extract (const juce::File& archive);

private:
    class Progress;
    struct Archive;
    struct DecoderState;
    void decodeJobs (const Archive&, Progress&, std::vector<EntryOutcome>&);
    EntryOutcome extractEntry (const Archive&, size_t index, Progress&, DecoderState&);
    EntryOutcome copyData (EntryDecoder&, TargetFile&, juce::int64 declaredSize, Progress&, DecoderState&);

    juce::File destination;
    std::function<bool()> shouldStop;
    std::function<void (double)> publishPercentage;
    const int threads;
    TargetFile::Folders folders;
    // What the decoders that hold an entry whole share: the bound on the
    // memory they take, whatever the number of threads.
    EntryCodecs::WholeEntryMemory wholeEntryMemory { (size_t) 40 << 20 };
};
