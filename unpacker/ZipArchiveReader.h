#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

/** One zip archive read entry by entry with libarchive's seekable zip reader,
    which takes the central directory as the list of entries (zip64 included,
    offsets corrected for data before the archive) and checks every entry's
    data against its CRC-32 and its declared sizes as it hands it out.

    The library neither checks an entry without data nor hands out the
    stored CRC-32 and attributes, so the central directory is also read on
    its own (CentralDirectory) and its records are taken where the library
    lists exactly those entries: an entry without data is good only if its
    record declares a CRC-32 of 0, and a folder attribute counts for the
    systems that have one. Without the records no such entry is good.

    The file is read through RegularFiles::open (JUCE's FileInputStream on
    Windows, so paths that Windows only knows in UTF-16 open there too). Only
    a regular file is read, and opening never waits. */
class ZipArchiveReader
{
public:
    explicit ZipArchiveReader (const juce::File& archive);
    ~ZipArchiveReader();

    ZipArchiveReader (const ZipArchiveReader&)            = delete;
    ZipArchiveReader& operator= (const ZipArchiveReader&) = delete;

    enum class EntryKind
    {
        file,
        folder,
        other
    };

    enum class HeaderProblem
    {
        none,
        nameNotUtf8, // flagged UTF-8, but its bytes are not
        inconsistent // local header and central directory disagree
    };

    struct Entry
    {
        std::string rawName; // the stored bytes, up to a NUL if it has one
        EntryKind kind           = EntryKind::file;
        HeaderProblem problem    = HeaderProblem::none;
        bool encrypted           = false;
        juce::int64 declaredSize = 0;
        juce::Time time; // the stored date and time, read as local time
    };

    /** False when the file is missing, not a regular file, or no zip archive
        the library can read. */
    bool isOpen() const noexcept { return state != nullptr; }

    /** Moves to the next entry, in the order the library finds them (by the
        position of their data in the file). False at the end and when the
        rest of the archive cannot be read. */
    bool nextEntry (Entry&);

    enum class ReadFailure
    {
        none,
        checksum,
        size,
        unreadable
    };

    /** Reads the current entry's data on: the number of bytes given, 0 at its
        end, or -1 when it failed. The first failure is final: the entry's
        data is spoilt and nothing more of it is handed out. */
    int read (void* buffer, int size);
    ReadFailure lastFailure() const noexcept { return failure; }

private:
    struct Handle;
    struct State;
    void takeDirectory (const juce::File&);
    bool emptyDataMatches() const;

    std::unique_ptr<State> state;
    ReadFailure failure = ReadFailure::none;
    bool entryFailed    = false;
};
