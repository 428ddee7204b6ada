#pragma once

#include "archive/ArchiveFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/** A zip archive's central directory: the one list of its entries, in the
    directory's order, as unzip, 7-Zip and the readers of Go and Python take
    it. The end record is searched over the whole range the format allows (its
    comment can be 65,535 bytes long), a zip64 end record is taken where its
    locator points to one, and data before the archive (a self-extractor's
    stub, an archive appended to another file) is found by the shift of the
    directory from where its end record says it is, as unzip finds it. Every
    offset and length is checked against the file's size before it is used.

    Each entry keeps what its data and its name need, in about 56 bytes plus
    its name; a directory with more than maxEntries records counts as
    unreadable. What an entry declares is taken as it is: its local header and
    its data are checked when it is decoded (EntryDecoder). */
class ZipDirectory
{
public:
    struct Entry
    {
        std::uint64_t compressedSize     = 0;
        std::uint64_t uncompressedSize   = 0;
        std::uint64_t localHeaderOffset  = 0; // corrected for data before the archive
        std::int64_t modified            = 0; // milliseconds since 1970, UTC
        std::uint32_t crc32              = 0;
        std::uint32_t externalAttributes = 0;
        std::uint32_t nameAt             = 0; // in the names of the directory
        std::uint16_t nameLength         = 0;
        std::uint16_t unicodeNameLength  = 0; // a Unicode Path field's name, stored after the raw name
        std::uint16_t flags              = 0;
        std::uint16_t method             = 0;
        std::uint8_t madeBy              = 0; // the system in "version made by"
    };

    /** More records than this are not read: far above what any sound
        library ships, and a bound on what a hostile directory can make the
        program allocate. */
    static constexpr size_t maxEntries = (size_t) 1 << 22;

    /** Nothing when no directory can be found, or it cannot be read in full. */
    static std::optional<ZipDirectory> read (const ArchiveFile&);

    const std::vector<Entry>& entries() const noexcept { return list; }

    /** Every byte of the stored name, as the local header must repeat it. */
    std::string_view rawName (const Entry& e) const noexcept { return { names.data() + e.nameAt, e.nameLength }; }

    /** The UTF-8 name of a Unicode Path field (0x7075) whose CRC-32 is that of
        the raw name; empty when there is none. */
    std::string_view unicodeName (const Entry& e) const noexcept
    {
        return { names.data() + e.nameAt + e.nameLength, e.unicodeNameLength };
    }

private:
    friend class DirectoryParser;
    std::vector<Entry> list;
    std::string names;
};
