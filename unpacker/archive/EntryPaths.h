#pragma once

#include <juce_core/juce_core.h>
#include <optional>
#include <unordered_set>

/** Where manifest lines and zip entries land on disk, and how a finished
    file takes the place of an old one. */
namespace EntryPaths
{
    /** A path as the child-path rule of this system reads it. Both "/" and
        "\" separate folders in manifests and archives; on Linux "\" is
        turned into "/", on Windows both already separate. */
    juce::String withNativeSeparators (const juce::String& path);

    /** The archive that a manifest line names, resolved against the
        Resources folder. The line may leave that folder. */
    juce::File archiveFor (const juce::File& resourcesFolder, const juce::String& manifestLine);

    struct EntryTarget
    {
        juce::File file;
        bool isFolder = false;
    };

    /** The place of a zip entry below the destination folder. Nothing is
        returned for a name that would land outside it: ".." steps that
        climb out, absolute paths, drive letters. */
    std::optional<EntryTarget> targetFor (const juce::File& destinationFolder, const juce::String& entryName);

    /** A file that the program must leave alone. On Linux that is a mode
        without any write bit, whoever runs the program: root, too, may not
        replace it, just as the read-only attribute holds for every user on
        Windows. */
    bool isReadOnly (const juce::File& file);

    /** A path as the system compares paths: two names of the same file give
        the same key (on Windows, letters of either case, and names with or
        without the dots and spaces Windows drops at their ends). */
    juce::String keyOf (const juce::File&);

    /** Keys looked up by hash: paths below one folder share a long start,
        which a comparison of strings in order walks for every look. */
    struct KeyHash
    {
        size_t operator() (const juce::String& key) const noexcept { return (size_t) key.hash(); }
    };

    using KeySet = std::unordered_set<juce::String, KeyHash>;

    /** What is in a target's place, from one look at it. A link, to whatever,
        is "other": it is never read through or kept as if it were the file. */
    struct TargetState
    {
        enum class Kind
        {
            absent,
            regularFile,
            other
        };
        Kind kind        = Kind::other;
        bool readOnly    = false; // as isReadOnly() says, for a regular file
        juce::int64 size = 0;
    };

    TargetState stateOf (const juce::File& target);

    /** Moves a complete file over the target in one step, so that the target
        is always either the old file or the new one. */
    bool replaceWith (const juce::File& completeFile, const juce::File& target);
}
