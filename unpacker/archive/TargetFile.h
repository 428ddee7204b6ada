#pragma once

#include "archive/ExistingContent.h"
#include "archive/EntryPaths.h"
#include "archive/OutputFile.h"
#include "archive/DurableBatch.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <mutex>

/** The new content of one destination file. It is written under a temporary
    name beside the target and takes the target's place in one step once it
    is complete, so a failed, interrupted or killed entry leaves the old file
    as it was. The temporary file is removed on every path that does not move
    it.

    A regular file of the entry's size is compared with the data as it comes
    instead: while every byte matches nothing is written, and a file that
    already holds the whole entry is kept and only gets its time. At the first
    difference the bytes that matched are copied from the file into the
    temporary one and the data goes on there. */
class TargetFile
{
public:
    /** Temporary names are ".velmoor-" + 8 hex digits + ".tmp": short, so that
        a target whose name is as long as the system allows still has room
        beside it, and recognisably the program's own. */
    static bool isTemporaryName (const juce::String& fileName);

    /** The folders a run has written into, each cleared once of what an
        earlier, killed run left there. Shared by the decoder threads: folders
        are made one at a time, so that two threads making the same one (or
        folders in it) never see the other's half-made path fail theirs, and
        a folder is cleared before any thread writes into it. */
    class Folders
    {
    public:
        /** Makes the folder if it is missing and removes the temporary files
            in it, the first time the run writes into it; nothing else is
            touched. False when the folder cannot be made. */
        bool prepareOnce (const juce::File& folder);

        /** Makes the folder and any missing parents, as a folder entry asks. */
        void make (const juce::File& folder);

        /** The folder is gone; if it is needed again it is made again. */
        void forget (const juce::File& folder);

    private:
        std::mutex lock;
        EntryPaths::KeySet prepared; // as EntryPaths::keyOf gives them
    };

    enum class Opening
    {
        ok,
        folderInTheWay,
        readOnly,
        noParentFolder,
        cannotWrite
    };

    TargetFile (const juce::File& target, Folders&);
    ~TargetFile();

    TargetFile (const TargetFile&)            = delete;
    TargetFile& operator= (const TargetFile&) = delete;

    /** An empty folder in the way goes, as a file would; a read-only file, a
        folder with something in it, or a parent that cannot be made keeps its
        place and nothing is written. The size is what the entry declares. */
    Opening open (juce::int64 size);

    bool write (const void* data, size_t size);

    enum class Committed
    {
        written,
        unchanged,
        failed
    };

    /** The content is complete. An unchanged file only gets the time. A new
        file takes the target's place at once, since there is nothing to lose,
        and joins the batch, which syncs it. A replacement joins the batch,
        which moves it and gives it the time once its data is on the disk.
        The batch reports a failure with the tag. */
    Committed commit (juce::Time time, DurableBatch&, int tag);

private:
    bool startWriting();

    juce::File target;
    Folders& folders;
    juce::int64 size = 0;
    bool replaces    = false;
    std::unique_ptr<ExistingContent> existing; // while the data matches the target's
    std::unique_ptr<OutputFile> output;
};
