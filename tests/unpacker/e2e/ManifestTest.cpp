// How the manifest is read: encodings, line ends, blank lines, odd lines.
#include "Harness.h"

namespace velmoor_e2e
{
    namespace
    {

        std::string utf16 (const std::string& ascii, bool bigEndian)
        {
            std::string out = bigEndian ? std::string ("\xfe\xff") : std::string ("\xff\xfe");
            for (char c : ascii)
            {
                if (bigEndian)
                {
                    out.push_back ('\0');
                    out.push_back (c);
                }
                else
                {
                    out.push_back (c);
                    out.push_back ('\0');
                }
            }
            return out;
        }

        struct ManifestCase
        {
            const char* name;
            std::string manifest;
            std::set<std::string> expected; // what lands in the destination
            std::string xContent;           // who wrote x.txt last, if anyone
            bool withoutPermissionOverride = false;
        };

        // Names, not byte dumps, in test listings.
        void PrintTo (const ManifestCase& c, std::ostream* os) { *os << c.name; }

        // A.zip holds a.txt and x.txt "A"; B.zip holds b.txt and x.txt "B";
        // Sub/C.zip holds c.txt; the Call folder's Outside.zip holds o.txt;
        // Locked.zip is B.zip that nobody may read.
        const std::set<std::string> onlyA { "a.txt", "x.txt" };
        const std::set<std::string> aAndB { "a.txt", "b.txt", "x.txt" };

        const ManifestCase manifestCases[] {
            { "CrLfBlankAndWhiteSpaceLines", "A.zip\r\n\r\n   \r\n\t \r\nB.zip\r\n", aAndB, "B" },
            { "LoneCarriageReturns", "B.zip\rA.zip", aAndB, "A" },
            { "NoEndOnTheLastLine", "A.zip", onlyA, "A" },
            { "Utf16LittleEndian", utf16 ("B.zip\r\nA.zip\r\n", false), aAndB, "A" },
            { "Utf16BigEndian", utf16 ("A.zip\nB.zip\n", true), aAndB, "B" },
            { "Utf8WithByteOrderMark",
              "\xef\xbb\xbf"
              "A.zip\nB.zip\n",
              aAndB,
              "B" },
            { "LinesAreNotTrimmed", "  A.zip\nB.zip \nB.zip", { "b.txt", "x.txt" }, "B" },
            { "MissingArchiveIsSkipped", "Missing.zip\nA.zip\n", onlyA, "A" },
            { "ArchiveThatIsNoZipIsSkipped", "Garbage.zip\nEmptyFile.zip\nA.zip", onlyA, "A" },
            { "ArchiveThatCannotBeReadIsSkipped", "Locked.zip\nA.zip", onlyA, "A", true },
            { "SameArchiveTwice", "A.zip\nB.zip\nA.zip\n", aAndB, "A" },
            { "BackslashFolders", "Sub\\C.zip\nSub/C.zip", { "c.txt" }, "" },
            { "LinesMayLeaveTheResourcesFolder", "..\\Outside.zip\n../Outside.zip", { "o.txt" }, "" },
            { "NothingUsable", "\n\r\n   \n", {}, "" },
            { "Empty", "", {}, "" },
        };

        class Manifest : public UnpackerTree, public ::testing::WithParamInterface<ManifestCase>
        {};

        TEST_P (Manifest, UnpacksTheArchivesItNamesInOrder)
        {
            const DosTime time { 2022, 6, 7, 8, 9, 10 };
            addArchive ("A.zip", { { "a.txt", "from A", time }, { "x.txt", "A", time } });
            addArchive ("B.zip", { { "b.txt", "from B", time, true }, { "x.txt", "B", time } });
            addArchive ("Sub/C.zip", { { "c.txt", "from C", time } });
            writeZip (call / "Outside.zip", { { "o.txt", "from outside", time } });
            writeFile (resources / "Garbage.zip", std::string (4096, 'g'));
            writeFile (resources / "EmptyFile.zip", "");
            addArchive ("Locked.zip", { { "b.txt", "from B", time }, { "x.txt", "B", time } });
            fs::permissions (resources / "Locked.zip", fs::perms::none);
            writeManifest (GetParam().manifest);

            RunOptions options;
            options.withoutPermissionOverride = GetParam().withoutPermissionOverride;
            ASSERT_EQ (runOnCall (options), 0);

            EXPECT_EQ (unpacked(), GetParam().expected);

            if (! GetParam().xContent.empty())
                EXPECT_EQ (readFile (base / "x.txt"), GetParam().xContent);
        }

        INSTANTIATE_TEST_SUITE_P (Cases, Manifest, ::testing::ValuesIn (manifestCases), [] (const auto& info) {
            return std::string (info.param.name);
        });

    }
}
