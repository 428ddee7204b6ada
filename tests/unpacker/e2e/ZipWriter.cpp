/*
 * Builds ZIP archives in memory, field by field, including ones whose fields contradict each other
 * on request. zipBytes goes through the entries once, appending header, name and data to the body
 * while keeping each central directory record aside; it then joins the records and adds the end
 * records. Offsets count from the start of the body, so they must be taken before the bytes they
 * point to are appended. writeZip puts the result on disk, and the field builders at the end make
 * extra fields that fit into an entry's extra.
 */
#include "ZipWriter.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace velmoor_e2e
{
    // Low byte first, as ZIP wants: 0x1234 is written as 34 12. Higher bits are dropped, so a
    // length above 65535 would wrap.
    void put16 (std::string& out, unsigned v)
    {
        out.push_back ((char) (v & 0xff));
        out.push_back ((char) ((v >> 8) & 0xff));
    }

    void put32 (std::string& out, uint32_t v)
    {
        put16 (out, v & 0xffff);
        put16 (out, v >> 16);
    }

    void put64 (std::string& out, uint64_t v)
    {
        put32 (out, (uint32_t) v);
        put32 (out, (uint32_t) (v >> 32));
    }

    namespace
    {
        // Hour from bit 11, minute from bit 5, seconds halved: 05:06:08 gives 10240 + 192 + 4 =
        // 10436.
        unsigned dosTime (const DosTime& t) { return (unsigned) ((t.hour << 11) | (t.minute << 5) | (t.second / 2)); }
        // Years count from 1980 in seven bits, so 1980 to 2107 fit. 2021-03-04 gives 41 * 512 + 96
        // + 4 = 21092.
        unsigned dosDate (const DosTime& t) { return (unsigned) (((t.year - 1980) << 9) | (t.month << 5) | t.day); }

        // Put in a 32-bit field to say that the real value is in a zip64 record.
        constexpr uint32_t inZip64 = 0xffffffffu;

        // The run of fields that a local header and its central directory entry
        // share, from the version needed to the name's length.
        void putEntryFields (std::string& out,
                             unsigned flags,
                             unsigned method,
                             const DosTime& time,
                             uint32_t crc,
                             uint32_t storedSize,
                             uint32_t declaredSize,
                             size_t nameLength)
        {
            // Means version 4.5 of the format, the one that brought zip64; written for each entry,
            // whether it uses zip64 or not.
            put16 (out, 45);
            put16 (out, flags);
            put16 (out, method);
            put16 (out, dosTime (time));
            put16 (out, dosDate (time));
            put32 (out, crc);
            put32 (out, storedSize);
            put32 (out, declaredSize);
            put16 (out, (unsigned) nameLength);
        }

        std::string rawDeflate (const std::string& data)
        {
            z_stream z {};

            // Negative window bits give bare deflate data without the zlib header and checksum,
            // which is what ZIP method 8 holds.
            if (deflateInit2 (&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                throw std::runtime_error ("deflateInit2 failed");

            // Room for the worst case, so that the single deflate call with Z_FINISH can complete.
            std::string out (deflateBound (&z, (uLong) data.size()), '\0');
            z.next_in        = reinterpret_cast<Bytef*> (const_cast<char*> (data.data()));
            z.avail_in       = (uInt) data.size();
            z.next_out       = reinterpret_cast<Bytef*> (out.data());
            z.avail_out      = (uInt) out.size();
            const int result = deflate (&z, Z_FINISH);
            out.resize (z.total_out);
            // Freed before the result is checked, so that the throw below does not leak the
            // stream's state.
            deflateEnd (&z);

            if (result != Z_STREAM_END)
                throw std::runtime_error ("deflate did not finish");

            return out;
        }

        // The zip64 extra field with the uncompressed size, the compressed size and,
        // in the central directory, the local header's offset.
        std::string zip64Extra (uint64_t declared, uint64_t stored, std::optional<uint64_t> offset)
        {
            std::string extra;
            put16 (extra, 0x0001);
            // Counts the 8-byte values only, three or two of them, not the four bytes of id and
            // length.
            put16 (extra, offset.has_value() ? 24 : 16);
            // The uncompressed size comes first here, the reverse of the order in the headers.
            put64 (extra, declared);
            put64 (extra, stored);
            if (offset.has_value())
                put64 (extra, *offset);
            return extra;
        }

    } // namespace

    std::string zipBytes (const std::vector<ZipEntrySpec>& entries, const ZipLayout& layout)
    {
        std::string body;
        std::vector<std::string> directoryEntries;

        for (const auto& entry : entries)
        {
            std::string directory;
            // Raw bytes win over the deflate setting and are stored as they are.
            auto stored = entry.raw.has_value() ? entry.raw->bytes
                          : entry.deflate       ? rawDeflate (entry.data)
                                                : entry.data;

            // Overwrites at most 64 bytes from the middle on: of 200 bytes, 100 to 163; of 20,
            // just 10 to 19. The size stays the same, and the checksum below still describes the
            // intact data.
            if (entry.corruptData)
                for (size_t i = stored.size() / 2; i < stored.size() / 2 + 64 && i < stored.size(); ++i)
                    stored[i] = (char) 0xff;

            // Taken over the uncompressed data, also when raw bytes are stored instead, unless the
            // entry sets its own value.
            const auto crc = entry.storedCrc.value_or (
                (uint32_t) crc32 (0, reinterpret_cast<const Bytef*> (entry.data.data()), (uInt) entry.data.size()));
            const auto offset     = (uint64_t) body.size();
            const auto declared   = entry.declaredSize.value_or ((uint64_t) entry.data.size());
            const unsigned method = entry.raw.has_value() ? entry.raw->method : entry.deflate ? 8 : 0;
            // Bit 11 marks a UTF-8 name, bit 0 encryption, bit 3 a data descriptor. The encryption
            // bit is only a claim: the data is not encrypted here.
            const unsigned flags  = (entry.utf8Flag ? 0x0800u : 0u) | (entry.encrypted ? 0x0001u : 0u)
                                   | (entry.dataDescriptor ? 0x0008u : 0u);
            const bool isFolder      = ! entry.name.empty() && entry.name.back() == '/';
            const auto storedSize    = entry.storedSize.value_or ((uint64_t) stored.size());
            const auto storedField   = entry.zip64 ? inZip64 : (uint32_t) storedSize;
            const auto declaredField = entry.zip64 ? inZip64 : (uint32_t) declared;
            const auto localExtra
                = (entry.zip64 ? zip64Extra (declared, storedSize, std::nullopt) : std::string()) + entry.extra;
            // Only the central copy carries the offset, so the two extra fields differ in length
            // and are measured separately.
            const auto centralExtra
                = (entry.zip64 ? zip64Extra (declared, storedSize, offset) : std::string()) + entry.extra;

            put32 (body, 0x04034b50);
            // With a descriptor the local header holds zeros, and the checksum and sizes follow
            // the data; the central record has them either way.
            if (entry.dataDescriptor)
                putEntryFields (body, flags, method, entry.time, 0, 0, 0, entry.name.size());
            else
                putEntryFields (body, flags, method, entry.time, crc, storedField, declaredField, entry.name.size());
            put16 (body, (unsigned) localExtra.size());
            body += entry.name;
            body += localExtra;
            body += stored;

            if (entry.dataDescriptor)
            {
                put32 (body, 0x08074b50);
                put32 (body, crc);
                put32 (body, (uint32_t) storedSize);
                put32 (body, (uint32_t) declared);
            }

            put32 (directory, 0x02014b50);
            // The high byte names the system that made the entry, which decides how readers take
            // the external attributes.
            put16 (directory, (entry.madeBy << 8) | 45);
            putEntryFields (directory, flags, method, entry.time, crc, storedField, declaredField, entry.name.size());
            put16 (directory, (unsigned) centralExtra.size());
            put16 (directory, 0);
            put16 (directory, 0);
            put16 (directory, 0);
            // 0x10 is the DOS folder attribute, set for names that end in a slash unless the entry
            // gives its own attributes.
            put32 (directory, entry.externalAttributes.value_or (isFolder ? 0x10u : 0u));
            put32 (directory, entry.zip64 ? inZip64 : (uint32_t) offset);
            directory += entry.name;
            directory += centralExtra;
            directoryEntries.push_back (directory);
        }

        // Each record points to its local header by offset, so the records can change places
        // without touching the body.
        if (layout.reversedDirectory)
            std::reverse (directoryEntries.begin(), directoryEntries.end());

        std::string directory;
        for (const auto& d : directoryEntries)
            directory += d;

        // The signature's bytes are 50 4b 01 02; the third becomes 03, so the record is no longer
        // recognised while its length stays right.
        if (layout.spoilFirstDirectorySignature && ! directory.empty())
            directory[2] = 0x03;

        const auto directoryOffset = (uint64_t) body.size();
        std::string end;

        if (layout.zip64End)
        {
            // The zip64 end record follows the directory directly: a body of 1000 bytes and a
            // directory of 200 put it at 1200.
            const auto zip64EndOffset = directoryOffset + directory.size();
            put32 (end, 0x06064b50);
            // Counts what follows this field: 2 + 2 + 4 + 4 and four 8-byte values make 44.
            put64 (end, 44);
            put16 (end, 45);
            put16 (end, 45);
            put32 (end, 0);
            put32 (end, 0);
            put64 (end, entries.size());
            put64 (end, entries.size());
            put64 (end, directory.size());
            put64 (end, directoryOffset);

            put32 (end, 0x07064b50);
            put32 (end, 0);
            put64 (end, zip64EndOffset);
            put32 (end, 1);
        }

        // The field has 16 bits, so larger counts are capped at 0xffff instead of wrapping; a
        // layout can declare any other count.
        const auto count = layout.declaredEntryCount.value_or ((uint16_t) std::min<size_t> (entries.size(), 0xffff));
        put32 (end, 0x06054b50);
        put16 (end, 0);
        put16 (end, 0);
        put16 (end, count);
        // The entries on this disk and in total must agree in a one-part archive; adding one makes
        // them disagree, such as 3 and 4.
        put16 (end, layout.invalidClassicEnd ? count + 1u : count);
        put32 (end, layout.zip64End ? inZip64 : (uint32_t) directory.size());
        put32 (end, layout.zip64End ? inZip64 : (uint32_t) directoryOffset);
        put16 (end, (unsigned) layout.comment.size());
        end += layout.comment;

        // Leading data shifts everything without changing the stored offsets, and the trailing
        // bytes lie outside the comment's declared length.
        return layout.leadingData + body + directory + end + std::string (layout.trailingSize, 't');
    }

    void
    writeZip (const std::filesystem::path& archive, const std::vector<ZipEntrySpec>& entries, const ZipLayout& layout)
    {
        // Binary mode keeps bytes that look like line ends from being translated on Windows.
        std::ofstream out (archive, std::ios::binary | std::ios::trunc);
        out << zipBytes (entries, layout);

        if (! out)
            throw std::runtime_error ("cannot write " + archive.string());
    }

    std::string
    unicodePathField (const std::string& storedName, const std::string& utf8Name, std::optional<uint32_t> nameCrc)
    {
        std::string field;
        put16 (field, 0x7075);
        // The 5 covers the version byte and the four checksum bytes; a name of 8 bytes gives 13.
        put16 (field, (unsigned) (5 + utf8Name.size()));
        field.push_back (1);
        // Readers compare this with the checksum of the name in the header and ignore the field if
        // they differ, so another nameCrc makes an outdated field.
        put32 (field,
               nameCrc.value_or (
                   (uint32_t) crc32 (0, reinterpret_cast<const Bytef*> (storedName.data()), (uInt) storedName.size())));
        return field + utf8Name;
    }

    std::string extendedTimestampField (uint32_t modified)
    {
        std::string field;
        put16 (field, 0x5455);
        put16 (field, 5);
        // Bit 0 says that only the modification time follows, hence the length of 5: this byte and
        // four for the time.
        field.push_back (1);
        put32 (field, modified);
        return field;
    }

    std::string ntfsTimesField (int64_t modified)
    {
        // NTFS counts steps of 100 nanoseconds from 1601; the constant is the distance to 1970, so
        // 0 gives exactly that number.
        const auto steps = (uint64_t) (modified * 10000000 + 116444736000000000LL);
        std::string field;
        put16 (field, 0x000a);
        // Four reserved bytes, two each for tag and size, and three 8-byte times make 32.
        put16 (field, 32);
        put32 (field, 0);
        put16 (field, 1);
        put16 (field, 24);
        // Modification, access and creation time all get the same value.
        for (int i = 0; i < 3; ++i)
            put64 (field, steps);
        return field;
    }

    // Repeatable for a given seed. Each byte is the top eight bits of a step, so all values can
    // occur and deflate gains next to nothing; seed 0 starts with 0x3c.
    std::string noisy (size_t size, unsigned seed)
    {
        std::string data (size, '\0');
        for (auto& c : data)
        {
            seed = seed * 1664525u + 1013904223u;
            c    = (char) (seed >> 24);
        }
        return data;
    }

}
