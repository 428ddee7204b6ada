// Written files synced in batches, each batch on a mover thread of its own
// while its owner fills the next; replacements moved once synced.
#include "archive/DurableBatch.h"
#include "archive/EntryPaths.h"

#if ! JUCE_WINDOWS
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace juce;

namespace
{
#if JUCE_WINDOWS
    // Windows has no call that syncs a volume for a program without rights
    // over it: each file is flushed on its own.
    bool syncFileSystemsOf (const std::vector<File>&)
    {
        return false;
    }
#else
    // One syncfs per file system the folders lie on: it writes out what is
    // still cached of every file there and the folders that name them, and
    // commits the journal once. False when any fails.
    bool syncFileSystemsOf (const std::vector<File>& folders)
    {
        std::set<dev_t> synced;
        bool ok = true;

        for (const auto& folder : folders)
        {
            const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat info;

            if (fd < 0 || ::fstat (fd, &info) != 0)
                ok = false;
            else if (synced.insert (info.st_dev).second && ::syncfs (fd) != 0)
                ok = false;

            if (fd >= 0)
                ::close (fd);
        }

        return ok;
    }
#endif

    std::vector<File> foldersOf (const std::vector<DurableBatch::Written>& files)
    {
        EntryPaths::KeySet keys;
        std::vector<File> folders;

        for (const auto& written : files)
            if (keys.insert (EntryPaths::keyOf (written.target.getParentDirectory())).second)
                folders.push_back (written.target.getParentDirectory());

        return folders;
    }
}

DurableBatch::DurableBatch (std::function<void (int)> writeFailed, Limits batchLimits)
    : failed (std::move (writeFailed)), limits (batchLimits)
{
}

DurableBatch::~DurableBatch()
{
    if (mover.joinable())
        mover.join();
}

bool DurableBatch::holds (const File& target) const
{
    const auto key = EntryPaths::keyOf (target);
    return waitingTargets.count (key) != 0 || movingTargets.count (key) != 0;
}

void DurableBatch::add (Written written)
{
    if (written.replaces && ! written.output->finish (written.time))
    {
        failed (written.tag);
        return;
    }

    waitingBytes += written.size;
    waitingTargets.insert (EntryPaths::keyOf (written.target));
    waiting.push_back (std::move (written));

    if (waiting.size() >= limits.files || waitingBytes >= limits.bytes)
        handOver();
}

void DurableBatch::commit()
{
    handOver();
    waitForTheMove();
}

// One batch moves at a time: the next one waits for it, so that the disk
// gets the batches in order and no more than two are ever open.
void DurableBatch::handOver()
{
    waitForTheMove();

    if (waiting.empty())
        return;

    moving        = std::make_unique<Moving>();
    moving->files = std::move (waiting);
    movingTargets = std::move (waitingTargets);
    waiting.clear();
    waitingTargets.clear();
    waitingBytes = 0;

    mover = std::thread (syncAndMove, std::ref (*moving));
}

void DurableBatch::waitForTheMove()
{
    if (! mover.joinable())
        return;

    mover.join();

    for (const auto tag : moving->failedTags)
        failed (tag);

    moving = nullptr; // the replacements that were not moved go with it
    movingTargets.clear();
}

// The whole batch is synced before the first move: by then every large
// file's write-back has long been under way, so the waits overlap instead of
// adding up. Where the file systems cannot be synced as a whole, each file
// is. The moves are made durable by a second sync of the same kind.
void DurableBatch::syncAndMove (Moving& batch)
{
    const auto folders   = foldersOf (batch.files);
    const bool allSynced = syncFileSystemsOf (folders);
    bool anyMoved        = false;

    for (auto& written : batch.files)
    {
        const bool synced = allSynced || written.output->syncData();

        if (! written.replaces)
        {
            if (! synced)
            {
                written.target.deleteFile();
                batch.failedTags.push_back (written.tag);
            }

            continue;
        }

        if (synced && written.output->moveOver (written.target, written.time))
            anyMoved = true;
        else
            batch.failedTags.push_back (written.tag);
    }

    if (anyMoved)
        syncFileSystemsOf (folders);
}
