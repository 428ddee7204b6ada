#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <set>

/** The new content of one destination file. It is written under a temporary
    name beside the target and takes the target's place in one step once it
    is complete, so a failed, interrupted or killed entry leaves the old file
    as it was. The temporary file is removed on every path that does not move
    it. */
class TargetFile
{
public:
    /** Temporary names are ".velmoor-" + 8 hex digits + ".tmp": short, so that
        a target whose name is as long as the system allows still has room
        beside it, and recognisably the program's own. */
    static bool isTemporaryName (const juce::String& fileName);

    /** The folders a run has written into, each cleared once of what an
        earlier, killed run left there. */
    class Folders
    {
    public:
        /** Removes the temporary files in the folder, the first time the run
            writes into it. Nothing else is touched. */
        void clearLeftoversOnce (const juce::File& folder);

    private:
        std::set<juce::String> cleared;
    };

    enum class Opening { ok, folderInTheWay, readOnly, noParentFolder, cannotWrite };

    TargetFile (const juce::File& target, Folders&);
    ~TargetFile();

    TargetFile (const TargetFile&) = delete;
    TargetFile& operator= (const TargetFile&) = delete;

    /** An empty folder in the way goes, as a file would; a read-only file, a
        folder with something in it, or a parent that cannot be made keeps its
        place and nothing is written. */
    Opening open();

    bool write (const void* data, size_t size);

    /** Moves the complete content over the target and gives it the time;
        false when it could not be written out or moved. */
    bool commit (juce::Time time);

private:
    juce::File target;
    Folders& folders;
    std::unique_ptr<juce::TemporaryFile> temporary;
    std::unique_ptr<juce::FileOutputStream> output;
};
