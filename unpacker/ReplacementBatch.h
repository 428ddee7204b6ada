#pragma once

#include "OutputFile.h"

#include <functional>
#include <memory>
#include <set>
#include <vector>

/** Complete new files waiting to take the places of existing ones. A new
    file's data must be on the disk before it replaces an old one, or a power
    loss could leave a target that is neither the old file nor the new one.
    Syncing them together, with each one's write-back started as it was
    written, costs one wait for the disk per batch instead of one per file.
    Files that replace nothing need no such wait and never come here. */
class ReplacementBatch
{
public:
    struct Replacement
    {
        std::unique_ptr<OutputFile> output;   // complete, still open; removed if never moved
        juce::File target;
        juce::Time time;                       // the target's once the file is moved
        juce::int64 size = 0;
        int tag = 0;                           // handed to the failure callback
    };

    /** Called with the tag of each replacement that could not be synced or
        moved; its target keeps the old file. */
    explicit ReplacementBatch (std::function<void (int tag)> replacementFailed);

    /** Whatever is still waiting is dropped: the old files stay. */
    ~ReplacementBatch();

    ReplacementBatch (const ReplacementBatch&) = delete;
    ReplacementBatch& operator= (const ReplacementBatch&) = delete;

    /** True when a replacement of this target is waiting. */
    bool holds (const juce::File& target) const;

    /** Starts the file's write-back and keeps it; commits the batch once it
        holds enough. */
    void add (Replacement);

    /** Syncs every waiting file, then moves each over its target. */
    void commit();

private:
    std::function<void (int)> failed;
    std::vector<Replacement> waiting;
    std::set<juce::String> targets;
    juce::int64 waitingBytes = 0;
};
