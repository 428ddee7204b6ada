// Unpacking one archive into the destination: extractEntry() decides what
// becomes of each entry and says why it skipped one, copyData() moves its data.
#include "ArchiveExtraction.h"
#include "EntryNames.h"
#include "EntryPaths.h"
#include "ThreadRules.h"

using namespace juce;

namespace
{
    constexpr int copyBufferSize = 8192;
}

struct ArchiveExtraction::Progress
{
    double total   = 0.0;
    double written = 0.0;
    HeapBlock<char> buffer { (size_t) copyBufferSize };
};

ArchiveExtraction::ArchiveExtraction (const File& destinationFolder,
                                      std::function<bool()> stopTest,
                                      std::function<void (double)> publish)
    : destination (destinationFolder),
      shouldStop (std::move (stopTest)),
      publishPercentage (std::move (publish))
{
}

// The sum of the sizes the entries declare. An entry under 4 GiB counts as
// its 32-bit size, as it always has; a bigger one counts in full, or the bar
// would be full long before its end.
double ArchiveExtraction::totalOf (const File& archive)
{
    ZipArchiveReader reader (archive);
    ZipArchiveReader::Entry entry;
    double total = 0.0;

    while (! shouldStop() && reader.nextEntry (entry))
        total += (double) entry.declaredSize;

    return total;
}

std::vector<ArchiveExtraction::EntryOutcome> ArchiveExtraction::extract (const File& archive)
{
    VELMOOR_ASSERT_WORKER_THREAD
    std::vector<EntryOutcome> outcomes;
    ZipArchiveReader reader (archive);

    if (! reader.isOpen())
        return outcomes;

    Progress progress;
    progress.total = totalOf (archive);
    ZipArchiveReader::Entry entry;

    // Replacements land in batches; all of this archive's are done before it
    // counts as done, also when a quit request cuts it short.
    std::vector<int> failedReplacements;
    ReplacementBatch replacements ([&failedReplacements] (int tag) { failedReplacements.push_back (tag); });

    while (! shouldStop() && reader.nextEntry (entry))
        outcomes.push_back (extractEntry (reader, entry, progress, replacements, (int) outcomes.size()));

    replacements.commit();

    for (const auto tag : failedReplacements)
        outcomes[(size_t) tag] = EntryOutcome::cannotWrite;

    return outcomes;
}

ArchiveExtraction::EntryOutcome ArchiveExtraction::extractEntry (ZipArchiveReader& reader,
                                                                 const ZipArchiveReader::Entry& entry,
                                                                 Progress& progress,
                                                                 ReplacementBatch& replacements, int tag)
{
    if (entry.problem == ZipArchiveReader::HeaderProblem::nameNotUtf8)
        return EntryOutcome::nameNotUtf8;

    const auto target = EntryPaths::targetFor (destination, EntryNames::decode (entry.rawName));

    if (! target.has_value())
        return EntryOutcome::outsideDestination;

    // A later run would take such a file for a leftover of its own and remove it.
    if (TargetFile::isTemporaryName (target->file.getFileName()))
        return EntryOutcome::reservedName;

    if (entry.problem == ZipArchiveReader::HeaderProblem::inconsistent)
        return EntryOutcome::inconsistentHeaders;

    if (entry.kind == ZipArchiveReader::EntryKind::folder || target->isFolder)
    {
        target->file.createDirectory();
        return EntryOutcome::folderMade;
    }

    if (entry.kind != ZipArchiveReader::EntryKind::file)
        return EntryOutcome::notAFileOrFolder;

    if (entry.encrypted)
        return EntryOutcome::encrypted;

    // A replacement of the same file still waiting would land after this
    // entry, and this one must see what the earlier entry left.
    if (replacements.holds (target->file))
        replacements.commit();

    TargetFile file (target->file, folders);

    switch (file.open (entry.declaredSize))
    {
        case TargetFile::Opening::ok: break;
        case TargetFile::Opening::folderInTheWay: return EntryOutcome::folderInTheWay;
        case TargetFile::Opening::readOnly: return EntryOutcome::readOnly;
        case TargetFile::Opening::noParentFolder: return EntryOutcome::noParentFolder;
        case TargetFile::Opening::cannotWrite: return EntryOutcome::cannotWrite;
    }

    const auto copied = copyData (reader, file, entry.declaredSize, progress);

    if (copied != EntryOutcome::written)
        return copied;

    switch (file.commit (entry.time, replacements, tag))
    {
        case TargetFile::Committed::written: return EntryOutcome::written;
        case TargetFile::Committed::unchanged: return EntryOutcome::unchanged;
        case TargetFile::Committed::failed: break;
    }

    return EntryOutcome::cannotWrite;
}

// Reading stops one byte past the size the entry declares: an entry that
// inflates beyond it is spoilt and will be thrown away, and reading on could
// fill the disk with it first. The reader checks the data against the stored
// CRC-32 when it reaches the end, so the entry is good only once a read has
// given that end.
ArchiveExtraction::EntryOutcome ArchiveExtraction::copyData (ZipArchiveReader& reader, TargetFile& file,
                                                             int64 declaredSize, Progress& progress)
{
    int64 copied = 0;

    for (;;)
    {
        if (shouldStop())
            return EntryOutcome::stopped;

        const auto wanted = (int) jmin ((int64) copyBufferSize, declaredSize + 1 - copied);
        const int numRead = reader.read (progress.buffer.get(), wanted);

        if (numRead < 0)
        {
            switch (reader.lastFailure())
            {
                case ZipArchiveReader::ReadFailure::checksum: return EntryOutcome::checksumMismatch;
                case ZipArchiveReader::ReadFailure::size: return EntryOutcome::sizeMismatch;
                case ZipArchiveReader::ReadFailure::none:
                case ZipArchiveReader::ReadFailure::unreadable: return EntryOutcome::unreadable;
            }
        }

        if (numRead == 0)
            return copied == declaredSize ? EntryOutcome::written : EntryOutcome::sizeMismatch;

        if (! file.write (progress.buffer.get(), (size_t) numRead))
            return EntryOutcome::cannotWrite;

        copied += numRead;
        progress.written += numRead;
        publishPercentage (progress.written * 100.0 / progress.total);

        if (copied > declaredSize)
            return EntryOutcome::sizeMismatch;
    }
}
