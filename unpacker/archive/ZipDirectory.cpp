// Finding a zip archive's central directory and reading its records, with
// the extra fields the program uses.
#include "archive/ZipDirectory.h"
#include "archive/ZipFormat.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <limits>

using namespace ZipFormat;

// What each entry costs besides its name, on both builds.
static_assert (sizeof (ZipDirectory::Entry) <= 64, "a directory entry stays small");

namespace
{
    // Part of the file held in memory, read ahead in large pieces: the records
    // are read one after another, each a few small fields and a name.
    class Window
    {
    public:
        explicit Window (const ArchiveFile& archive) : file (archive) {}

        // The bytes at position, or nothing when they do not all lie in the file.
        const std::uint8_t* at (std::uint64_t position, size_t size)
        {
            const auto fileSize = (std::uint64_t) file.size();

            if (position > fileSize || size > fileSize - position)
                return nullptr;

            if (position < start || position + size > start + bytes.size())
            {
                const auto wanted = std::max<std::uint64_t> (size, std::min<std::uint64_t> (readAhead, fileSize - position));
                bytes.resize ((size_t) wanted);

                if (! file.readExactly ((juce::int64) position, bytes.data(), bytes.size()))
                {
                    bytes.clear();
                    return nullptr;
                }

                start = position;
            }

            return bytes.data() + (position - start);
        }

    private:
        static constexpr std::uint64_t readAhead = 1 << 16;
        const ArchiveFile& file;
        std::vector<std::uint8_t> bytes;
        std::uint64_t start = 0;
    };

    // What an end record says of the directory, and where the directory's
    // records must end: at the end record itself, or at the zip64 end record.
    struct DirectoryEnd
    {
        std::uint64_t entries  = 0;
        std::uint64_t size     = 0;
        std::uint64_t offset   = 0;
        std::uint64_t recordAt = 0;
        bool zip64             = false;
    };

    // The last end record in the final 65,535 + 22 bytes whose comment fits
    // in the file.
    std::optional<std::uint64_t> findEndRecord (const ArchiveFile& file)
    {
        const auto fileSize = (std::uint64_t) file.size();

        if (fileSize < (std::uint64_t) endRecordSize)
            return {};

        const auto tailSize  = (size_t) std::min<std::uint64_t> (fileSize, endRecordSize + maxCommentSize);
        const auto tailStart = fileSize - tailSize;
        std::vector<std::uint8_t> tail (tailSize);

        if (! file.readExactly ((juce::int64) tailStart, tail.data(), tail.size()))
            return {};

        for (size_t i = tailSize - endRecordSize + 1; i-- > 0;)
        {
            const auto* p = tail.data() + i;

            if (isSignature (p, 5, 6) && i + endRecordSize + le16 (p + 20) <= tailSize)
                return tailStart + i;
        }

        return {};
    }

    std::optional<DirectoryEnd> classicEnd (Window& window, std::uint64_t position)
    {
        const auto* p = window.at (position, endRecordSize);

        if (p == nullptr)
            return {};

        // A directory on another disk of a spanned archive is not here.
        const auto disk = le16 (p + 4), directoryDisk = le16 (p + 6);

        if ((disk != 0 && disk != 0xffff) || (directoryDisk != 0 && directoryDisk != 0xffff))
            return {};

        return DirectoryEnd { le16 (p + 10), le32 (p + 12), le32 (p + 16), position, false };
    }

    // The zip64 end record the locator before the end record points to; where
    // data before the archive has moved it, it is found right before the locator.
    std::optional<DirectoryEnd> zip64End (Window& window, std::uint64_t endRecordAt)
    {
        if (endRecordAt < (std::uint64_t) zip64LocatorSize)
            return {};

        const auto locatorAt = endRecordAt - zip64LocatorSize;
        const auto* locator  = window.at (locatorAt, zip64LocatorSize);

        if (locator == nullptr || ! isSignature (locator, 6, 7))
            return {};

        const auto declaredAt = le64 (locator + 8);
        std::uint64_t candidates[] { declaredAt, locatorAt >= (std::uint64_t) zip64EndRecordSize ? locatorAt - zip64EndRecordSize : declaredAt };

        for (const auto at : candidates)
        {
            if (at > locatorAt || locatorAt - at < (std::uint64_t) zip64EndRecordSize)
                continue;

            const auto* p = window.at (at, zip64EndRecordSize);

            if (p != nullptr && isSignature (p, 6, 6))
                return DirectoryEnd { le64 (p + 32), le64 (p + 40), le64 (p + 48), at, true };
        }

        return {};
    }

    std::int64_t dosTimeAsLocal (std::uint16_t time, std::uint16_t date)
    {
        std::tm t {};
        t.tm_year  = ((date >> 9) & 0x7f) + 80;
        t.tm_mon   = ((date >> 5) & 0x0f) - 1;
        t.tm_mday  = date & 0x1f;
        t.tm_hour  = (time >> 11) & 0x1f;
        t.tm_min   = (time >> 5) & 0x3f;
        t.tm_sec   = (time << 1) & 0x3e;
        t.tm_isdst = -1;
        return (std::int64_t) std::mktime (&t) * 1000;
    }

    constexpr std::int64_t fileTimeOfTheEpoch = 116444736000000000LL; // 100-ns steps from 1601 to 1970
}

// The records of one directory, its extra fields read on the way.
class DirectoryParser
{
public:
    explicit DirectoryParser (const ArchiveFile& archive) : file (archive), window (archive) {}

    std::optional<ZipDirectory> read()
    {
        const auto endAt = findEndRecord (file);

        if (! endAt.has_value())
            return {};

        const auto classic = classicEnd (window, *endAt);

        if (const auto zip64 = zip64End (window, *endAt))
            if (auto directory = readAt (*zip64))
                return directory;

        if (classic.has_value())
        {
            auto end = *classic;

            // The records end before a zip64 end record and locator, even where
            // those could not be used.
            if (*endAt >= (std::uint64_t) zip64LocatorSize)
                if (const auto* locator = window.at (*endAt - zip64LocatorSize, 4); locator != nullptr && isSignature (locator, 6, 7))
                    end.recordAt = *endAt - zip64LocatorSize;

            return readAt (end);
        }

        return {};
    }

private:
    // The directory ends where its end record says, or, shifted by the data
    // before the archive, right before its end record.
    std::optional<ZipDirectory> readAt (const DirectoryEnd& end)
    {
        if (end.size > end.recordAt || end.offset > end.recordAt - end.size)
            return {};

        if (end.entries == 0 && end.size == 0)
            return ZipDirectory();

        const auto expected = end.recordAt - end.size;

        for (const auto start : { expected, end.offset })
        {
            const auto* p = window.at (start, 4);

            if (p != nullptr && isSignature (p, 1, 2))
                return records (end, start, start - end.offset);
        }

        return {};
    }

    std::optional<ZipDirectory> records (const DirectoryEnd& end, std::uint64_t start, std::uint64_t correction)
    {
        ZipDirectory directory;
        auto position = start;

        while (end.recordAt - position >= 4)
        {
            const auto* signature = window.at (position, 4);

            if (signature == nullptr || ! isSignature (signature, 1, 2))
                break;

            if (directory.list.size() == ZipDirectory::maxEntries)
                return {};

            const auto* p = window.at (position, directoryRecordSize);

            if (p == nullptr || end.recordAt - position < (std::uint64_t) directoryRecordSize)
                return {};

            const size_t nameLength = le16 (p + 28), extraLength = le16 (p + 30), commentLength = le16 (p + 32);
            const auto recordSize = (std::uint64_t) directoryRecordSize + nameLength + extraLength + commentLength;

            if (end.recordAt - position < recordSize)
                return {};

            ZipDirectory::Entry entry;
            entry.madeBy             = p[5];
            entry.flags              = le16 (p + 8);
            entry.method             = le16 (p + 10);
            entry.crc32              = le32 (p + 16);
            entry.compressedSize     = le32 (p + 20);
            entry.uncompressedSize   = le32 (p + 24);
            entry.externalAttributes = le32 (p + 38);
            entry.localHeaderOffset  = le32 (p + 42);
            const auto dosTime = le16 (p + 12), dosDate = le16 (p + 14);

            const auto* variable = window.at (position + directoryRecordSize, nameLength + extraLength);

            if (variable == nullptr || ! addName (directory, entry, variable, nameLength))
                return {};

            const auto time = readExtras (directory, entry, variable + nameLength, extraLength);

            if (! time.has_value())
                return {};

            entry.modified = *time != unknownTime ? *time : dosTimeAsLocal (dosTime, dosDate);

            if (entry.localHeaderOffset > std::numeric_limits<std::uint64_t>::max() - correction)
                entry.localHeaderOffset = std::numeric_limits<std::uint64_t>::max();
            else
                entry.localHeaderOffset += correction;

            directory.list.push_back (entry);
            position += recordSize;
        }

        // Records that stop short of the directory's end, and of the count the
        // end record declares, are a damaged directory. (The count alone is no
        // measure: 16-bit counts wrap, and some tools write them wrong.)
        const auto found       = (std::uint64_t) directory.list.size();
        const bool countAgrees = end.zip64 ? found == end.entries : (found & 0xffff) == end.entries;

        if (position != end.recordAt && position != start + end.size && ! countAgrees)
            return {};

        return directory;
    }

    static bool addName (ZipDirectory& directory, ZipDirectory::Entry& entry, const std::uint8_t* name, size_t length)
    {
        if (directory.names.size() > std::numeric_limits<std::uint32_t>::max() - 2 * (size_t) 65535)
            return false;

        entry.nameAt     = (std::uint32_t) directory.names.size();
        entry.nameLength = (std::uint16_t) length;
        directory.names.append (reinterpret_cast<const char*> (name), length);
        return true;
    }

    static constexpr std::int64_t unknownTime = std::numeric_limits<std::int64_t>::min();

    // The zip64 sizes and offset, the Unicode Path name and the modification
    // time: the extended timestamp's, else the NTFS one, else unknownTime. A
    // field that runs past the extra data ends the reading of extras.
    std::optional<std::int64_t> readExtras (ZipDirectory& directory, ZipDirectory::Entry& entry,
                                            const std::uint8_t* extra, size_t length)
    {
        std::optional<std::int64_t> unixTime, ntfsTime;

        for (size_t at = 0; at + 4 <= length;)
        {
            const auto id    = le16 (extra + at);
            const auto size  = (size_t) le16 (extra + at + 2);
            const auto* data = extra + at + 4;

            if (at + 4 + size > length)
                break;

            if (id == 0x0001)
                readZip64Sizes (entry, data, size);
            else if (id == 0x7075)
                readUnicodePath (directory, entry, data, size);
            else if (id == 0x5455 && size >= 5 && (data[0] & 1) != 0)
                unixTime = (std::int64_t) le32 (data + 1) * 1000;
            else if (id == 0x000a)
                ntfsTime = ntfsModificationTime (data, size);

            at += 4 + size;
        }

        return unixTime.has_value() ? *unixTime : ntfsTime.value_or (unknownTime);
    }

    // A field stands in only where its 32-bit one is all ones, in this order.
    static void readZip64Sizes (ZipDirectory::Entry& entry, const std::uint8_t* data, size_t size)
    {
        size_t at = 0;
        auto take = [&] (std::uint64_t& field) {
            if (field == unknown32 && at + 8 <= size)
            {
                field = le64 (data + at);
                at += 8;
            }
        };

        take (entry.uncompressedSize);
        take (entry.compressedSize);
        take (entry.localHeaderOffset);
    }

    static void readUnicodePath (ZipDirectory& directory, ZipDirectory::Entry& entry, const std::uint8_t* data, size_t size)
    {
        if (size < 5 || data[0] != 1 || entry.unicodeNameLength != 0)
            return;

        const auto raw = directory.rawName (entry);
        const auto crc = (std::uint32_t) crc32 (0, reinterpret_cast<const Bytef*> (raw.data()), (uInt) raw.size());

        if (crc != le32 (data + 1))
            return;

        entry.unicodeNameLength = (std::uint16_t) (size - 5);
        directory.names.append (reinterpret_cast<const char*> (data + 5), size - 5);
    }

    static std::optional<std::int64_t> ntfsModificationTime (const std::uint8_t* data, size_t size)
    {
        for (size_t at = 4; at + 4 <= size;)
        {
            const auto tag = le16 (data + at), tagSize = le16 (data + at + 2);

            if (at + 4 + tagSize > size)
                break;

            if (tag == 1 && tagSize >= 24)
            {
                const auto steps = le64 (data + at + 4);

                if (steps > (std::uint64_t) std::numeric_limits<std::int64_t>::max())
                    return {};

                return ((std::int64_t) steps - fileTimeOfTheEpoch) / 10000;
            }

            at += 4 + tagSize;
        }

        return {};
    }

    const ArchiveFile& file;
    Window window;
};

std::optional<ZipDirectory> ZipDirectory::read (const ArchiveFile& file)
{
    return DirectoryParser (file).read();
}
