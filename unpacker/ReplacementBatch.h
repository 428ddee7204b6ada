#pragma once

#include "OutputFile.h"

#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

/** Complete new files waiting to take the places of existing ones. A new
    file's data must be on the disk before it replaces an old one, or a power
    loss could leave a target that is neither the old file nor the new one.
    Syncing them together, with each one's write-back started as it was
    written, costs one wait for the disk per batch instead of one per file,
    and a full batch is synced and moved on a thread of its own while the
    next one fills. Files that replace nothing need no such wait and never
    come here. */
class ReplacementBatch
{
public:
    struct Replacement
    {
        std::unique_ptr<OutputFile> output; // complete; removed if never moved
        juce::File target;
        juce::Time time; // the target's once the file is moved
        juce::int64 size = 0;
        int tag          = 0; // handed to the failure callback
    };

    /** Called, on the thread that adds and commits, with the tag of each
        replacement that could not be synced or moved; its target keeps the
        old file. */
    explicit ReplacementBatch (std::function<void (int tag)> replacementFailed);

    /** Waits for a batch that is being moved; what is still waiting is
        dropped, and the old files stay. */
    ~ReplacementBatch();

    ReplacementBatch (const ReplacementBatch&)            = delete;
    ReplacementBatch& operator= (const ReplacementBatch&) = delete;

    /** True when a replacement of this target is waiting or being moved. */
    bool holds (const juce::File& target) const;

    /** Finishes the file (which starts its write-back) and keeps it; once
        the batch holds enough, it is handed over to be moved. */
    void add (Replacement);

    /** Moves every replacement added so far, and returns once they are all
        in place (or reported). */
    void commit();

private:
    struct Moving
    {
        std::vector<Replacement> replacements;
        std::vector<int> failedTags;
    };

    static void syncAndMove (Moving&);
    void handOver();
    void waitForTheMove();

    std::function<void (int)> failed;
    std::vector<Replacement> waiting;
    std::set<juce::String> waitingTargets, movingTargets;
    juce::int64 waitingBytes = 0;
    std::unique_ptr<Moving> moving; // only the mover touches it until it is joined
    std::thread mover;
};
