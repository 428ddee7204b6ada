// The central directory's own fields, read from archives written here.
#include "CentralDirectory.h"
#include "ZipWriter.h"

#include <gtest/gtest.h>

#include <zlib.h>

using namespace juce;
using velmoor_e2e::ZipEntrySpec;
using velmoor_e2e::ZipLayout;

namespace
{

    // The attributes are set even when they are 0, so the writer's default of 0x10 for names
    // ending in "/" does not apply to entries made here.
    ZipEntrySpec entry (std::string name, std::string data, unsigned madeBy = 0, uint32_t attributes = 0)
    {
        ZipEntrySpec e;
        e.name               = std::move (name);
        e.data               = std::move (data);
        e.madeBy             = madeBy;
        e.externalAttributes = attributes;
        return e;
    }

    std::optional<std::vector<CentralDirectory::Record>> readFrom (const std::string& bytes)
    {
        // The false makes the stream read the string's own memory instead of a copy, so bytes has
        // to outlive it; the stream ends with this call.
        MemoryInputStream in (bytes.data(), bytes.size(), false);
        return CentralDirectory::read (in);
    }

    uint32_t crcOf (const std::string& data)
    {
        return (uint32_t) crc32 (0, reinterpret_cast<const Bytef*> (data.data()), (uInt) data.size());
    }

    // Overwrites eight bytes in place, lowest byte first. The archive keeps its length, so the
    // offsets in it still hold; at + 8 must not go past the end.
    void put64At (std::string& bytes, size_t at, uint64_t value)
    {
        for (int i = 0; i < 8; ++i)
            bytes[at + (size_t) i] = (char) (value >> (8 * i));
    }

    TEST (CentralDirectory, RecordsHoldTheStoredFields)
    {
        // The second entry is a folder as Unix writes it: the mode 040755 sits in the upper 16
        // bits of the attributes, so a reader that kept only the low half would give 0.
        const auto records = readFrom (velmoor_e2e::zipBytes ({ entry ("a.txt", "abc", 10, 0x21), entry ("b/", "", 3, 040755u << 16) }));
        ASSERT_TRUE (records.has_value());
        ASSERT_EQ (records->size(), 2u);

        const auto& a = (*records)[0];
        EXPECT_EQ (a.rawName, "a.txt");
        EXPECT_EQ (a.crc32, crcOf ("abc"));
        EXPECT_EQ (a.compressedSize, 3u);
        EXPECT_EQ (a.uncompressedSize, 3u);
        EXPECT_EQ (a.madeBySystem, 10);
        EXPECT_EQ (a.externalAttributes, 0x21u);
        EXPECT_EQ (a.localHeaderOffset, 0);

        const auto& b = (*records)[1];
        EXPECT_EQ (b.rawName, "b/");
        EXPECT_EQ (b.madeBySystem, 3);
        EXPECT_EQ (b.externalAttributes, 040755u << 16);
        // The first entry takes a local header of 30 fixed bytes, 5 for the name "a.txt" and 3 for
        // its data, so the second begins at 38.
        EXPECT_EQ (b.localHeaderOffset, 30 + 5 + 3);
    }

    // Offsets as the library takes them: shifted by leading data, from the zip64
    // fields, and in the order of the data whatever the directory's order.
    TEST (CentralDirectory, OffsetsAreTheLibrarysOnes)
    {
        const std::vector<ZipEntrySpec> entries { entry ("one", "1"), entry ("two", "22"), entry ("three", "333") };
        // Each entry takes 30 header bytes, 3 or 5 for the name, then its data: "two" begins at 34
        // and "three" at 34 + 35 = 69.
        const std::vector<int64_t> plainOffsets { 0, 30 + 3 + 1, 30 + 3 + 1 + 30 + 3 + 2 };

        struct Case
        {
            const char* name;
            ZipLayout layout;
            bool zip64Entries;
            int64_t shift;
        };
        ZipLayout leading;
        // The stored offsets do not count these bytes, so the reader has to find the shift of 5000
        // itself and add it to each one.
        leading.leadingData = std::string (5000, 'M');
        ZipLayout reversed;
        reversed.reversedDirectory = true;
        ZipLayout zip64;
        zip64.zip64End          = true;
        // With the classic record's counts in disagreement, the right answer has to come from the
        // zip64 records.
        zip64.invalidClassicEnd = true;
        ZipLayout commented;
        // No comment length accounts for these bytes, so the end record has to be found although
        // the archive does not end with it.
        commented.trailingSize = 10000;

        for (const auto& c : { Case { "leading data", leading, false, 5000 }, Case { "reversed directory", reversed, false, 0 },
                               Case { "zip64", zip64, true, 0 }, Case { "data after the end", commented, false, 0 } })
        {
            SCOPED_TRACE (c.name);
            auto specs = entries;
            for (auto& e : specs)
                e.zip64 = c.zip64Entries;

            const auto records = readFrom (velmoor_e2e::zipBytes (specs, c.layout));
            ASSERT_TRUE (records.has_value());
            ASSERT_EQ (records->size(), 3u);

            // Grows with the entries already passed, because a zip64 field moves only what comes
            // after it. In the zip64 case the third entry is expected at 69 + 2 * 20 = 109.
            int64_t extra = 0;
            for (size_t i = 0; i < 3; ++i)
            {
                // Compared in the order the entries were written, so the reversed directory passes
                // only if the records come back sorted by offset.
                EXPECT_EQ ((*records)[i].rawName, entries[i].name);
                EXPECT_EQ ((*records)[i].localHeaderOffset, plainOffsets[i] + extra + c.shift);
                EXPECT_EQ ((*records)[i].uncompressedSize, entries[i].data.size());
                extra += c.zip64Entries ? 20 : 0; // each local header's zip64 field
            }
        }
    }

    // What the end records declare is no measure of what is there: memory goes
    // with the records found, and a directory that does not hold together gives
    // nothing.
    TEST (CentralDirectory, DeclaredCountsAllocateNothingAndBrokenDirectoriesGiveNothing)
    {
        ZipLayout zip64;
        zip64.zip64End   = true;
        auto huge        = velmoor_e2e::zipBytes ({ entry ("only", "x") }, zip64);
        const auto end64 = huge.rfind ("PK\x06\x06");
        ASSERT_NE (end64, std::string::npos);
        // Offsets 24 and 32 of the zip64 end record hold the entry count for this disk and the
        // total. Both now claim 2^62 entries, and reserving memory for that many would fail at
        // once.
        put64At (huge, end64 + 24, uint64_t (1) << 62);
        put64At (huge, end64 + 32, uint64_t (1) << 62);

        ZipLayout counted;
        // The same claim in the classic record, at the largest value its 16-bit count can hold,
        // with one entry really there.
        counted.declaredEntryCount = 0xffff;

        for (const auto& bytes : { huge, velmoor_e2e::zipBytes ({ entry ("only", "x") }, counted) })
        {
            const auto records = readFrom (bytes);
            ASSERT_TRUE (records.has_value());
            ASSERT_EQ (records->size(), 1u);
            EXPECT_EQ (records->front().rawName, "only");
        }

        ZipLayout spoilt;
        spoilt.spoilFirstDirectorySignature = true;
        const auto good                     = velmoor_e2e::zipBytes ({ entry ("a", "a"), entry ("b", "b") });
        auto cutName                        = good;
        // A directory record has 46 fixed bytes before its name. With the one-byte name gone, the
        // declared length of 1 reaches into the end record that follows.
        cutName.erase (good.rfind ("PK\x01\x02") + 46, 1); // the last record's name runs into the end record

        // A spoilt first signature is passed over as leading data would be, as
        // the library does: what is left is the second record.
        const auto afterSpoilt = readFrom (velmoor_e2e::zipBytes ({ entry ("a", "a"), entry ("b", "b") }, spoilt));
        ASSERT_TRUE (afterSpoilt.has_value());
        ASSERT_EQ (afterSpoilt->size(), 1u);
        EXPECT_EQ (afterSpoilt->front().rawName, "b");
        EXPECT_FALSE (readFrom (cutName).has_value());
        // One byte short at the end cuts the end record itself, and nothing may be read from the
        // archive then.
        EXPECT_FALSE (readFrom (good.substr (0, good.size() - 1)).has_value());
        EXPECT_FALSE (readFrom ("").has_value());
        // Each byte could begin a "PK" signature and none completes one, so a search for the end
        // record has to give up at the start of the data.
        EXPECT_FALSE (readFrom (std::string (100, 'P')).has_value());
    }

    TEST (CentralDirectory, TheFolderAttributeCountsOnSystemsThatHaveIt)
    {
        struct Case
        {
            // The same attribute means a folder or nothing depending on the system. 0x30 with
            // system 10 shows that the 0x10 bit is tested on its own, not the whole value; 0x20
            // lacks that bit and is no folder.
            int system;
            uint32_t attributes;
            bool folder;
        };

        for (const auto& c : { Case { 0, 0x10, true }, Case { 6, 0x10, true }, Case { 10, 0x30, true }, Case { 14, 0x10, true },
                               Case { 10, 0x20, false }, Case { 3, 0x10, false }, Case { 19, 0x10, false },
                               Case { 1, 0x10, false }, Case { 11, 0x10, false } })
        {
            // Only the two fields that the answer depends on are set; the others keep their
            // defaults.
            CentralDirectory::Record record;
            record.madeBySystem       = c.system;
            record.externalAttributes = c.attributes;
            EXPECT_EQ (CentralDirectory::hasFolderAttribute (record), c.folder) << "system " << c.system;
        }
    }

}
