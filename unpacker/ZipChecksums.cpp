/*
 * Pairs the entries of a zip archive with the CRC-32 values stored in its central directory, and
 * computes the same checksum over extracted data. The constructor finds the end record, walks the
 * directory and compares entry count and names with the list JUCE made. Only a complete match
 * fills the table; after any early return expectedFor gives nullopt for every index. Data can go
 * through update in blocks, each result passed in as the next crc.
 */
#include "ZipChecksums.h"

using namespace juce;

namespace
{
    constexpr uint32 endOfDirectorySignature = 0x06054b50;
    constexpr uint32 directoryEntrySignature = 0x02014b50;
    constexpr int endOfDirectorySize = 22;
    constexpr int directoryEntrySize = 46;
    constexpr int64 longestArchiveComment = 65535;

    uint32 read32 (const uint8* p) noexcept   { return ByteOrder::littleEndianInt (p); }
    uint32 read16 (const uint8* p) noexcept   { return ByteOrder::littleEndianShort (p); }

    MemoryBlock readRange (FileInputStream& in, int64 start, int64 length)
    {
        MemoryBlock block;

        if (start < 0 || length <= 0 || ! in.setPosition (start))
            return block;

        in.readIntoMemoryBlock (block, (ssize_t) length);
        return block;
    }

    // Where the central directory starts and how many entries it holds.
    bool findDirectory (FileInputStream& in, int64& start, int& count)
    {
        const auto total = in.getTotalLength();
        // The end record is 22 bytes plus a comment of at most 65535, so the last 65557 bytes are
        // enough. A shorter file is read from 0.
        const auto tailStart = jmax ((int64) 0, total - endOfDirectorySize - longestArchiveComment);
        const auto tail = readRange (in, tailStart, total - tailStart);
        const auto* bytes = static_cast<const uint8*> (tail.getData());

        // Searching backwards makes the signature nearest the end win. A tail under 22 bytes
        // starts i below zero, so nothing is read from it.
        for (auto i = (int64) tail.getSize() - endOfDirectorySize; i >= 0; --i)
        {
            if (read32 (bytes + i) != endOfDirectorySignature)
                continue;

            count = (int) read16 (bytes + i + 10);
            start = (int64) read32 (bytes + i + 16);
            return true;
        }

        return false;
    }

    const uint32* crcTable() noexcept
    {
        static const auto table = []
        {
            std::array<uint32, 256> t {};

            for (uint32 n = 0; n < 256; ++n)
            {
                auto c = n;
                for (int k = 0; k < 8; ++k)
                    c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
                t[n] = c;
            }

            return t;
        }();

        return table.data();
    }
}

ZipChecksums::ZipChecksums (const File& archive, const ZipFile& zip)
{
    if (zip.getNumEntries() == 0)
        return;

    FileInputStream in (archive);
    int64 start = 0;
    int count = 0;

    if (! in.openedOk() || ! findDirectory (in, start, count) || count != zip.getNumEntries())
        return;

    // Some archives give the directory's offset one header signature late,
    // which JUCE's reader accepts too.
    if (start >= 4)
    {
        // If the stored offset is 1004 and the directory begins at 1000, the probe covers 1000 to
        // 1007. The signature is then in its first half and not in its second, and start becomes
        // 1000.
        const auto probe = readRange (in, start - 4, 8);

        if (probe.getSize() == 8
             && read32 (static_cast<const uint8*> (probe.getData()) + 4) != directoryEntrySignature
             && read32 (static_cast<const uint8*> (probe.getData())) == directoryEntrySignature)
            start -= 4;
    }

    const auto directory = readRange (in, start, in.getTotalLength() - start);
    const auto* bytes = static_cast<const uint8*> (directory.getData());
    const auto size = directory.getSize();
    std::vector<uint32> found;
    size_t pos = 0;

    for (int i = 0; i < count; ++i)
    {
        // The lengths added below can carry pos past the end, so the fixed 46 bytes are checked
        // before any of them is read.
        if (pos + directoryEntrySize > size || read32 (bytes + pos) != directoryEntrySignature)
            return;

        const auto nameLength = (size_t) read16 (bytes + pos + 28);

        if (pos + directoryEntrySize + nameLength > size)
            return;

        const auto name = String::fromUTF8 (reinterpret_cast<const char*> (bytes + pos + directoryEntrySize), (int) nameLength);

        // Comparing in order is what lets an index into the ZipFile serve as an index into
        // checksums.
        if (name != zip.getEntry (i)->filename)
            return;

        found.push_back (read32 (bytes + pos + 16));
        // The name, extra field and comment follow the fixed part: lengths of 9, 28 and 0 put the
        // next record 83 bytes on.
        pos += directoryEntrySize + nameLength + read16 (bytes + pos + 30) + read16 (bytes + pos + 32);
    }

    checksums = std::move (found);
}

std::optional<uint32> ZipChecksums::expectedFor (int index) const
{
    if (index < 0 || (size_t) index >= checksums.size())
        return std::nullopt;

    return checksums[(size_t) index];
}

uint32 ZipChecksums::update (uint32 crc, const void* data, size_t size) noexcept
{
    const auto* table = crcTable();
    const auto* p = static_cast<const uint8*> (data);
    // This undoes the inversion made on return, so a running crc carries on across calls. A crc of
    // 0 starts the register at 0xffffffff.
    crc = ~crc;

    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);

    return ~crc;
}
