// The central directory as the reader finds and reads it, from archives
// written here byte by byte.
#include "archive/ZipDirectory.h"
#include "ZipWriter.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>

using namespace juce;
using velmoor_e2e::ZipEntrySpec;
using velmoor_e2e::ZipLayout;

namespace
{

    // Leaves the UTF-8 flag at the spec's default, which is on; a test that needs an unflagged
    // name clears it on the returned spec.
    ZipEntrySpec entry (std::string name, std::string data, unsigned madeBy = 0, uint32_t attributes = 0)
    {
        ZipEntrySpec e;
        e.name               = std::move (name);
        e.data               = std::move (data);
        e.madeBy             = madeBy;
        e.externalAttributes = attributes;
        return e;
    }

    // The names are in the order of the directory's entries, so names[i] belongs to entries()[i].
    // No directory means that the reader refused the archive, and the names are then empty.
    struct Read
    {
        std::optional<ZipDirectory> directory;
        std::vector<std::string> names;
    };

    // Takes the bytes through a real file, as the reader works on an ArchiveFile. The temporary
    // file is deleted on return, while the tests go on asking the directory for its names.
    Read readFrom (const std::string& bytes)
    {
        const TemporaryFile holder (".zip");
        // The stream is a temporary that closes at the end of this statement; only then are all
        // bytes in the file for the open below.
        std::ofstream (holder.getFile().getFullPathName().toStdString(), std::ios::binary) << bytes;
        const auto file = ArchiveFile::open (holder.getFile());
        Read read;

        // A file that cannot be opened is a failure of the test itself, kept apart from a
        // directory that is refused, which some tests expect. ADD_FAILURE is used because the
        // ASSERT macros need a function returning void.
        if (file == nullptr)
        {
            ADD_FAILURE() << "the archive could not be opened";
            return read;
        }

        read.directory = ZipDirectory::read (*file);
        if (read.directory.has_value())
            for (const auto& e : read.directory->entries())
                read.names.emplace_back (read.directory->rawName (e));
        return read;
    }

    // The CRC-32 that zip records hold, computed by zlib rather than by the code under test.
    uint32_t crcOf (const std::string& data)
    {
        return (uint32_t) crc32 (0, reinterpret_cast<const Bytef*> (data.data()), (uInt) data.size());
    }

    // Overwrites eight bytes in place, lowest byte first as zip stores numbers: 0x0102 becomes 02
    // 01 and six zeros. Nothing is inserted, so the offsets of all other records stay valid.
    void put64At (std::string& bytes, size_t at, uint64_t value)
    {
        for (int i = 0; i < 8; ++i)
            bytes[at + (size_t) i] = (char) (value >> (8 * i));
    }

    TEST (Directory, RecordsHoldTheStoredFields)
    {
        // A Unix host (3) keeps the file mode in the upper 16 bits of the external attributes;
        // octal 040755 is a folder with permissions 755.
        auto b          = entry ("b/", "", 3, 040755u << 16);
        b.utf8Flag      = false;
        const auto read = readFrom (velmoor_e2e::zipBytes ({ entry ("a.txt", "abc", 10, 0x21), b }));
        ASSERT_TRUE (read.directory.has_value());
        ASSERT_EQ (read.names, (std::vector<std::string> { "a.txt", "b/" }));

        const auto& a = read.directory->entries()[0];
        EXPECT_EQ (a.crc32, crcOf ("abc"));
        EXPECT_EQ (a.compressedSize, 3u);
        EXPECT_EQ (a.uncompressedSize, 3u);
        EXPECT_EQ (a.madeBy, 10);
        EXPECT_EQ (a.externalAttributes, 0x21u);
        EXPECT_EQ (a.localHeaderOffset, 0u);
        // Bit 11, the mark of a UTF-8 name. The second entry has it cleared and must read as 0.
        EXPECT_EQ (a.flags, 0x0800);
        EXPECT_EQ (a.method, 0);

        const auto& second = read.directory->entries()[1];
        EXPECT_EQ (second.madeBy, 3);
        EXPECT_EQ (second.flags, 0);
        EXPECT_EQ (second.externalAttributes, 040755u << 16);
        // The first entry takes a local header of 30 bytes, 5 for the name a.txt and 3 for its
        // data, so the second header starts at 38.
        EXPECT_EQ (second.localHeaderOffset, 30u + 5 + 3);
    }

    // Offsets shifted by data before the archive, taken from zip64 fields, and
    // the entries in the directory's own order whatever the order of the data.
    TEST (Directory, OffsetsAndOrder)
    {
        const std::vector<ZipEntrySpec> entries { entry ("one", "1"), entry ("two", "22"), entry ("three", "333") };
        // Where each local header starts in a plain archive, in the order of the data: 30 bytes of
        // header, 3 of name, then the data, which gives 0, 34 and 69.
        const std::vector<uint64_t> plainOffsets { 0, 30 + 3 + 1, 30 + 3 + 1 + 30 + 3 + 2 };

        struct Case
        {
            const char* name;
            ZipLayout layout;
            bool zip64Entries;
            // How far the data before the archive moves every local header; the expected offsets
            // count from the start of the file.
            uint64_t shift;
        };
        ZipLayout leading;
        leading.leadingData = std::string (5000, 'M');
        ZipLayout reversed;
        reversed.reversedDirectory = true;
        ZipLayout zip64;
        zip64.zip64End           = true;
        // With the classic end record made invalid, the entries can be reached only through the
        // zip64 records.
        zip64.invalidClassicEnd  = true;
        ZipLayout zip64Leading   = zip64;
        zip64Leading.leadingData = std::string (3000, 'S');
        ZipLayout trailing;
        trailing.trailingSize = 10000;

        for (const auto& c : { Case { "leading data", leading, false, 5000 },
                               Case { "reversed directory", reversed, false, 0 },
                               Case { "zip64", zip64, true, 0 },
                               Case { "zip64 behind leading data", zip64Leading, true, 3000 },
                               Case { "data after the end", trailing, false, 0 } })
        {
            SCOPED_TRACE (c.name);
            auto specs = entries;
            for (auto& e : specs)
                e.zip64 = c.zip64Entries;

            const auto read = readFrom (velmoor_e2e::zipBytes (specs, c.layout));
            ASSERT_TRUE (read.directory.has_value());
            ASSERT_EQ (read.directory->entries().size(), 3u);

            for (size_t i = 0; i < 3; ++i)
            {
                // The offsets and specs are in the order of the data, the entries in that of the
                // directory. Reversed, the first spec (i = 0) is listed last, at 2.
                const auto listed = c.layout.reversedDirectory ? 2 - i : i;
                const auto& e     = read.directory->entries()[listed];
                EXPECT_EQ (read.names[listed], entries[i].name);
                // A zip64 entry has an extra field of 20 bytes in its local header: 4 of field
                // header and two sizes of 8. Each entry is moved by the fields of those before it,
                // so the third one behind 3000 leading bytes starts at 69 + 40 + 3000 = 3109.
                EXPECT_EQ (e.localHeaderOffset, plainOffsets[i] + (c.zip64Entries ? 20 * i : 0) + c.shift);
                EXPECT_EQ (e.uncompressedSize, entries[i].data.size());
            }
        }
    }

    // The comment may take the whole 65,535 bytes the format allows; an end
    // record further from the end is no end record.
    TEST (Directory, TheEndRecordIsFoundBehindTheLongestComment)
    {
        // 65535 is the most that the 16-bit length of the comment can state, so the end record can
        // lie no further from the end of the file than that plus its own 22 bytes.
        for (const size_t size : { size_t (0), size_t (16400), size_t (65535) })
        {
            SCOPED_TRACE (size);
            ZipLayout layout;
            layout.comment  = std::string (size, 'c');
            const auto read = readFrom (velmoor_e2e::zipBytes ({ entry ("a", "a"), entry ("b", "b") }, layout));
            ASSERT_TRUE (read.directory.has_value());
            EXPECT_EQ (read.names, (std::vector<std::string> { "a", "b" }));
        }

        ZipLayout beyond;
        // One byte more than the longest comment, which puts the end record just out of reach.
        beyond.trailingSize = 65536;
        EXPECT_FALSE (readFrom (velmoor_e2e::zipBytes ({ entry ("a", "a") }, beyond)).directory.has_value());
    }

    // What the end records declare is no measure of what is there: memory goes
    // with the records found, and a directory that does not hold together gives
    // nothing.
    TEST (Directory, DeclaredCountsAllocateNothingAndBrokenDirectoriesGiveNothing)
    {
        ZipLayout zip64;
        zip64.zip64End   = true;
        auto huge        = velmoor_e2e::zipBytes ({ entry ("only", "x") }, zip64);
        // Searched from the back, as the end records follow all entries.
        const auto end64 = huge.rfind ("PK\x06\x06");
        ASSERT_NE (end64, std::string::npos);
        // Bytes 24 and 32 of the zip64 end record hold the number of entries on this disk and in
        // total. Reserving memory for 2^62 records would fail at once; the reader must still
        // return the one that is there.
        put64At (huge, end64 + 24, uint64_t (1) << 62);
        put64At (huge, end64 + 32, uint64_t (1) << 62);

        ZipLayout counted;
        // The same in the classic end record: 65535 entries declared, one present.
        counted.declaredEntryCount = 0xffff;

        for (const auto& bytes : { huge, velmoor_e2e::zipBytes ({ entry ("only", "x") }, counted) })
        {
            const auto read = readFrom (bytes);
            ASSERT_TRUE (read.directory.has_value());
            EXPECT_EQ (read.names, std::vector<std::string> { "only" });
        }

        ZipLayout spoilt;
        spoilt.spoilFirstDirectorySignature = true;
        const auto good                     = velmoor_e2e::zipBytes ({ entry ("a", "a"), entry ("b", "b") });
        auto cutName                        = good;
        // The fixed part of a directory record is 46 bytes, so this removes the one-letter name b
        // while the record still declares a name of length 1.
        cutName.erase (good.rfind ("PK\x01\x02") + 46, 1); // the last record's name runs into the end record

        EXPECT_FALSE (
            readFrom (velmoor_e2e::zipBytes ({ entry ("a", "a"), entry ("b", "b") }, spoilt)).directory.has_value());
        EXPECT_FALSE (readFrom (cutName).directory.has_value());
        // Without its last byte the end record is 21 bytes long instead of 22.
        EXPECT_FALSE (readFrom (good.substr (0, good.size() - 1)).directory.has_value());
        // Even an empty file must open, or readFrom would report a failure; it just has no
        // directory.
        EXPECT_FALSE (readFrom ("").directory.has_value());
        EXPECT_FALSE (readFrom (std::string (100, 'P')).directory.has_value());
    }

    // Offsets near 2^63 in the zip64 end record and its locator are checked
    // against the file before they are used; the classic end record is then
    // all there is.
    TEST (Directory, HostileZip64OffsetsAreBoundedByTheFile)
    {
        ZipLayout zip64;
        zip64.zip64End   = true;
        const auto good  = velmoor_e2e::zipBytes ({ entry ("a", "a"), entry ("b", "b") }, zip64);
        const auto end64 = good.rfind ("PK\x06\x06"), locator = good.rfind ("PK\x06\x07");
        ASSERT_NE (end64, std::string::npos);
        ASSERT_NE (locator, std::string::npos);

        // The first two are the largest values a signed 64-bit offset can hold, where adding a
        // record's length would overflow; the last two turn negative when taken as signed.
        for (const uint64_t value :
             { uint64_t (0x7ffffffffffffffe), uint64_t (0x7fffffffffffffff), ~uint64_t (0), uint64_t (1) << 63 })
        {
            SCOPED_TRACE (value);
            // Each field is spoilt in its own copy, so that one bad value cannot hide how another
            // is handled.
            auto offset = good;
            put64At (offset, end64 + 48, value); // the directory's offset
            auto size = good;
            put64At (size, end64 + 40, value); // the directory's size
            auto located = good;
            put64At (located, locator + 8, value); // where the zip64 end record is

            for (const auto& bytes : { offset, size })
                EXPECT_FALSE (readFrom (bytes).directory.has_value());

            // Found right before its locator all the same.
            const auto read = readFrom (located);
            ASSERT_TRUE (read.directory.has_value());
            EXPECT_EQ (read.names, (std::vector<std::string> { "a", "b" }));
        }
    }

    TEST (Directory, UnicodePathNamesCountOnlyWithTheRawNamesCrc)
    {
        // Byte 0x82 is é in code page 437; the extra field gives the same name in UTF-8 with the
        // CRC-32 of the raw name, so it counts.
        auto matching  = entry ("Caf\x82/menu.txt", "menu");
        matching.extra = velmoor_e2e::unicodePathField (matching.name, "Caf\xc3\xa9/menu.txt");
        // The literal is split because the e of the name is a hex digit and would otherwise be
        // read as part of the escape before it.
        auto other     = entry ("Gr\x81\xe1"
                                "e.txt",
                            "x");
        // This field carries the CRC-32 of a different name, as if the entry had been renamed
        // without it. It is ignored: the Unicode name stays empty and the raw name stands.
        other.extra    = velmoor_e2e::unicodePathField (other.name, "wrong.txt", crcOf ("another name"));

        const auto read = readFrom (velmoor_e2e::zipBytes ({ matching, other }));
        ASSERT_TRUE (read.directory.has_value());
        const auto& d = *read.directory;
        EXPECT_EQ (d.rawName (d.entries()[0]), matching.name);
        EXPECT_EQ (d.unicodeName (d.entries()[0]), "Caf\xc3\xa9/menu.txt");
        EXPECT_EQ (d.rawName (d.entries()[1]), other.name);
        EXPECT_TRUE (d.unicodeName (d.entries()[1]).empty());
    }

    // The extended timestamp before NTFS times before the DOS time (local
    // time; the tests run with TZ=UTC).
    TEST (Directory, TimesComeFromTheExtendedTimestampThenNtfsThenDos)
    {
        const uint32_t unixTime = 1600000000, ntfsTime = 1500000000;
        auto both  = entry ("both", "x");
        // The NTFS field comes first in the data, so the extended timestamp must win by its kind
        // and not by its position.
        both.extra = velmoor_e2e::ntfsTimesField (ntfsTime) + velmoor_e2e::extendedTimestampField (unixTime);
        auto ntfs  = entry ("ntfs", "x");
        ntfs.extra = velmoor_e2e::ntfsTimesField (ntfsTime);
        auto dos   = entry ("dos", "x");
        // DOS time counts in steps of two seconds, so an even second comes back exactly.
        dos.time   = { 2021, 3, 4, 5, 6, 8 };

        const auto read = readFrom (velmoor_e2e::zipBytes ({ both, ntfs, dos }));
        ASSERT_TRUE (read.directory.has_value());
        EXPECT_EQ (read.directory->entries()[0].modified, int64_t (unixTime) * 1000);
        EXPECT_EQ (read.directory->entries()[1].modified, int64_t (ntfsTime) * 1000);
        // 1614834368 is 2021-03-04 05:06:08 UTC in seconds; the modified field is in milliseconds.
        EXPECT_EQ (read.directory->entries()[2].modified, int64_t (1614834368) * 1000);
    }

}
