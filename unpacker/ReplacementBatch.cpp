// Replacements synced and moved in batches, each batch on a mover thread of
// its own while the worker fills the next.
#include "ReplacementBatch.h"
#include "EntryPaths.h"

using namespace juce;

namespace
{
    // Bounds on what a batch holds: its files, each synced and moved on its
    // own, and the data that its sync may have to wait for.
    constexpr size_t maxFiles = 1024;
    constexpr int64 maxBytes  = 64 << 20;
}

ReplacementBatch::ReplacementBatch (std::function<void (int)> replacementFailed)
    : failed (std::move (replacementFailed))
{
}

ReplacementBatch::~ReplacementBatch()
{
    if (mover.joinable())
        mover.join();
}

bool ReplacementBatch::holds (const File& target) const
{
    const auto key = EntryPaths::keyOf (target);
    return waitingTargets.count (key) != 0 || movingTargets.count (key) != 0;
}

void ReplacementBatch::add (Replacement replacement)
{
    if (! replacement.output->finish (replacement.time))
    {
        failed (replacement.tag);
        return;
    }

    waitingBytes += replacement.size;
    waitingTargets.insert (EntryPaths::keyOf (replacement.target));
    waiting.push_back (std::move (replacement));

    if (waiting.size() >= maxFiles || waitingBytes >= maxBytes)
        handOver();
}

void ReplacementBatch::commit()
{
    handOver();
    waitForTheMove();
}

// One batch moves at a time: the next one waits for it, so that the disk
// gets the batches in order and no more than two are ever open.
void ReplacementBatch::handOver()
{
    waitForTheMove();

    if (waiting.empty())
        return;

    moving               = std::make_unique<Moving>();
    moving->replacements = std::move (waiting);
    movingTargets        = std::move (waitingTargets);
    waiting.clear();
    waitingTargets.clear();
    waitingBytes = 0;

    mover = std::thread (syncAndMove, std::ref (*moving));
}

void ReplacementBatch::waitForTheMove()
{
    if (! mover.joinable())
        return;

    mover.join();

    for (const auto tag : moving->failedTags)
        failed (tag);

    moving = nullptr; // the files that were not moved go with it
    movingTargets.clear();
}

// All syncs come before the first move: by then every file's write-back has
// long been under way, so the waits overlap instead of adding up.
void ReplacementBatch::syncAndMove (Moving& batch)
{
    std::vector<bool> synced;
    synced.reserve (batch.replacements.size());

    for (auto& replacement : batch.replacements)
        synced.push_back (replacement.output->syncData());

    for (size_t i = 0; i < batch.replacements.size(); ++i)
    {
        auto& replacement = batch.replacements[i];

        if (! synced[i] || ! replacement.output->moveOver (replacement.target, replacement.time))
            batch.failedTags.push_back (replacement.tag);
    }
}
