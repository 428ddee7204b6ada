// Unpacking one archive into the destination: extractEntry() decides what
// becomes of each entry and says why it skipped one, copyData() moves its data.
#include "ArchiveExtraction.h"
#include "EntryNames.h"
#include "EntryPaths.h"
#include "ThreadRules.h"
#include "ZipFormat.h"

#include <limits>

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

struct ArchiveExtraction::Archive
{
    const ArchiveFile& file;
    const ZipDirectory& directory;
};

namespace
{
    enum class Kind
    {
        file,
        folder,
        other
    };

    // What an entry is, beyond a name that ends in "/": the type of a Unix
    // mode from the systems that store one, the MS-DOS directory attribute
    // from the systems that have it.
    Kind kindOf (const ZipDirectory::Entry& entry)
    {
        if (ZipFormat::hasUnixMode (entry.madeBy))
        {
            const auto type = (entry.externalAttributes >> 16) & 0170000u;
            return type == 0040000u ? Kind::folder : type == 0100000u || type == 0 ? Kind::file
                                                                                   : Kind::other;
        }

        if (ZipFormat::hasDosAttributes (entry.madeBy) && (entry.externalAttributes & 0x10) != 0)
            return Kind::folder;

        return Kind::file;
    }

    // The sum of the sizes the entries declare. An entry under 4 GiB counts as
    // its 32-bit size, as it always has; a bigger one counts in full, or the bar
    // would be full long before its end.
    double totalOf (const ZipDirectory& directory)
    {
        double total = 0.0;

        for (const auto& entry : directory.entries())
            total += (double) entry.uncompressedSize;

        return total;
    }

    // Sizes beyond this are no size a file can have; the entry is spoilt.
    constexpr std::uint64_t largestSize = (std::uint64_t) std::numeric_limits<int64>::max() / 2;
}

std::vector<ArchiveExtraction::EntryOutcome> ArchiveExtraction::extract (const File& archiveFile)
{
    VELMOOR_ASSERT_WORKER_THREAD

    // Nothing an archive holds may end the run: not a directory too big for
    // memory, nor anything a library throws.
    try
    {
        const auto file = ArchiveFile::open (archiveFile);

        if (file == nullptr)
            return {};

        const auto directory = ZipDirectory::read (*file);

        if (! directory.has_value())
            return {};

        Progress progress;
        progress.total = totalOf (*directory);
        return extractAll ({ *file, *directory }, progress);
    }
    catch (...)
    {
        return {};
    }
}

std::vector<ArchiveExtraction::EntryOutcome> ArchiveExtraction::extractAll (const Archive& archive, Progress& progress)
{
    std::vector<EntryOutcome> outcomes;

    // Replacements land in batches; all of this archive's are done before it
    // counts as done, also when a quit request cuts it short.
    std::vector<int> failedReplacements;
    ReplacementBatch replacements ([&failedReplacements] (int tag) { failedReplacements.push_back (tag); });

    for (const auto& entry : archive.directory.entries())
    {
        if (shouldStop())
            break;

        auto outcome = EntryOutcome::unreadable;

        try
        {
            outcome = extractEntry (archive, entry, progress, replacements, (int) outcomes.size());
        }
        catch (...)
        {
        }

        outcomes.push_back (outcome);
    }

    replacements.commit();

    for (const auto tag : failedReplacements)
        outcomes[(size_t) tag] = EntryOutcome::cannotWrite;

    return outcomes;
}

ArchiveExtraction::EntryOutcome ArchiveExtraction::extractEntry (const Archive& archive,
                                                                 const ZipDirectory::Entry& entry,
                                                                 Progress& progress,
                                                                 ReplacementBatch& replacements, int tag)
{
    const auto& directory = archive.directory;
    const auto name       = EntryNames::decide ({ directory.rawName (entry), directory.unicodeName (entry),
                                                  (entry.flags & ZipFormat::Flag::utf8Name) != 0, entry.madeBy });

    if (! name.has_value())
        return EntryOutcome::nameNotUtf8;

    const auto target = EntryPaths::targetFor (destination, *name);

    if (! target.has_value())
        return EntryOutcome::outsideDestination;

    // A later run would take such a file for a leftover of its own and remove it.
    if (TargetFile::isTemporaryName (target->file.getFileName()))
        return EntryOutcome::reservedName;

    EntryDecoder decoder (archive.file, directory, entry);
    const auto opening = decoder.open();

    if (opening == EntryDecoder::Opening::inconsistentHeaders)
        return EntryOutcome::inconsistentHeaders;

    const auto kind = kindOf (entry);

    if (kind == Kind::folder || target->isFolder)
    {
        target->file.createDirectory();
        return EntryOutcome::folderMade;
    }

    if (kind != Kind::file)
        return EntryOutcome::notAFileOrFolder;

    if ((entry.flags & ZipFormat::Flag::encrypted) != 0)
        return EntryOutcome::encrypted;

    if (opening == EntryDecoder::Opening::unreadable)
        return EntryOutcome::unreadable;

    if (entry.uncompressedSize > largestSize)
        return EntryOutcome::sizeMismatch;

    const auto declaredSize = (int64) entry.uncompressedSize;

    // A replacement of the same file still waiting would land after this
    // entry, and this one must see what the earlier entry left.
    if (replacements.holds (target->file))
        replacements.commit();

    TargetFile file (target->file, folders);

    switch (file.open (declaredSize))
    {
        case TargetFile::Opening::ok: break;
        case TargetFile::Opening::folderInTheWay: return EntryOutcome::folderInTheWay;
        case TargetFile::Opening::readOnly: return EntryOutcome::readOnly;
        case TargetFile::Opening::noParentFolder: return EntryOutcome::noParentFolder;
        case TargetFile::Opening::cannotWrite: return EntryOutcome::cannotWrite;
    }

    const auto copied = copyData (decoder, file, declaredSize, progress);

    if (copied != EntryOutcome::written)
        return copied;

    switch (file.commit (Time (entry.modified), replacements, tag))
    {
        case TargetFile::Committed::written: return EntryOutcome::written;
        case TargetFile::Committed::unchanged: return EntryOutcome::unchanged;
        case TargetFile::Committed::failed: break;
    }

    return EntryOutcome::cannotWrite;
}

// Reading stops one byte past the size the entry declares: an entry that
// inflates beyond it is spoilt and will be thrown away, and reading on could
// fill the disk with it first. The decoder checks the data against the stored
// CRC-32 when it reaches the end, so the entry is good only once a read has
// given that end.
ArchiveExtraction::EntryOutcome ArchiveExtraction::copyData (EntryDecoder& reader, TargetFile& file,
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
                case EntryDecoder::ReadFailure::checksum: return EntryOutcome::checksumMismatch;
                case EntryDecoder::ReadFailure::size: return EntryOutcome::sizeMismatch;
                case EntryDecoder::ReadFailure::none:
                case EntryDecoder::ReadFailure::unreadable: return EntryOutcome::unreadable;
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
