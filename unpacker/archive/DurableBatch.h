#pragma once

#include "archive/EntryPaths.h"
#include "archive/OutputFile.h"

#include <functional>
#include <memory>
#include <thread>
#include <vector>

/** Complete files on their way to the disk, synced in batches. A
    replacement's data must be on the disk before it takes an old file's
    place, or a power loss could leave a target that is neither the old file
    nor the new one; a new file is in its place already, and only has to be
    on the disk before the run ends. Syncing a batch together costs one wait
    for the disk per batch instead of one per file: on Linux one syncfs of
    each file system the batch wrote to (which also writes the folders that
    name the files), after the write-back that each large file started as it
    was written; on Windows FlushFileBuffers for each file. A full batch is
    synced and its replacements moved on a thread of its own while the next
    one fills.

    One batch belongs to one thread; the decoder threads each have their
    own, so that their syncs and moves run side by side. */
class DurableBatch
{
public:
    struct Written
    {
        std::unique_ptr<OutputFile> output; // complete; a replacement's is removed if never moved
        juce::File target;
        juce::Time time; // the target's once a replacement is moved
        juce::int64 size = 0;
        int tag          = 0; // handed to the failure callback
        bool replaces    = false;
    };

    /** What a batch holds at most before it is handed over: files, each
        synced and moved on its own, and the data its sync may wait for. */
    struct Limits
    {
        size_t files;
        juce::int64 bytes;
    };

    static constexpr Limits defaultLimits { 1024, (juce::int64) 64 << 20 };

    /** Called, on the thread that adds and commits, with the tag of each file
        that could not be synced or moved: a replacement's target keeps the
        old file, and a new file is removed again. */
    DurableBatch (std::function<void (int tag)> writeFailed, Limits = defaultLimits);

    /** Waits for a batch that is being moved; the replacements still waiting
        are dropped (the old files stay), the new files stay where they are. */
    ~DurableBatch();

    DurableBatch (const DurableBatch&)            = delete;
    DurableBatch& operator= (const DurableBatch&) = delete;

    /** True when a file for this target is waiting or being synced. */
    bool holds (const juce::File& target) const;

    /** Keeps the file, finishing a replacement first (which starts its
        write-back); once the batch holds enough, it is handed over. */
    void add (Written);

    /** Syncs every file added so far and moves the replacements, and returns
        once they are all on the disk and in place (or reported). */
    void commit();

private:
    struct Moving
    {
        std::vector<Written> files;
        std::vector<int> failedTags;
    };

    static void syncAndMove (Moving&);
    void handOver();
    void waitForTheMove();

    std::function<void (int)> failed;
    const Limits limits;
    std::vector<Written> waiting;
    EntryPaths::KeySet waitingTargets, movingTargets;
    juce::int64 waitingBytes = 0;
    std::unique_ptr<Moving> moving; // only the mover touches it until it is joined
    std::thread mover;
};
