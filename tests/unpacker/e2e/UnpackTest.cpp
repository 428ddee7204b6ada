// What lands in the destination folder.
#include "Harness.h"

#include <sys/stat.h>

namespace velmoor_e2e
{
    namespace
    {

        // Unpacks archives into a prepared destination and compares the resulting names, contents,
        // times and permissions with what is expected. Each test first lays down old files or
        // folders, then adds an archive and names it in the manifest, runs the program and looks
        // at the disk. Exit code 0 is expected throughout, even when some entries cannot or must
        // not be written, so the checks on the disk carry the result.
        const DosTime entryTime { 2021, 3, 4, 5, 6, 8 };
        // Both times have even seconds because ZIP stores them halved: 8 is kept as 4 and comes
        // back as 8, while 7 would come back as 6.
        const DosTime olderTime { 2019, 11, 12, 13, 14, 16 };

        // The same size and seed give the same text, so a test can rebuild the expected content
        // instead of keeping a copy.
        std::string pattern (size_t size, unsigned seed)
        {
            std::string data (size, '\0');
            for (size_t i = 0; i < size; ++i)
            {
                // Unsigned arithmetic wraps at 32 bits by definition, which keeps the sequence the
                // same on each platform with such an unsigned.
                seed    = seed * 1103515245u + 12345u;
                // Bits 16 to 19 pick one of 16 characters. Seed 1 first becomes 1103527590;
                // shifted right by 16 that is 16838, whose low four bits are 6, giving 'g'.
                data[i] = (char) ("abcdefgh01234567"[(seed >> 16) & 15]);
            }
            return data;
        }

        class Unpacking : public UnpackerTree
        {};

        TEST_F (Unpacking, DestinationGetsExactlyWhatTheArchiveHoldsWithTheEntryTimes)
        {
            // Longer than its replacement, so a file overwritten without being shortened would
            // show a leftover tail.
            writeFile (base / "readme.txt", "the old readme, longer than the new one");
            writeFile (base / "Sounds" / "Piano" / "a.wav", "old sound");

            // "Sounds/Strings/" and "Empty/" have no entry of their own, so these folders must be
            // made from the paths of the files in them.
            addArchive ("Sounds.zip",
                        {
                            { "readme.txt", "new readme", entryTime },
                            { "Sounds/", "", entryTime },
                            { "Sounds/Piano/a.wav", pattern (300000, 1), entryTime, true },
                            { "Sounds/Strings/b.wav", pattern (20000, 2), olderTime, false },
                            { "Empty/empty.bin", "", entryTime },
                            { "Only/Folders/", "", entryTime },
                        });
            writeManifest ("Sounds.zip\n");

            ASSERT_EQ (runOnCall(), 0);

            // The whole set is compared, so a leftover temporary file fails the test just as a
            // missing file does.
            const std::set<std::string> expected { "readme.txt",      "Sounds/",
                                                   "Sounds/Piano/",   "Sounds/Piano/a.wav",
                                                   "Sounds/Strings/", "Sounds/Strings/b.wav",
                                                   "Empty/",          "Empty/empty.bin",
                                                   "Only/",           "Only/Folders/" };
            EXPECT_EQ (unpacked(), expected);

            const struct
            {
                const char* path;
                std::string content;
                DosTime time;
            } files[] {
                { "readme.txt", "new readme", entryTime },
                { "Sounds/Piano/a.wav", pattern (300000, 1), entryTime },
                { "Sounds/Strings/b.wav", pattern (20000, 2), olderTime },
                { "Empty/empty.bin", "", entryTime },
            };

            for (const auto& file : files)
            {
                SCOPED_TRACE (file.path);
                const auto times = timesOf (base / file.path); // before reading moves the access time
                EXPECT_EQ (times.modified, epochSecondsOf (file.time));
                EXPECT_EQ (times.accessed, epochSecondsOf (file.time));
                // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes.
                EXPECT_TRUE (readFile (base / file.path) == file.content);
            }
        }

        TEST_F (Unpacking, EntriesThatClimbOutOfTheDestinationAreWrittenNowhere)
        {
            const auto outside            = (root / "Outside" / "abs.txt").string();
            // relative_path() drops the leading slash and a backslash takes its place: "/tmp/x"
            // becomes "\tmp/x". This tests a root given by a backslash.
            const auto outsideBackslashed = "\\" + (root / "Outside" / "abs2.txt").relative_path().string();

            // Mixes parent steps, absolute paths, drive letters and a network share, with both
            // kinds of slash. The last two entries are harmless and show that refusing one entry
            // does not stop the rest.
            addArchive ("Climb.zip",
                        {
                            { "../escape.txt", "x", entryTime },
                            { "../../escape2.txt", "x", entryTime },
                            { "Sounds/../../escape3.txt", "x", entryTime },
                            { "..\\escape4.txt", "x", entryTime },
                            { "a\\..\\..\\escape5.txt", "x", entryTime },
                            { outside, "x", entryTime },
                            { outsideBackslashed, "x", entryTime },
                            { "C:/drive.txt", "x", entryTime },
                            { "C:\\drive2.txt", "x", entryTime },
                            { "c:drive3.txt", "x", entryTime },
                            { "\\\\server\\share\\unc.txt", "x", entryTime },
                            { "..", "x", entryTime },
                            { "Sounds/..", "x", entryTime },
                            { "inside.txt", "kept", entryTime },
                            { "Sub\\inner.txt", "kept too", entryTime },
                        });
            // No line break at the end, so the last manifest line has to count without one.
            writeManifest ("Climb.zip");

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (unpacked(), (std::set<std::string> { "inside.txt", "Sub/", "Sub/inner.txt" }));
            EXPECT_EQ (readFile (base / "Sub" / "inner.txt"), "kept too");
            // Looks beyond the destination: "../escape.txt", for one, would land beside "Base/"
            // and appear in this set.
            EXPECT_EQ (everythingUnderRoot(),
                       (std::set<std::string> { "Base/", "Base/inside.txt", "Base/Sub/", "Base/Sub/inner.txt" }));
            EXPECT_FALSE (fs::exists (root / "Outside"));
        }

        TEST_F (Unpacking, ReadOnlyTargetsStayAsTheyWere)
        {
            // The test may run as root, who could write anyway: the rule is the mode.
            writeFile (base / "locked.txt", "old locked");
            fs::permissions (base / "locked.txt", fs::perms (0444));
            // Taken before the run, so that the check below can tell an untouched file from one
            // rewritten with the same content.
            const auto before = timesOf (base / "locked.txt");

            addArchive ("Lock.zip",
                        {
                            { "locked.txt", "new content", entryTime },
                            { "free.txt", "free", entryTime },
                        });
            writeManifest ("Lock.zip");

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (readFile (base / "locked.txt"), "old locked");
            EXPECT_EQ (timesOf (base / "locked.txt").modified, before.modified);
            // The mask leaves out the set-id and sticky bits and compares only the nine read,
            // write and execute bits.
            EXPECT_EQ (fs::status (base / "locked.txt").permissions() & fs::perms::all, fs::perms (0444));
            EXPECT_EQ (readFile (base / "free.txt"), "free");
            EXPECT_EQ (unpacked(), (std::set<std::string> { "locked.txt", "free.txt" }));
        }

        TEST_F (Unpacking, NamesAsLongAsTheSystemAllowsAreWrittenAndReplaced)
        {
            // Linux allows 255 bytes in one name; Windows programs 259 characters in a
            // whole path.
            const auto longest = [this] (const std::string& end) {
                // On Windows the folder's path and one separator use up part of the limit: a path
                // of 40 characters leaves 259 - 40 - 1 = 218 for the name. The path must be
                // shorter than 259 characters, as the subtraction is unsigned.
                const size_t room = platform().windows ? 259 - platform().hostPath (base).size() - 1 : 255;
                // The ending counts towards the limit: with ".wav" on Linux, 251 letters and 4
                // characters make 255.
                return std::string (room - end.size(), 'n') + end;
            };
            const auto newName      = longest (".wav");
            const auto replacedName = longest (".txt");
            // One name exists already and the other does not, so both creating and replacing are
            // tried. At this length, a temporary name made by adding to the target's name would be
            // too long.
            writeFile (base / replacedName, "old");

            addArchive ("Long.zip",
                        {
                            { newName, "new", entryTime },
                            { replacedName, "replaced", entryTime },
                        });
            writeManifest ("Long.zip");

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (readFile (base / newName), "new");
            EXPECT_EQ (readFile (base / replacedName), "replaced");
            EXPECT_EQ (unpacked(), (std::set<std::string> { newName, replacedName }));
        }

        // An empty folder gives way to a file of the same name; a folder with content stays, and
        // its entry is dropped without failing the run.
        TEST_F (Unpacking, FoldersInTheWay)
        {
            fs::create_directories (base / "was-empty-folder");
            writeFile (base / "full-folder" / "keep.txt", "keep");

            addArchive ("Ways.zip",
                        {
                            { "was-empty-folder", "now a file", entryTime },
                            { "full-folder", "cannot replace", entryTime },
                        });
            writeManifest ("Ways.zip");

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (readFile (base / "was-empty-folder"), "now a file");
            EXPECT_TRUE (fs::is_directory (base / "full-folder"));
            EXPECT_EQ (readFile (base / "full-folder" / "keep.txt"), "keep");
        }

    }
}
