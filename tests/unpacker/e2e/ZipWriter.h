#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmoor_e2e
{

    /** A date and time as a zip entry stores it (two-second steps, local time). */
    struct DosTime
    {
        int year = 2020, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    };

    /** Compressed bytes made elsewhere (by a codec's own tool or library), stored
    with the method number that names their codec. */
    struct RawMethod
    {
        unsigned method = 0;
        std::string bytes;
    };

    struct ZipEntrySpec
    {
        std::string name; // stored exactly as given
        std::string data;
        DosTime time;
        bool deflate     = false;
        bool corruptData = false;             // spoil the compressed bytes half-way through
        std::optional<uint64_t> declaredSize; // the size the headers claim, if not the data's (32 bits unless zip64)
        std::optional<uint64_t>
            storedSize;       // the compressed size the headers claim, if not the stored bytes' (32 bits unless zip64)
        bool utf8Flag = true; // general purpose bit 11
        std::optional<uint32_t> storedCrc;          // the CRC-32 the headers claim, if not the data's
        unsigned madeBy = 0;                        // the system in "version made by": 0 MS-DOS, 3 Unix, 10 NTFS
        std::optional<uint32_t> externalAttributes; // default: 0x10 for names ending in "/", else 0
        bool zip64 = false;           // sizes and offset in a zip64 extra field, 0xffffffff in the headers
        std::optional<RawMethod> raw; // already compressed data, in place of data's own bytes
        bool encrypted      = false;  // general purpose bit 0 (the data is not really encrypted)
        bool dataDescriptor = false;  // bit 3: CRC and sizes zero in the local header, in a descriptor after the data
        std::string extra;            // more extra fields, in the local header and the directory alike
    };

    /** How the end of the archive is laid out, for archives that no tool writes. */
    struct ZipLayout
    {
        std::string leadingData;                    // bytes before the first entry; offsets are not adjusted for them
        std::optional<uint16_t> declaredEntryCount; // the end record's count, if not the real one
        bool spoilFirstDirectorySignature = false;  // one wrong byte in the first central directory entry
        size_t trailingSize               = 0;      // bytes after the end record (no comment says they are there)
        bool zip64End                     = false;  // zip64 end record and locator before the classic end record
        bool invalidClassicEnd = false; // the classic end record's counts disagree (zip64End keeps it readable)
        bool reversedDirectory = false; // the central directory lists the entries last first
        std::string comment;            // the archive's comment, after the end record (up to 65,535 bytes)
    };

    /** Writes a zip archive from a list of entries, with full control over names
    and times, so tests can make archives that no zip tool would. */
    void writeZip (const std::filesystem::path& archive,
                   const std::vector<ZipEntrySpec>& entries,
                   const ZipLayout& layout = {});

    /** The same archive as bytes. */
    std::string zipBytes (const std::vector<ZipEntrySpec>& entries, const ZipLayout& layout = {});

    /** Appends a little-endian field, as every zip record stores its numbers. */
    void put16 (std::string& out, unsigned v);
    void put32 (std::string& out, uint32_t v);
    void put64 (std::string& out, uint64_t v);

    /** Extra fields as tools write them: a Unicode Path field (0x7075) for the
    stored name, with the CRC-32 of that name unless another is given; an
    extended timestamp (0x5455) and NTFS times (0x000a) with a modification
    time in seconds since 1970. */
    std::string unicodePathField (const std::string& storedName,
                                  const std::string& utf8Name,
                                  std::optional<uint32_t> nameCrc = std::nullopt);
    std::string extendedTimestampField (uint32_t modified);
    std::string ntfsTimesField (int64_t modified);

    /** Bytes that do not compress, the same for the same seed. */
    std::string noisy (size_t size, unsigned seed = 7);

}
