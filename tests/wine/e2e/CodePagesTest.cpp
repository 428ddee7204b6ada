// velmoor.exe under Wine with the system code page of a Russian or a Japanese
// Windows (Wine takes it from the locale it starts in: ru_RU.UTF-8 gives OEM
// code page 866, ja_JP.UTF-8 gives 932). Unflagged names from Windows hosts
// come out in that code page, a cp932 trail byte 0x5C is no folder separator,
// a Unicode Path field names its entry unless its CRC-32 is another name's,
// and a Unix host's UTF-8 name stays UTF-8.
#include "Harness.h"

namespace velmoor_e2e
{
    namespace
    {

        const DosTime entryTime { 2022, 3, 4, 5, 6, 8 };

        // An unflagged name, stored as a Windows tool stores it.
        ZipEntrySpec fromWindows (std::string name, std::string data, unsigned madeBy = 0)
        {
            ZipEntrySpec e { std::move (name), std::move (data), entryTime };
            e.utf8Flag = false;
            e.madeBy   = madeBy;
            return e;
        }

        struct CodePageCase
        {
            const char* name;
            const char* locale;
            std::vector<ZipEntrySpec> entries;
            std::set<std::string> written; // UTF-8, below the destination
        };

        void PrintTo (const CodePageCase& c, std::ostream* os) { *os << c.name; }

        class CodePages : public UnpackerTree, public ::testing::WithParamInterface<CodePageCase>
        {
        public:
            void SetUp() override
            {
                if (! platform().windows)
                    GTEST_SKIP() << "needs VELMOOR_PLATFORM=windows";
                UnpackerTree::SetUp();
            }
        };

        TEST_P (CodePages, NamesComeOutInTheSystemsOemCodePage)
        {
            const auto& c = GetParam();
            addArchive ("Names.zip", c.entries);
            addArchive ("After.zip", { { "after.txt", "after", entryTime } });
            writeManifest ("Names.zip\r\nAfter.zip\r\n");

            RunOptions options;
            options.environment["LC_ALL"] = c.locale;
            ASSERT_EQ (runOnCall (options), 0);

            auto expected = c.written;
            expected.insert ("after.txt");
            EXPECT_EQ (unpacked(), expected);
            for (const auto& e : c.entries)
                if (e.name == "good.txt")
                    EXPECT_EQ (readFile (base / "good.txt"), e.data);
        }

        const std::string newFolder
            = "\xd0\x9d\xd0\xbe\xd0\xb2\xd0\xb0\xd1\x8f \xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0"; // Новая папка
        const std::string document
            = "\xd0\x9d\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9 "
              "\xd0\xb4\xd0\xbe\xd0\xba\xd1\x83\xd0\xbc\xd0\xb5\xd0\xbd\xd1\x82.txt"; // Новый документ.txt
        const std::string software = "\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88";          // ソフト
        const std::string gruesse  = "Gr\xc3\xbc\xc3\x9f"
                                     "e.txt";

        ZipEntrySpec withUnicodePath (ZipEntrySpec e, const std::string& utf8, std::optional<uint32_t> crc = {})
        {
            e.extra = unicodePathField (e.name, utf8, crc);
            return e;
        }

        ZipEntrySpec fromUnix (std::string name, std::string data)
        {
            auto e   = fromWindows (std::move (name), std::move (data));
            e.madeBy = 3;
            return e;
        }

        INSTANTIATE_TEST_SUITE_P (
            Locales,
            CodePages,
            ::testing::Values (
                CodePageCase {
                    "Russian",
                    "ru_RU.UTF-8",
                    { fromWindows ("\x8d\xae\xa2\xa0\xef \xaf\xa0\xaf\xaa\xa0/\xe4\xa0\xa9\xab.txt", "file"),
                      fromWindows ("\xe0\xa0\xaa.txt", "short"),
                      fromWindows ("\x8d\xae\xa2\xeb\xa9 \xa4\xae\xaa\xe3\xac\xa5\xad\xe2.txt", "ntfs", 10),
                      withUnicodePath (fromWindows ("caf\x82.txt", "crc of another name"), "wrong.txt", 0x12345678u),
                      withUnicodePath (fromWindows ("Gr\x81\xe1"
                                                    "e.txt",
                                                    "field"),
                                       gruesse),
                      fromUnix ("\xd0\xa3\xd0\xbd\xd0\xb8\xd0\xba\xd1\x81.txt", "unix"),
                      { "good.txt", "good", entryTime } },
                    { newFolder + "/",
                      newFolder + "/\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt",
                      "\xd1\x80\xd0\xb0\xd0\xba.txt",
                      document,
                      "caf\xd0\x92.txt",
                      gruesse,
                      "\xd0\xa3\xd0\xbd\xd0\xb8\xd0\xba\xd1\x81.txt",
                      "good.txt" } },
                CodePageCase {
                    "Japanese",
                    "ja_JP.UTF-8",
                    { fromWindows ("\x95\x5c\x8e\xa6.txt", "hyouji"),
                      fromWindows ("\x83\x5c\x83\x74\x83\x67/readme.txt", "readme", 10),
                      { "good.txt", "good", entryTime } },
                    { "\xe8\xa1\xa8\xe7\xa4\xba.txt", software + "/", software + "/readme.txt", "good.txt" } }),
            [] (const auto& info) { return std::string (info.param.name); });

    }
}
