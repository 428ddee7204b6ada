// Unpacking one archive into the destination: decodeJobs() hands the plan's
// jobs to the decoder threads, extractEntry() decides what becomes of each
// entry and says why it skipped one, copyData() moves its data.
#include "archive/ArchiveExtraction.h"
#include "ThreadRules.h"
#include "archive/ZipFormat.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

using namespace juce;

namespace
{
    constexpr int copyBufferSize = 8192;
}

// The bytes every thread has written, summed and published one chunk at a
// time, so that what is published never goes down.
class ArchiveExtraction::Progress
{
public:
    Progress (double totalBytes, const std::function<void (double)>& publishPercentage)
        : total (totalBytes), publish (publishPercentage)
    {
    }

    void add (int64 bytes)
    {
        const std::lock_guard<std::mutex> held (lock);
        written += (double) bytes;
        publish (written * 100.0 / total);
    }

private:
    std::mutex lock;
    const double total;
    double written = 0.0;
    const std::function<void (double)>& publish;
};

// What one decoder thread keeps from entry to entry: its copy buffer and its
// batch of files on their way to the disk, with the tags of those that did
// not get there.
struct ArchiveExtraction::DecoderState
{
    explicit DecoderState (DurableBatch::Limits limits)
        : batch ([this] (int tag) { failedTags.push_back (tag); }, limits)
    {
    }

    HeapBlock<char> buffer { (size_t) copyBufferSize };
    std::vector<int> failedTags;
    DurableBatch batch;
};

ArchiveExtraction::ArchiveExtraction (const File& destinationFolder,
                                      std::function<bool()> stopTest,
                                      std::function<void (double)> publish,
                                      int decoderThreads)
    : destination (destinationFolder),
      shouldStop (std::move (stopTest)),
      publishPercentage (std::move (publish)),
      threads (jlimit (1, 64, decoderThreads))
{
}

struct ArchiveExtraction::Archive
{
    const ArchiveFile& file;
    const ZipDirectory& directory;
    const ExtractionPlan& plan;
};

namespace
{
    using Outcome = ArchiveExtraction::EntryOutcome;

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

    Outcome outcomeOf (ExtractionPlan::Unplaced why)
    {
        switch (why)
        {
            case ExtractionPlan::Unplaced::nameNotUtf8: return Outcome::nameNotUtf8;
            case ExtractionPlan::Unplaced::outsideDestination: return Outcome::outsideDestination;
            case ExtractionPlan::Unplaced::reservedName: return Outcome::reservedName;
            case ExtractionPlan::Unplaced::no: break;
        }

        return Outcome::stopped;
    }

    // Sizes beyond this are no size a file can have; the entry is spoilt.
    constexpr std::uint64_t largestSize = (std::uint64_t) std::numeric_limits<int64>::max() / 2;

    // The work on the calling thread and on count - 1 threads beside it,
    // all of which have ended when this returns.
    void runOnThreads (int count, const std::function<void()>& work)
    {
        std::vector<std::thread> others;
        const auto joinAll = [&others] {
            for (auto& t : others)
                t.join();
        };

        try
        {
            for (int i = 1; i < count; ++i)
                others.emplace_back (work);
        }
        catch (...)
        {
            // Fewer threads than asked for: the work is still done.
        }

        work();
        joinAll();
    }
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

        ExtractionPlan plan (*directory, destination);

        if (threads > 1)
            plan.spreadOverFolders();

        std::vector<EntryOutcome> outcomes (plan.entries(), EntryOutcome::stopped);

        for (size_t i = 0; i < plan.entries(); ++i)
            if (plan.whyUnplaced (i) != ExtractionPlan::Unplaced::no)
                outcomes[i] = outcomeOf (plan.whyUnplaced (i));

        Progress progress (totalOf (*directory), publishPercentage);
        decodeJobs ({ *file, *directory, plan }, progress, outcomes);
        return outcomes;
    }
    catch (...)
    {
        return {};
    }
}

// Each thread takes the next job until none is left or a quit request
// comes, and syncs what it wrote before it ends: all of this archive's files
// are on the disk and in place before it counts as done, also when a quit
// request cut it short. Each entry's outcome is written by the one thread
// that took its job.
void ArchiveExtraction::decodeJobs (const Archive& archive, Progress& progress, std::vector<EntryOutcome>& outcomes)
{
    std::atomic<size_t> nextJob { 0 };
    const DurableBatch::Limits limits { jmax ((size_t) 128, (size_t) 1024 / (size_t) threads),
                                        jmax ((int64) 8 << 20, ((int64) 64 << 20) / threads) };

    runOnThreads (threads, [&] {
        try
        {
            DecoderState state (limits);

            for (auto job = nextJob++; job < archive.plan.jobs() && ! shouldStop(); job = nextJob++)
            {
                for (const auto index : archive.plan.entriesOf (job))
                {
                    if (shouldStop())
                        break;

                    auto outcome = EntryOutcome::unreadable;

                    try
                    {
                        outcome = extractEntry (archive, index, progress, state);
                    }
                    catch (...)
                    {
                    }

                    outcomes[index] = outcome;
                }
            }

            state.batch.commit();

            for (const auto tag : state.failedTags)
                outcomes[(size_t) tag] = EntryOutcome::cannotWrite;
        }
        catch (...)
        {
        }
    });
}

ArchiveExtraction::EntryOutcome ArchiveExtraction::extractEntry (const Archive& archive, size_t index,
                                                                 Progress& progress, DecoderState& state)
{
    const auto& entry  = archive.directory.entries()[index];
    const auto& target = archive.plan.target (index);
    const auto kind    = archive.plan.kind (index);

    EntryDecoder decoder (archive.file, archive.directory, entry, &wholeEntryMemory);
    const auto opening = decoder.open();

    if (opening == EntryDecoder::Opening::inconsistentHeaders)
        return EntryOutcome::inconsistentHeaders;

    if (kind == ExtractionPlan::Kind::folder)
    {
        folders.make (target);
        return EntryOutcome::folderMade;
    }

    if (kind != ExtractionPlan::Kind::file)
        return EntryOutcome::notAFileOrFolder;

    if ((entry.flags & ZipFormat::Flag::encrypted) != 0)
        return EntryOutcome::encrypted;

    if (opening == EntryDecoder::Opening::unreadable)
        return EntryOutcome::unreadable;

    if (entry.uncompressedSize > largestSize)
        return EntryOutcome::sizeMismatch;

    const auto declaredSize = (int64) entry.uncompressedSize;

    // A file for the same target still waiting would land after this entry,
    // and this one must see what the earlier entry left. Entries for the
    // same place are in one job, so that file is in this thread's batch.
    if (state.batch.holds (target))
        state.batch.commit();

    TargetFile file (target, folders);

    switch (file.open (declaredSize))
    {
        case TargetFile::Opening::ok: break;
        case TargetFile::Opening::folderInTheWay: return EntryOutcome::folderInTheWay;
        case TargetFile::Opening::readOnly: return EntryOutcome::readOnly;
        case TargetFile::Opening::noParentFolder: return EntryOutcome::noParentFolder;
        case TargetFile::Opening::cannotWrite: return EntryOutcome::cannotWrite;
    }

    const auto copied = copyData (decoder, file, declaredSize, progress, state);

    if (copied != EntryOutcome::written)
        return copied;

    switch (file.commit (Time (entry.modified), state.batch, (int) index))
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
                                                             int64 declaredSize, Progress& progress,
                                                             DecoderState& state)
{
    int64 copied = 0;

    for (;;)
    {
        if (shouldStop())
            return EntryOutcome::stopped;

        const auto wanted = (int) jmin ((int64) copyBufferSize, declaredSize + 1 - copied);
        const int numRead = reader.read (state.buffer.get(), wanted);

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

        if (! file.write (state.buffer.get(), (size_t) numRead))
            return EntryOutcome::cannotWrite;

        copied += numRead;
        progress.add (numRead);

        if (copied > declaredSize)
            return EntryOutcome::sizeMismatch;
    }
}
