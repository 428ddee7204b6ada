#include "ReplacementBatch.h"
#include "EntryPaths.h"

using namespace juce;

namespace
{
    // Bounds on what a batch holds: its open files, and the data that a
    // commit may have to wait for.
    constexpr size_t maxFiles = 256;
    constexpr size_t maxBytes = 64 << 20;
}

ReplacementBatch::ReplacementBatch (std::function<void (int)> replacementFailed)
    : failed (std::move (replacementFailed))
{
}

ReplacementBatch::~ReplacementBatch() = default;

bool ReplacementBatch::holds (const File& target) const
{
    for (const auto& replacement : waiting)
        if (replacement.target == target)
            return true;

    return false;
}

void ReplacementBatch::add (Replacement replacement)
{
    if (! replacement.output->startWriteBack())
    {
        failed (replacement.tag);
        return;
    }

    waitingBytes += replacement.size;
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
        synced.push_back (replacement.output->syncData() && replacement.output->close());

    for (size_t i = 0; i < waiting.size(); ++i)
    {
        auto& replacement = waiting[i];

        if (synced[i] && EntryPaths::replaceWith (replacement.temporary->getFile(), replacement.target))
            FileTimes::set (replacement.target, replacement.time);
        else
            failed (replacement.tag);
    }

    waiting.clear();    // the temporary files that were not moved go with them
    waitingBytes = 0;
}
