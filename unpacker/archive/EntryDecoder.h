#pragma once

#include "archive/ArchiveFile.h"
#include "archive/EntryCodecs.h"
#include "archive/ZipDirectory.h"

#include <memory>
#include <vector>

/** One entry's data, decoded on its own from its local header's offset: it
    has its own read-ahead, its own codec state and its own checks, and shares
    nothing with any other entry but the open archive and the directory, both
    only read. A failure in one entry touches no other, whatever the entry
    declares.

    The local header must repeat its directory record (name, method,
    encryption, and the CRC-32 and sizes unless a data descriptor after the
    data carries them); the data is good only once it has ended with exactly
    the declared size and CRC-32 (which must then also be the descriptor's). */
class EntryDecoder
{
public:
    /** The memory is where a decoder that holds the entry whole takes what it
        needs; without it every entry is streamed. */
    EntryDecoder (const ArchiveFile&, const ZipDirectory&, const ZipDirectory::Entry&,
                  EntryCodecs::WholeEntryMemory* = nullptr);
    ~EntryDecoder();

    EntryDecoder (const EntryDecoder&)            = delete;
    EntryDecoder& operator= (const EntryDecoder&) = delete;

    enum class Opening
    {
        ok,
        inconsistentHeaders, // no local header where the directory says, or one that disagrees
        unreadable           // data beyond the end of the archive, or a method not read
    };

    /** Reads and checks the local header. Only an entry that opened ok is read. */
    Opening open();

    enum class ReadFailure
    {
        none,
        checksum, // the data is spoilt: another CRC-32, or a stream that cannot be decoded
        size,     // more or less data than it declares
        unreadable
    };

    /** The entry's data on from where the last read ended: the number of
        bytes given, 0 at its end once every check has passed, or -1 when it
        failed. The first failure is final. */
    int read (void* buffer, int size);
    ReadFailure lastFailure() const noexcept { return failure; }

private:
    class Input;
    bool localHeaderMatches (const std::uint8_t* header, const std::uint8_t* variable, size_t variableLength) const;
    ReadFailure finalCheck() const;
    bool descriptorMatches() const;

    const ArchiveFile& file;
    const ZipDirectory& directory;
    const ZipDirectory::Entry& entry;
    EntryCodecs::WholeEntryMemory* const wholeEntryMemory;
    std::unique_ptr<Input> input;
    std::unique_ptr<EntryCodecs::Codec> codec;
    juce::int64 descriptorAt = -1; // where the data descriptor lies, if the entry has one
    std::uint64_t produced   = 0;
    std::uint32_t crc        = 0;
    ReadFailure failure      = ReadFailure::none;
    bool ended               = false;
};
