#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** The fields of a zip archive's central directory that libarchive reads but
    does not hand out: each record's declared CRC-32, the system it was made
    on and its external attributes. The directory is found as libarchive's
    seekable reader finds it (the last end record in the final 16 KiB, a
    zip64 end record where its locator is valid, and offsets corrected for
    data before the archive), so that its records can be matched with the
    entries the library lists. */
namespace CentralDirectory
{
    struct Record
    {
        std::string rawName; // the stored bytes, up to a NUL if it has one
        std::uint32_t crc32              = 0;
        std::uint64_t compressedSize     = 0;
        std::uint64_t uncompressedSize   = 0;
        int madeBySystem                 = 0;
        std::uint32_t externalAttributes = 0;
        std::int64_t localHeaderOffset   = 0; // corrected for leading data
    };

    /** More records than this are not kept: the directory then counts as
        unreadable. Far above what any sound library ships. */
    constexpr size_t maxRecords = (size_t) 1 << 22;

    /** The records in the order libarchive lists the entries: by local header
        offset, a later record at the same offset dropped. Nothing when the
        directory cannot be found or read in full. Memory grows only with the
        records actually present, never with a count the archive declares. */
    std::optional<std::vector<Record>> read (juce::InputStream&);

    /** True for an entry made on a system with MS-DOS attributes (MS-DOS and
        OS/2 FAT, OS/2 HPFS, Windows NTFS, VFAT) whose directory attribute is
        set. */
    bool hasFolderAttribute (const Record&);

    /** True when the local header of the record, and its data descriptor if
        the local header announces one, declare a CRC-32 of 0: the only one
        that matches no data. */
    bool localChecksumsAreZero (juce::InputStream&, const Record&);
}
