// Hostile archives against velmoor.exe under Wine, as a user's run meets them:
// broken and foreign entry names, names Windows cannot hold, entries whose
// data does not match their CRC-32, zip64 fields, the codecs other than
// deflate. In every case the program exits with 0, writes the good entries,
// skips the bad ones, keeps the old file and writes nothing outside its
// destination, and the archive after the hostile one is still unpacked.
// (The shared cases of tests/unpacker/e2e, the three checksum bypasses and
// 70,000 entries among them, run against the program as well.)
#include "Harness.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace velmoor_e2e
{
    namespace
    {

        // The second is even because DOS time stores only steps of two seconds.
        const DosTime entryTime { 2022, 3, 4, 5, 6, 8 };
        // What old.txt holds before each run. Most of the spoilt entries below are named old.txt,
        // so data that gets past a check shows as a change of this content.
        const std::string oldContent = "old content";

        // The name counts as UTF-8 unless the flag is cleared with one of the changes below, and
        // the data is stored as it is unless deflate is asked for.
        ZipEntrySpec entry (std::string name, std::string data, bool deflate = false)
        {
            ZipEntrySpec e;
            e.name    = std::move (name);
            e.data    = std::move (data);
            e.time    = entryTime;
            e.deflate = deflate;
            return e;
        }

        // Works on its own copy and returns it, so that an entry can be altered in the middle of
        // an initializer list, and changes can be nested.
        template <typename Change> ZipEntrySpec with (ZipEntrySpec e, Change change)
        {
            change (e);
            return e;
        }

        // Without the flag the reader has to decide on the encoding of the name by itself.
        const auto unflagged = [] (ZipEntrySpec& e) { e.utf8Flag = false; };
        // Host 3 is Unix. The name is still unflagged, so only the host and the bytes themselves
        // speak for UTF-8.
        const auto fromUnix  = [] (ZipEntrySpec& e) {
            e.utf8Flag = false;
            e.madeBy   = 3;
        };
        // Puts a fixed value in place of the data's CRC-32. The data stays whole, so nothing but
        // the comparison of checksums can reject the entry.
        const auto badCrc  = [] (ZipEntrySpec& e) { e.storedCrc = 0x12345678u; };
        // Moves only this entry's fields to zip64; the end record of the archive is a matter of
        // the layout, see zip64End.
        const auto inZip64 = [] (ZipEntrySpec& e) { e.zip64 = true; };

        ZipLayout zip64End()
        {
            ZipLayout layout;
            layout.zip64End = true;
            return layout;
        }

        // One archive and what may be left of it. The entries that must be skipped are not marked:
        // they are those whose names are missing from written, where a folder ends in a slash.
        struct HostileCase
        {
            const char* name;
            std::vector<ZipEntrySpec> entries;
            ZipLayout layout;
            std::set<std::string> written; // below the destination, UTF-8, besides old.txt and after.txt
        };

        // GoogleTest finds this by the type of the parameter and prints the name of the case in
        // its messages instead of the raw bytes of the struct.
        void PrintTo (const HostileCase& c, std::ostream* os) { *os << c.name; }

        // Serves both kinds of tests here. Those made with TEST_F have no parameter and must not
        // call GetParam; they hand their own entries to unpackAndCheck or run the program
        // directly.
        class HostileOnWindows : public UnpackerTree, public ::testing::WithParamInterface<HostileCase>
        {
        public:
            void SetUp() override
            {
                // GTEST_SKIP returns from SetUp at once, so no tree is set up on other platforms,
                // and GoogleTest does not run the body of the test afterwards.
                if (! platform().windows)
                    GTEST_SKIP() << "needs VELMOOR_PLATFORM=windows";
                UnpackerTree::SetUp();
                writeFile (base / "old.txt", oldContent);
            }

            // Fixed once per test, so both runs start from an old file with the same time. Left at
            // the time of its writing, old.txt would differ between the two trees although the
            // program never touched it. At 400 days back it is also far from the time of the run.
            const fs::file_time_type oldTime = fs::file_time_type::clock::now() - std::chrono::hours (24 * 400);

            /** Each file's content and modification time, each folder, below
        the root, after a run from the case's start with that many decoder threads. */
            std::map<std::string, std::pair<std::string, long long>> treeAfterARunWith (int threads)
            {
                // Clears what the run before has left, old.txt included; otherwise the second run
                // would find the files of the first, and a file it failed to write would go
                // unnoticed. A path whose folder has already been removed is no error for
                // remove_all.
                for (const auto& path : unpacked())
                    fs::remove_all (base / path);
                writeFile (base / "old.txt", oldContent);
                // Must come after the write, which sets the time to now.
                fs::last_write_time (base / "old.txt", oldTime);

                RunOptions options;
                options.environment["VELMOOR_DECODER_THREADS"] = std::to_string (threads);
                EXPECT_EQ (runOnCall (options), 0);

                std::map<std::string, std::pair<std::string, long long>> tree;
                // Looks at the root but keeps only what starts with Base/, the folder itself
                // included. A folder gets a fixed text and the time 0, as its real modification
                // time is that of the run and would differ each time. A file keeps its own time,
                // so the comparison also covers the times that the program sets.
                for (const auto& path : everythingUnderRoot())
                    if (path.rfind ("Base/", 0) == 0)
                        tree[path] = path.back() == '/'
                                         ? std::make_pair (std::string ("<folder>"), 0LL)
                                         : std::make_pair (readFile (root / path), timesOf (root / path).modified);
                return tree;
            }

            /** Unpacks the entries as one archive, followed by an ordinary one, with
        one decoder thread and with four, and checks what every case has in
        common. */
            void unpackAndCheck (const std::vector<ZipEntrySpec>& entries,
                                 const ZipLayout& layout,
                                 std::set<std::string> written)
            {
                // The hostile archive comes first in the manifest, so after.txt can appear only if
                // the program goes on past it.
                writeZip (resources / "Hostile.zip", entries, layout);
                addArchive ("After.zip", { entry ("after.txt", "after") });
                writeManifest ("Hostile.zip\r\nAfter.zip\r\n");

                const auto one = treeAfterARunWith (1);
                // The checks below look at the tree that the run with four threads left. Since
                // this assertion ends the function when the trees differ, they hold for the run
                // with one thread as well.
                ASSERT_EQ (treeAfterARunWith (4), one) << "four decoder threads leave another tree than one";

                // written is a copy, so the two files that every case shares can be added without
                // changing the case.
                written.insert ("old.txt");
                written.insert ("after.txt");
                // The comparison is of whole sets over the root, not only the destination: a
                // missing file, a partly written leftover and a file that escaped from Base each
                // make it fail.
                std::set<std::string> everything { "Base/" };
                for (const auto& path : written)
                    everything.insert ("Base/" + path);
                EXPECT_EQ (everythingUnderRoot(), everything);
                EXPECT_EQ (readFile (base / "old.txt"), oldContent);
                EXPECT_EQ (readFile (base / "after.txt"), "after");
                // Not every caller has a good.txt, so its content is compared only where it is
                // among the entries and expected to be written.
                for (const auto& e : entries)
                    if (e.name == "good.txt" && written.count ("good.txt") != 0)
                        EXPECT_EQ (readFile (base / "good.txt"), e.data);
            }
        };

        TEST_P (HostileOnWindows, ExitsWithZeroWritesTheGoodEntriesAndKeepsTheOldFile)
        {
            const auto& c = GetParam();
            unpackAndCheck (c.entries, c.layout, c.written);
        }

        // GoogleTest makes this part of the test's name, which allows only letters, digits and
        // underscores and must be unique within a suite; the names of the cases have to keep to
        // that.
        const auto caseName = [] (const auto& info) { return std::string (info.param.name); };

        // The flag decides how the same bytes are taken: a\xf0/b.txt is skipped when flagged, as
        // 0xF0 starts a sequence that the slash breaks off, and becomes a≡/b.txt in code page 437
        // when unflagged. The strings with a NUL need their explicit length, since a plain literal
        // would end at the NUL; of the 24 characters only cut is left as the name. 65535 is the
        // longest name a 16-bit length can state. Sub/CON/inner.txt leaves its folder Sub behind,
        // but no file.
        INSTANTIATE_TEST_SUITE_P (
            Names,
            HostileOnWindows,
            ::testing::Values (HostileCase { "FlaggedInvalidUtf8IsSkipped",
                                             { entry ("a\xaf../", "x"),
                                               entry ("\xf0/..", "x"),
                                               entry ("\xff\xaf//..../", "x"),
                                               entry ("a\xf0/b.txt", "x"),
                                               entry ("good.txt", "good") },
                                             {},
                                             { "good.txt" } },
                               HostileCase { "UnflaggedInvalidUtf8IsCodePage437",
                                             { with (entry ("caf\x82/men\x81.txt", "menu"), unflagged),
                                               with (entry ("a\xf0/b.txt", "b"), unflagged),
                                               with (entry ("\xf0/..", "x"), unflagged),
                                               entry ("good.txt", "good") },
                                             {},
                                             { "caf\xc3\xa9/",
                                               "caf\xc3\xa9/men\xc3\xbc.txt",
                                               "a\xe2\x89\xa1/",
                                               "a\xe2\x89\xa1/b.txt",
                                               "good.txt" } },
                               HostileCase { "UnflaggedValidUtf8FromUnixIsUtf8",
                                             { with (entry ("Gr\xc3\xbc\xc3\x9f"
                                                            "e.txt",
                                                            "hello"),
                                                     fromUnix),
                                               entry ("good.txt", "good") },
                                             {},
                                             { "Gr\xc3\xbc\xc3\x9f"
                                               "e.txt",
                                               "good.txt" } },
                               // Flagged names beyond Latin-1 and within it: both must come out as
                               // the UTF-8 they are.
                               HostileCase { "FlaggedUtf8BeyondAndWithinLatin1",
                                             { entry ("caf\xc3\xa9 \xe2\x88\x86.txt", "delta"),
                                               entry ("d\xc3\xa9j\xc3\xa0 vu.txt", "again"),
                                               entry ("\xe2\x99\xab/\xf0\x9f\x8e\xb9.txt", "keys"),
                                               entry ("good.txt", "good") },
                                             {},
                                             { "caf\xc3\xa9 \xe2\x88\x86.txt",
                                               "d\xc3\xa9j\xc3\xa0 vu.txt",
                                               "\xe2\x99\xab/",
                                               "\xe2\x99\xab/\xf0\x9f\x8e\xb9.txt",
                                               "good.txt" } },
                               HostileCase { "NamesWithNulEndThere",
                                             { entry (std::string ("cut\0/../../../escape.txt", 24), "cut"),
                                               entry (std::string ("\0", 1), "x"),
                                               entry ("good.txt", "good") },
                                             {},
                                             { "cut", "good.txt" } },
                               HostileCase { "LongestNamesAreSkippedWithoutHarm",
                                             { entry (std::string (65535, 'n'), "x"),
                                               with (entry (std::string (65534, '\xaf') + "/", ""), unflagged),
                                               entry ("good.txt", "good") },
                                             {},
                                             { "good.txt" } },
                               // Characters and device names that Windows refuses in a file name: the
                               // entry is skipped, and what is left of its path stays inside.
                               HostileCase { "NamesWindowsCannotHoldAreSkipped",
                                             { entry ("what?.txt", "x"),
                                               entry ("star*.txt", "x"),
                                               entry ("pipe|.txt", "x"),
                                               entry ("less<.txt", "x"),
                                               entry ("more>.txt", "x"),
                                               entry ("quote\".txt", "x"),
                                               with (entry ("control\x01.txt", "x"), unflagged),
                                               entry ("CON", "x"),
                                               entry ("AUX", "x"),
                                               entry ("NUL", "x"),
                                               entry ("Sub/CON/inner.txt", "x"),
                                               entry ("good.txt", "good") },
                                             {},
                                             { "Sub/", "good.txt" } }),
            caseName);

        // Each bad entry is named old.txt, so the check for the old content shows whether any of
        // its data was taken, and the good entry after it shows that the reader found its way on.
        // The wrong checksum is tried on stored and on deflated data, as the two are read in
        // different ways. In the last case 8 MiB of zeros, 8388608 bytes, inflate from an entry
        // that declares 1000.
        INSTANTIATE_TEST_SUITE_P (
            Checksums,
            HostileOnWindows,
            ::testing::Values (
                HostileCase { "StoredWithWrongCrc",
                              { with (entry ("old.txt", noisy (100000, 1)), badCrc), entry ("good.txt", "good") },
                              {},
                              { "good.txt" } },
                HostileCase {
                    "DeflatedWithWrongCrc",
                    { with (entry ("old.txt", std::string (300000, 'a'), true), badCrc), entry ("good.txt", "good") },
                    {},
                    { "good.txt" } },
                HostileCase { "SpoiltDeflateCodes",
                              { with (entry ("old.txt", noisy (50000, 2) + std::string (200000, 'z'), true),
                                      [] (auto& e) { e.corruptData = true; }),
                                entry ("good.txt", "good") },
                              {},
                              { "good.txt" } },
                HostileCase { "InflatesPastItsDeclaredSize",
                              { with (entry ("old.txt", std::string (size_t (8) << 20, '\0'), true),
                                      [] (auto& e) { e.declaredSize = 1000; }),
                                entry ("good.txt", "good") },
                              {},
                              { "good.txt" } }),
            caseName);
        // The three forms that once let data past the check are shared cases
        // (tests/unpacker/e2e/ReaderTest.cpp), which run against this program too.

        INSTANTIATE_TEST_SUITE_P (
            Layout,
            HostileOnWindows,
            ::testing::Values (HostileCase { "Zip64FieldsAndAZip64Checksum",
                                             { with (entry ("a.txt", "small a"), inZip64),
                                               with (entry ("b.txt", std::string (100000, 'b'), true), inZip64),
                                               with (entry ("old.txt", "spoilt"),
                                                     [] (auto& e) {
                                                         // The sizes come from the zip64 field and the
                                                         // checksum is wrong, so an entry read this way must
                                                         // be checked like a plain one; old.txt is not in the
                                                         // list of written files.
                                                         e.zip64     = true;
                                                         e.storedCrc = 1;
                                                     }),
                                               entry ("good.txt", "good") },
                                             zip64End(),
                                             { "a.txt", "b.txt", "good.txt" } },
                               HostileCase { "LeadingDataBeforeTheFirstEntry",
                                             { entry ("a.txt", "a"), entry ("good.txt", "good", true) },
                                             { std::string (5000, 'M') },
                                             { "a.txt", "good.txt" } }),
            caseName);

        // A folder where the manifest or an archive should be counts as missing
        // (the FIFO and device cases are Linux files; this one is not).
        TEST_F (HostileOnWindows, FolderAsArchiveOrAsManifestCountsAsMissing)
        {
            // A folder bears the name that the manifest lists as an archive. It must not stop the
            // run: the archive listed after it is still unpacked.
            fs::create_directories (resources / "Odd.zip");
            addArchive ("Good.zip", { entry ("good.txt", "good") });
            writeManifest ("Odd.zip\r\nGood.zip\r\n");
            ASSERT_EQ (runOnCall(), 0);
            EXPECT_EQ (unpacked(), (std::set<std::string> { "old.txt", "good.txt" }));

            // Removed so that its return would show. Good.zip stays among the resources, but
            // without a readable manifest nothing names it, and only old.txt may be left after the
            // second run.
            fs::remove (base / "good.txt");
            // The file has to go first, as a folder cannot be created under a name that a file
            // holds.
            fs::remove (resources / "windows.manifest");
            fs::create_directories (resources / "windows.manifest");
            ASSERT_EQ (runOnCall(), 0);
            EXPECT_EQ (unpacked(), (std::set<std::string> { "old.txt" }));
            EXPECT_EQ (readFile (base / "old.txt"), oldContent);
        }

        /** Runs a compressor on the data, as a filter, and returns what it made;
    its files go into scratch. */
        std::string compressedBy (const std::string& command, const std::string& data, const fs::path& scratch)
        {
            const auto in = scratch / "codec.in", out = scratch / "codec.out";
            // The temporary stream is closed at the end of this statement, so the compressor finds
            // the complete input.
            std::ofstream (in, std::ios::binary) << data;
            // The quotes keep a path with spaces in one piece for the shell.
            const auto line = command + " < '" + in.string() + "' > '" + out.string() + "'";
            // A compressor that is not installed ends up here too, as the shell then returns an
            // error. The exception makes the test fail instead of letting it go on with empty
            // data.
            if (std::system (line.c_str()) != 0)
                throw std::runtime_error ("failed: " + line);
            std::ifstream read (out, std::ios::binary);
            return std::string (std::istreambuf_iterator<char> (read), {});
        }

        TEST_F (HostileOnWindows, EntriesOfEveryCodecAreWrittenAndDamagedOnesSkipped)
        {
            // 192000 bytes: noise that hardly compresses around a long run that compresses to
            // almost nothing, so each codec meets both kinds in one entry.
            const auto text = noisy (2000, 7) + std::string (150000, 'w') + noisy (40000, 8);
            const struct
            {
                const char* name;
                // The number of the compression method in the zip records: 12 is bzip2, 95 is xz
                // and 93 is Zstandard.
                unsigned method;
                const char* command;
            } codecs[] {
                { "bzip2.bin", 12, "bzip2 -c -9" },
                { "xz.bin", 95, "xz -c --format=xz" },
                { "zstd.bin", 93, "zstd -q -c" },
            };
            std::vector<ZipEntrySpec> entries;
            std::set<std::string> written;
            for (const auto& codec : codecs)
            {
                // The name at the end makes the content of each entry different, so data written
                // under the name of another entry would be noticed.
                auto e = entry (codec.name, text + codec.name);
                // The data stays uncompressed in the spec, for the comparison at the end; what
                // goes into the archive is the compressor's output under the given method number.
                e.raw  = RawMethod { codec.method, compressedBy (codec.command, e.data, call) };
                entries.push_back (e);
                written.insert (codec.name);
            }
            // The old file under each codec, with one wrong bit in the CRC: all data
            // read, none of it taken.
            for (const auto& codec : codecs)
            {
                // The compressed data is intact, so each decoder runs to the end without an error
                // and only the checksum can keep old.txt from being replaced.
                auto e = with (entry ("old.txt", text), badCrc);
                e.raw  = RawMethod { codec.method, compressedBy (codec.command, e.data, call) };
                entries.push_back (e);
            }
            // Comes after all the damaged entries, so it is written only if none of them stopped
            // the reader.
            entries.push_back (entry ("good.txt", "good"));
            written.insert ("good.txt");

            unpackAndCheck (entries, {}, written);
            // The first loop added its entries in the order of codecs, before any other, so
            // entries[i] belongs to codecs[i]; an entry put in front of them would break this.
            for (size_t i = 0; i < std::size (codecs); ++i)
                EXPECT_EQ (readFile (base / codecs[i].name), entries[i].data) << codecs[i].name;
        }

    }
}
