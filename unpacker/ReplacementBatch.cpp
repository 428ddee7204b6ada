#include "ReplacementBatch.h"
#include "EntryPaths.h"

using namespace juce;

namespace
{
    // Bounds on what a batch holds: its open files, and the data that a
    // commit may have to wait for.
    constexpr size_t maxFiles = 256;
    constexpr int64 maxBytes = 64 << 20;
}

ReplacementBatch::ReplacementBatch (std::function<void (int)> replacementFailed)
    : failed (std::move (replacementFailed))
{
}

ReplacementBatch::~ReplacementBatch() = default;

bool ReplacementBatch::holds (const File& target) const
{
    return ! waiting.empty() && targets.count (EntryPaths::keyOf (target)) != 0;
}

void ReplacementBatch::add (Replacement replacement)
{
    if (! replacement.output->startWriteBack())
    {
        failed (replacement.tag);
        return;
    }

    waitingBytes += replacement.size;
    targets.insert (EntryPaths::keyOf (replacement.target));
    waiting.push_back (std::move (replacement));

    if (waiting.size() >= maxFiles || waitingBytes >= maxBytes)
        commit();
}

// All syncs come before the first move: by then every file's write-back has
// long been under way, so the waits overlap instead of adding up.
void ReplacementBatch::commit()
{
    std::vector<bool> synced;
    synced.reserve (waiting.size());

    for (auto& replacement : waiting)
        synced.push_back (replacement.output->syncData());

    for (size_t i = 0; i < waiting.size(); ++i)
    {
        auto& replacement = waiting[i];

        if (! synced[i] || ! replacement.output->moveOver (replacement.target, replacement.time))
            failed (replacement.tag);
    }

    waiting.clear();    // the files that were not moved go with them
    targets.clear();
    waitingBytes = 0;
}
