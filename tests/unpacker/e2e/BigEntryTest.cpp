// An entry over 4 GiB, and an entry that lies more than 4 GiB into its
// archive: both need the zip64 fields and 64-bit offsets throughout. The big
// entry is stored zeros, written as a hole, so the archive costs no disk
// space; the program writes all of it. Slow: its own program, label "slow".
#include "Harness.h"

#include <zlib.h>

#include <fstream>

namespace velmoor_e2e
{
    namespace
    {

        // 4294967296 + 314572800 = 4609540096 bytes. Kept in 32 bits the size would shrink to
        // 314572800, so a size cut short anywhere shows up as a 300 MiB file.
        constexpr uint64_t bigSize = (uint64_t (4) << 30) + (uint64_t (300) << 20);

        // Gives the CRC of size zero bytes without holding them in memory: one block of 1 MiB is
        // fed in again and again, 4396 times for bigSize.
        uint32_t crcOfZeros (uint64_t size)
        {
            const std::string zeros (1 << 20, '\0');
            uLong crc = crc32 (0, nullptr, 0);
            for (uint64_t done = 0; done < size;)
            {
                // The remainder is compared in 64 bits before the cast. The result is at most 1
                // MiB, so it fits the 32-bit length that zlib takes.
                const auto n = (uInt) std::min<uint64_t> (zeros.size(), size - done);
                crc          = crc32 (crc, reinterpret_cast<const Bytef*> (zeros.data()), n);
                done += n;
            }
            return (uint32_t) crc;
        }

        // What both headers of an entry need to know. The offset goes into the directory entry
        // alone, so a local header can be built before its offset is set.
        struct Stored
        {
            std::string name;
            uint64_t size;
            uint32_t crc;
            uint64_t offset;
        };

        std::string localHeader (const Stored& e)
        {
            std::string h;
            put32 (h, 0x04034b50);
            put16 (h, 45);
            put16 (h, 0x0800);
            put16 (h, 0);
            put16 (h, 0);
            // A DOS date packs the years since 1980, the month and the day: 40, 1 and 1 stand for
            // 1 January 2020.
            put16 (h, (40 << 9) | (1 << 5) | 1);
            put32 (h, e.crc);
            // All ones in both 32-bit sizes send the reader to the zip64 extra field for the real
            // ones.
            put32 (h, 0xffffffffu);
            put32 (h, 0xffffffffu);
            put16 (h, (unsigned) e.name.size());
            // The length of the extra field: 2 bytes of id, 2 of length and two 8-byte sizes.
            put16 (h, 20);
            h += e.name;
            put16 (h, 1);
            put16 (h, 16);
            put64 (h, e.size);
            put64 (h, e.size);
            return h;
        }

        std::string directoryEntry (const Stored& e)
        {
            std::string d;
            put32 (d, 0x02014b50);
            put16 (d, 45);
            put16 (d, 45);
            put16 (d, 0x0800);
            put16 (d, 0);
            put16 (d, 0);
            put16 (d, (40 << 9) | (1 << 5) | 1);
            put32 (d, e.crc);
            put32 (d, 0xffffffffu);
            put32 (d, 0xffffffffu);
            put16 (d, (unsigned) e.name.size());
            // Four bytes more than the 24 of the field's content, which holds the offset here
            // besides the two sizes.
            put16 (d, 28);
            put16 (d, 0);
            put16 (d, 0);
            put16 (d, 0);
            put32 (d, 0);
            // The offset is moved to the extra field for both entries, even for the big one at
            // offset 0. The 64-bit values must follow in the order size, stored size, offset.
            put32 (d, 0xffffffffu);
            d += e.name;
            put16 (d, 1);
            put16 (d, 24);
            put64 (d, e.size);
            put64 (d, e.size);
            put64 (d, e.offset);
            return d;
        }

        // The big entry's data is a hole in the file: zeros that take no space.
        void writeArchive (const fs::path& path, uint32_t bigCrc)
        {
            const std::string afterData = "after the big one";
            Stored big { "big.bin", bigSize, bigCrc, 0 };
            Stored after { "after.txt",
                           afterData.size(),
                           (uint32_t) crc32 (
                               0, reinterpret_cast<const Bytef*> (afterData.data()), (uInt) afterData.size()),
                           0 };

            std::ofstream out (path, std::ios::binary | std::ios::trunc);
            const auto bigHeader = localHeader (big);
            out << bigHeader;
            // The big header takes 30 + 7 + 20 = 57 bytes, so the second entry starts at
            // 4609540153. The seek goes there without writing the data between.
            after.offset = bigHeader.size() + bigSize;
            out.seekp ((std::streamoff) after.offset);
            out << localHeader (after) << afterData;

            // Taken before the directory is written, as the end records need the place where it
            // starts.
            const auto directoryOffset = (uint64_t) out.tellp();
            const auto directory       = directoryEntry (big) + directoryEntry (after);
            std::string end;
            put32 (end, 0x06064b50);
            // The size of the zip64 end record without its signature and this field: 2 + 2 + 4 + 4
            // + 4 * 8 = 44.
            put64 (end, 44);
            put16 (end, 45);
            put16 (end, 45);
            put32 (end, 0);
            put32 (end, 0);
            put64 (end, 2);
            put64 (end, 2);
            put64 (end, directory.size());
            put64 (end, directoryOffset);
            put32 (end, 0x07064b50);
            put32 (end, 0);
            // The locator names the place of the zip64 end record, which follows straight after
            // the directory.
            put64 (end, directoryOffset + directory.size());
            put32 (end, 1);
            put32 (end, 0x06054b50);
            put16 (end, 0);
            put16 (end, 0);
            put16 (end, 2);
            put16 (end, 2);
            // The old end record gives up its directory size and offset too, so a reader has to go
            // through the locator.
            put32 (end, 0xffffffffu);
            put32 (end, 0xffffffffu);
            put16 (end, 0);
            out << directory << end;

            if (! out)
                throw std::runtime_error ("cannot write " + path.string());
        }

        uint32_t crcOfFile (const fs::path& path)
        {
            std::ifstream in (path, std::ios::binary);
            std::string buffer (1 << 20, '\0');
            uLong crc = crc32 (0, nullptr, 0);
            while (in)
            {
                // The last read comes up short and ends the loop, but the bytes it did get are
                // still counted through gcount. A file that cannot be opened gives the CRC of no
                // data, 0.
                in.read (buffer.data(), (std::streamsize) buffer.size());
                crc = crc32 (crc, reinterpret_cast<const Bytef*> (buffer.data()), (uInt) in.gcount());
            }
            return (uint32_t) crc;
        }

        class BigEntry : public UnpackerTree
        {};

        TEST_F (BigEntry, OverFourGiBAndBeyondFourGiBIntoTheArchiveAreWritten)
        {
            // One value serves as the CRC stored in the archive and as the one expected of the
            // unpacked file.
            const auto crc = crcOfZeros (bigSize);
            writeArchive (resources / "Big.zip", crc);
            writeManifest ("Big.zip");

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (unpacked(), (std::set<std::string> { "big.bin", "after.txt" }));
            EXPECT_EQ (readFile (base / "after.txt"), "after the big one");
            // Stops the test on a wrong size, before more than 4 GiB are read back for the CRC.
            ASSERT_EQ (fs::file_size (base / "big.bin"), bigSize);
            EXPECT_EQ (crcOfFile (base / "big.bin"), crc);
        }

    }
}
