// Finding and reading a zip archive's central directory, as libarchive's
// seekable reader finds it, for the fields the library does not hand out.
#include "CentralDirectory.h"

#include <algorithm>
#include <cstring>
#include <limits>

using namespace juce;

namespace CentralDirectory
{
    namespace
    {
        // An end record without an archive comment takes 22 bytes, so a search that begins 22
        // bytes before the end of the file has all its fixed fields in the buffer.
        constexpr int endRecordSize       = 22;
        constexpr int locatorSize         = 20;
        constexpr int recordHeaderSize    = 46;
        constexpr int searchedTail        = 16384;
        constexpr std::uint32_t unknown32 = 0xffffffffu;

        // The bytes are put together one by one, so the result depends neither on the host's byte
        // order nor on alignment: 0x50 0x4b gives 0x4b50.
        std::uint16_t le16 (const std::uint8_t* p) { return (std::uint16_t) (p[0] | (p[1] << 8)); }
        std::uint32_t le32 (const std::uint8_t* p) { return (std::uint32_t) le16 (p) | ((std::uint32_t) le16 (p + 2) << 16); }
        std::uint64_t le64 (const std::uint8_t* p) { return (std::uint64_t) le32 (p) | ((std::uint64_t) le32 (p + 4) << 32); }

        bool isSignature (const std::uint8_t* p, char a, char b)
        {
            return p[0] == 'P' && p[1] == 'K' && p[2] == (std::uint8_t) a && p[3] == (std::uint8_t) b;
        }

        // Exactly size bytes at offset, or nothing.
        std::optional<std::vector<std::uint8_t>> bytesAt (InputStream& in, std::int64_t offset, size_t size)
        {
            // Offsets are worked out from fields of the archive, so a negative one can arrive here
            // and counts as unreadable.
            if (offset < 0 || ! in.setPosition (offset))
                return {};

            std::vector<std::uint8_t> bytes (size);
            size_t got = 0;

            while (got < size)
            {
                // The stream's read takes an int, so a large request goes in pieces of at most 1
                // MiB.
                const auto wanted = (int) std::min<size_t> (size - got, 1 << 20);
                const int n       = in.read (bytes.data() + got, wanted);

                // The stream ended or failed before size bytes came. What was read so far is
                // dropped, so callers may index up to size without checking again.
                if (n <= 0)
                    return {};

                got += (size_t) n;
            }

            return bytes;
        }

        // The two offsets differ when data precedes the archive. With a declared offset of 1000, a
        // directory of 200 bytes and the end record at 1700, searchFrom is 1500, and finding the
        // directory there gives a correction of 500.
        struct Location
        {
            std::int64_t declaredOffset = 0; // where the end record says the directory starts
            std::int64_t searchFrom     = 0; // where it would start if nothing precedes the archive
        };

        std::optional<Location> classicEnd (const std::uint8_t* p, std::int64_t position)
        {
            // A disk number other than 0, or an entry count for this disk that differs from the
            // total, means an archive split over several volumes, which is refused.
            const auto disk   = le16 (p + 4);
            const auto size   = le32 (p + 12);
            const auto offset = le32 (p + 16);

            // The same tests as libarchive, with its 32-bit sum.
            if (disk != 0 || le16 (p + 6) != disk || le16 (p + 10) != le16 (p + 8)
                || (std::int64_t) (std::uint32_t) (offset + size) > position)
                return {};

            // A sum that wrapped can pass the test above with a size larger than position.
            // searchFrom is then negative, and read() raises it to 0.
            return Location { (std::int64_t) offset, position - (std::int64_t) size };
        }

        std::optional<Location> zip64End (InputStream& in, const std::uint8_t* locator)
        {
            // The zip64 end record must be on disk 0 and the archive must have one disk in all.
            if (le32 (locator + 4) != 0 || le32 (locator + 16) != 1)
                return {};

            const auto endOffset = le64 (locator + 8);

            // A larger value would turn negative when cast to the signed offset type.
            if (endOffset > (std::uint64_t) std::numeric_limits<std::int64_t>::max())
                return {};

            const auto start = bytesAt (in, (std::int64_t) endOffset, 56);

            if (! start.has_value())
                return {};

            // The declared size leaves out the first 12 bytes of the record, the signature and
            // this field itself. The 56 bytes read so far therefore need a declared size of at
            // least 44. The upper limit is tested first, which bounds the buffer below and keeps
            // the addition from wrapping.
            const auto declared = le64 (start->data() + 4);

            if (declared > 16384 || declared + 12 < 56)
                return {};

            const auto record = bytesAt (in, (std::int64_t) endOffset, (size_t) declared + 12);

            if (! record.has_value())
                return {};

            const auto* p = record->data();

            if (le32 (p + 16) != 0 || le32 (p + 20) != 0 || le64 (p + 24) != le64 (p + 32))
                return {};

            const auto offset = le64 (p + 48);

            if (offset > (std::uint64_t) std::numeric_limits<std::int64_t>::max())
                return {};

            // The directory's size is not used here, so the search starts at the declared offset
            // itself. If that is 5000 and the first signature is at 5300, the correction becomes
            // 300.
            return Location { (std::int64_t) offset, (std::int64_t) offset };
        }

        std::optional<Location> locate (InputStream& in)
        {
            const auto fileSize = in.getTotalLength();

            if (fileSize <= 0)
                return {};

            // A file shorter than 16384 bytes is searched whole, with tailStart 0. Below 22 bytes
            // the loop's start index is negative and it never runs.
            const int tail       = (int) std::min<std::int64_t> (searchedTail, fileSize);
            const auto tailStart = fileSize - tail;
            const auto bytes     = bytesAt (in, tailStart, (size_t) tail);

            if (! bytes.has_value())
                return {};

            // The last end record, as libarchive takes it (never one at the very
            // start of the searched tail).
            for (int i = tail - endRecordSize; i > 0; --i)
            {
                const auto* p = bytes->data() + i;

                if (! isSignature (p, 5, 6))
                    continue;

                // An empty result is not final yet: a zip64 archive may fill the classic fields
                // with all ones, which fail the classic test in a smaller file, and the zip64
                // record can still give the location.
                auto found = classicEnd (p, tailStart + i);

                // The index test keeps the 20 bytes before the end record inside the buffer. If
                // the zip64 record is refused, the classic result stands.
                if (i >= locatorSize && isSignature (p - locatorSize, 6, 7))
                    if (auto zip64 = zip64End (in, p - locatorSize))
                        found = zip64;

                // The search ends at the first signature met from the back, even if its record was
                // refused; no earlier one is tried.
                return found;
            }

            return {};
        }

        // The first directory record or end record at or after the expected
        // start: its distance from the declared start is the leading data.
        std::optional<std::int64_t> directoryStart (InputStream& in, std::int64_t from)
        {
            constexpr size_t chunk = 65536;
            const auto fileSize    = in.getTotalLength();

            for (auto position = from; position + 4 <= fileSize; position += (std::int64_t) chunk)
            {
                // Three extra bytes let a signature that crosses the chunk's edge be seen. In a
                // full chunk i runs up to 65535, and the next chunk starts at 65536, so no start
                // position is skipped or tested twice.
                const auto size  = (size_t) std::min<std::int64_t> ((std::int64_t) chunk + 3, fileSize - position);
                const auto bytes = bytesAt (in, position, size);

                if (! bytes.has_value())
                    return {};

                for (size_t i = 0; i + 4 <= size; ++i)
                {
                    const auto* p = bytes->data() + i;

                    // The end signatures count too, because an empty archive has no directory
                    // record; records() then returns an empty list rather than a failure.
                    if (isSignature (p, 1, 2) || isSignature (p, 5, 6) || isSignature (p, 6, 6))
                        return position + (std::int64_t) i;
                }
            }

            return {};
        }

        // The zip64 extra field, read as libarchive reads it: a field stands in
        // only where its 32-bit one is all ones (the offset compared after the
        // correction for leading data).
        bool applyExtras (const std::uint8_t* extra, size_t length, Record& record)
        {
            // Too short for even one field header, which is no error. The loop below ignores one
            // to three trailing bytes in the same way.
            if (length < 4)
                return true;

            for (size_t offset = 0; offset + 4 <= length;)
            {
                const auto id = le16 (extra + offset);
                size_t size   = le16 (extra + offset + 2);
                offset += 4;

                // A field that claims more bytes than are left fails the record, and with it the
                // whole directory.
                if (offset + size > length)
                    return false;

                if (id == 0x0001)
                {
                    // Takes the next 8 bytes of the field and moves offset and size along
                    // together, so that the step at the end of the loop skips just what is left of
                    // the field.
                    auto take = [&] (std::uint64_t& field) -> bool {
                        if (size < 8)
                            return false;

                        const auto value = le64 (extra + offset);

                        if (value > (std::uint64_t) std::numeric_limits<std::int64_t>::max())
                            return false;

                        field = value;
                        offset += 8;
                        size -= 8;
                        return true;
                    };

                    // The order of these three tests is the order of the values in the field, and
                    // a value is present only for an all-ones field. If just the compressed size
                    // is all ones, the first 8 bytes are the compressed size.
                    if (record.uncompressedSize == unknown32 && ! take (record.uncompressedSize))
                        return false;

                    if (record.compressedSize == unknown32 && ! take (record.compressedSize))
                        return false;

                    if (record.localHeaderOffset == (std::int64_t) unknown32)
                    {
                        std::uint64_t value = 0;

                        if (! take (value))
                            return false;

                        record.localHeaderOffset = (std::int64_t) value;
                    }
                }

                offset += size;
            }

            return true;
        }

        // Walks the records from position until an end signature. The number of entries the
        // archive declares is not consulted; any other signature, or a record that cannot be read,
        // gives nothing instead of a partial list.
        std::optional<std::vector<Record>> records (InputStream& in, std::int64_t position, std::int64_t correction)
        {
            std::vector<Record> list;

            for (;;)
            {
                // Only the signature is read first: a 22-byte end record may be the last thing in
                // the file, and asking for 46 bytes there would fail.
                const auto header = bytesAt (in, position, 4);

                if (! header.has_value())
                    return {};

                if (isSignature (header->data(), 6, 6) || isSignature (header->data(), 5, 6))
                    return list;

                // The limit is tested after the end signature, so a directory of exactly
                // maxRecords records is still accepted.
                if (! isSignature (header->data(), 1, 2) || list.size() == maxRecords)
                    return {};

                const auto fixed = bytesAt (in, position, recordHeaderSize);

                if (! fixed.has_value())
                    return {};

                const auto* p              = fixed->data();
                const size_t nameLength    = le16 (p + 28);
                const size_t extraLength   = le16 (p + 30);
                const size_t commentLength = le16 (p + 32);
                // The archive comment that follows is not read, only stepped over when position
                // moves on.
                const auto variable        = bytesAt (in, position + recordHeaderSize, nameLength + extraLength);

                if (! variable.has_value())
                    return {};

                Record record;
                record.madeBySystem       = p[5];
                record.crc32              = le32 (p + 16);
                record.compressedSize     = le32 (p + 20);
                record.uncompressedSize   = le32 (p + 24);
                record.externalAttributes = le32 (p + 38);
                record.localHeaderOffset  = (std::int64_t) le32 (p + 42) + correction;

                const auto nameStart = variable->begin();
                // Only the kept name is cut at the NUL. The extra data still begins after the full
                // nameLength bytes.
                record.rawName.assign (nameStart, std::find (nameStart, nameStart + (std::ptrdiff_t) nameLength, 0));

                if (! applyExtras (variable->data() + nameLength, extraLength, record))
                    return {};

                list.push_back (std::move (record));
                position += recordHeaderSize + (std::int64_t) (nameLength + extraLength + commentLength);
            }
        }
    }

    std::optional<std::vector<Record>> read (InputStream& in)
    {
        const auto location = locate (in);

        if (! location.has_value())
            return {};

        const auto start = directoryStart (in, std::max<std::int64_t> (0, location->searchFrom));

        if (! start.has_value())
            return {};

        // The distance between the found and the declared start is added to each record's stored
        // local header offset: with a distance of 300, a stored 0 becomes 300.
        auto list = records (in, *start, *start - location->declaredOffset);

        if (! list.has_value())
            return {};

        // The sort must come first, as unique drops only neighbours, and it must be stable: among
        // records with equal offsets, the one listed first in the directory then stays in front
        // and is kept.
        std::stable_sort (list->begin(), list->end(), [] (const Record& a, const Record& b) { return a.localHeaderOffset < b.localHeaderOffset; });

        list->erase (std::unique (list->begin(), list->end(), [] (const Record& a, const Record& b) { return a.localHeaderOffset == b.localHeaderOffset; }),
                     list->end());
        return list;
    }

    bool hasFolderAttribute (const Record& record)
    {
        // The low byte of the external attributes holds MS-DOS attributes for these systems, where
        // 0x10 marks a directory. For other systems the answer is false whatever the bits say.
        constexpr int msDos = 0, os2Hpfs = 6, windowsNtfs = 10, vfat = 14;
        const auto system = record.madeBySystem;

        return (system == msDos || system == os2Hpfs || system == windowsNtfs || system == vfat)
               && (record.externalAttributes & 0x10) != 0;
    }

    // A header or descriptor that cannot be read gives false, so true means the zeros were really
    // seen. The stream's position is moved.
    bool localChecksumsAreZero (InputStream& in, const Record& record)
    {
        constexpr int localHeaderSize         = 30;
        constexpr std::uint16_t hasDescriptor = 0x0008;
        const auto header                     = bytesAt (in, record.localHeaderOffset, localHeaderSize);

        if (! header.has_value() || ! isSignature (header->data(), 3, 4) || le32 (header->data() + 14) != 0)
            return false;

        // Without a descriptor the header's own checksum, already found to be 0, decides alone.
        if ((le16 (header->data() + 6) & hasDescriptor) == 0)
            return true;

        // Keeps the sum of data start and compressed size below within the signed 64-bit range.
        if (record.compressedSize > (std::uint64_t) std::numeric_limits<std::int64_t>::max() / 2)
            return false;

        // The descriptor follows the data, with or without its signature.
        const auto dataStart = record.localHeaderOffset + localHeaderSize
                               + le16 (header->data() + 26) + le16 (header->data() + 28);
        // Eight bytes cover both forms: signature and checksum, or checksum and the first four
        // bytes of the sizes.
        const auto descriptor = bytesAt (in, dataStart + (std::int64_t) record.compressedSize, 8);

        if (! descriptor.has_value())
            return false;

        const auto* p = descriptor->data();
        return isSignature (p, 7, 8) ? le32 (p + 4) == 0 : le32 (p) == 0;
    }
}
