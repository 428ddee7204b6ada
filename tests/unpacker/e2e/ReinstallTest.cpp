// Unpacking over files that are already there: a file that holds exactly
// what its entry holds is kept as it is and only gets the entry's times; any
// other file is replaced as usual.
#include "Harness.h"

#include <sys/stat.h>

namespace velmoor_e2e
{
    namespace
    {

        // Runs the unpacker over a tree that already holds files, then judges each case by
        // content, times and, where identity matters, inode number, since content alone cannot
        // tell a kept file from a rewritten one. The tests on the shared library install it once,
        // alter or age the files, record the inodes and run again; the others write their own
        // files and archive before a single run. A snapshot has to come after the test's own
        // writes and before the run, or the test's changes would be counted as the program's.
        const DosTime entryTime { 2022, 8, 9, 10, 11, 12 };

        // Gives the file's identity: a new file moved over a path brings another inode number,
        // because the old file still holds its own while the new one is written. A failed stat is
        // reported without ending the test and gives 0 from the zeroed struct.
        ino_t inodeOf (const fs::path& path)
        {
            struct stat info
            {};
            EXPECT_EQ (::stat (path.c_str(), &info), 0) << path;
            return info.st_ino;
        }

        // Sizes around the 8192-byte chunks the program reads and compares in.
        const std::vector<ZipEntrySpec> library {
            { "Sounds/big.wav", noisy (3 * 8192 + 100, 1), entryTime, true },
            { "Sounds/chunk.wav", noisy (8192, 2), entryTime, false },
            { "Sounds/small.txt", "a small text file", entryTime, true },
            { "one.bin", "1", entryTime, false },
            { "empty.bin", "", entryTime, false },
        };

        class Reinstall : public UnpackerTree
        {
        protected:
            // Leaves the archive and manifest in place, so a second runOnCall in the test is the
            // reinstall. ASSERT_EQ needs a void function, and its failure leaves only this helper,
            // not the test that called it.
            void installOnce()
            {
                addArchive ("Library.zip", library);
                writeManifest ("Library.zip");
                ASSERT_EQ (runOnCall(), 0);
            }

            /** Times far from the entry's, so that only the run can bring them back. */
            void ageFile (const fs::path& path) const
            {
                // 24 * 400 hours is 400 days before now. Only the modification time is set, and
                // the inode stays the same.
                fs::last_write_time (path, fs::file_time_type::clock::now() - std::chrono::hours (24 * 400));
            }

            std::map<std::string, ino_t> inodes() const
            {
                std::map<std::string, ino_t> result;
                for (const auto& entry : library)
                    result[entry.name] = inodeOf (base / entry.name);
                return result;
            }
        };

        TEST_F (Reinstall, IdenticalFilesKeepTheirIdentityAndGetTheEntryTimes)
        {
            installOnce();
            for (const auto& entry : library)
                ageFile (base / entry.name);
            const auto before = inodes();

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (inodes(), before);
            for (const auto& entry : library)
            {
                SCOPED_TRACE (entry.name);
                // Taken before readFile below, because reading a file can move its access time.
                const auto times = timesOf (base / entry.name);
                EXPECT_EQ (times.modified, epochSecondsOf (entryTime));
                EXPECT_EQ (times.accessed, epochSecondsOf (entryTime));
                EXPECT_TRUE (readFile (base / entry.name) == entry.data);
            }
            // The whole tree is compared, so a stray temporary file fails the test as well as a
            // lost one.
            EXPECT_EQ (
                unpacked(),
                (std::set<std::string> {
                    "Sounds/", "Sounds/big.wav", "Sounds/chunk.wav", "Sounds/small.txt", "one.bin", "empty.bin" }));
        }

        struct ChangedByte
        {
            const char* name;
            // Zero-based offset into Sounds/big.wav. It must stay below that file's 24676 bytes,
            // as the index is not checked.
            size_t at;
        };
        // GoogleTest finds this by argument type; without it a failure would show the struct as
        // raw bytes.
        void PrintTo (const ChangedByte& c, std::ostream* os) { *os << c.name; }

        class OneByteDiffers : public Reinstall, public ::testing::WithParamInterface<ChangedByte>
        {};

        TEST_P (OneByteDiffers, OnlyThatFileIsReplaced)
        {
            installOnce();
            const auto changed = base / "Sounds/big.wav";
            auto content       = readFile (changed);
            // Flipping the lowest bit changes the byte whatever it held and keeps the size, so
            // only comparing content can find the difference.
            content[GetParam().at] ^= 0x01;
            writeFile (changed, content);
            const auto before = inodes();

            ASSERT_EQ (runOnCall(), 0);

            const auto after = inodes();
            for (const auto& entry : library)
            {
                SCOPED_TRACE (entry.name);
                EXPECT_TRUE (readFile (base / entry.name) == entry.data);
                // Both sides are booleans: the inode must differ for the changed file and be the
                // same for the other four.
                EXPECT_EQ (after.at (entry.name) != before.at (entry.name), base / entry.name == changed);
            }
            EXPECT_EQ (timesOf (changed).modified, epochSecondsOf (entryTime));
            EXPECT_EQ (unpacked().size(), library.size() + 1); // and Sounds/: no temporary file left
        }

        // Offset 0 lies in the first chunk, 8192 + 4000 = 12192 in the second, and 3 * 8192 + 99 =
        // 24675 is the last byte of the 100-byte tail, which a comparison of whole chunks alone
        // would miss.
        INSTANTIATE_TEST_SUITE_P (Places,
                                  OneByteDiffers,
                                  ::testing::Values (ChangedByte { "FirstByte", 0 },
                                                     ChangedByte { "MiddleOfALaterChunk", 8192 + 4000 },
                                                     ChangedByte { "LastByte", 3 * 8192 + 99 }),
                                  [] (const auto& info) { return std::string (info.param.name); });

        TEST_F (Reinstall, FileOfAnotherSizeIsReplacedEvenWhenItStartsTheSame)
        {
            installOnce();
            const auto longer = base / "Sounds/small.txt";
            // Index 2 is Sounds/small.txt, so the order of library matters here. The file grows
            // from 17 to 26 bytes with the first 17 unchanged, so a comparison that stopped at the
            // entry's length would take it as identical.
            writeFile (longer, library[2].data + " and more");
            const auto before = inodeOf (longer);

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (readFile (longer), library[2].data);
            EXPECT_NE (inodeOf (longer), before);
        }

        // The same target twice in one archive: the second entry is compared with
        // what the first one left, not with the file that was there before the run.
        TEST_F (Reinstall, SecondEntryForTheSameFileComparesWithWhatTheFirstWrote)
        {
            // Equal to the second entry on purpose: if that entry were compared with this old
            // content it would be skipped, and AAAA from the first would remain. All three texts
            // are four bytes, so size gives no hint.
            writeFile (base / "twice.txt", "BBBB");
            addArchive ("Twice.zip",
                        {
                            { "twice.txt", "AAAA", entryTime },
                            { "twice.txt", "BBBB", entryTime },
                        });
            writeManifest ("Twice.zip");

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (readFile (base / "twice.txt"), "BBBB");
            EXPECT_EQ (timesOf (base / "twice.txt").modified, epochSecondsOf (entryTime));
        }

        // The entry's data is spoilt where it differs from the file: nothing about
        // the file changes, not even its times.
        TEST_F (Reinstall, SpoiltEntryOverAnIdenticalFileLeavesItUntouched)
        {
            const auto data = noisy (100000, 3);
            writeFile (base / "data.bin", data);
            ageFile (base / "data.bin");
            const auto before = timesOf (base / "data.bin");
            const auto inode  = inodeOf (base / "data.bin");
            // The last two flags make the entry stored and spoilt. The file on disk holds the
            // unspoilt data.
            addArchive ("Broken.zip", { { "data.bin", data, entryTime, false, true } });
            writeManifest ("Broken.zip");

            // A spoilt entry does not make the run fail; the status is still 0.
            ASSERT_EQ (runOnCall(), 0);

            EXPECT_TRUE (readFile (base / "data.bin") == data);
            EXPECT_EQ (inodeOf (base / "data.bin"), inode);
            EXPECT_EQ (timesOf (base / "data.bin").modified, before.modified);
            EXPECT_EQ (unpacked(), (std::set<std::string> { "data.bin" }));
        }

        // A file the program may not read cannot be compared; it is replaced, as any
        // file of another content would be, and never lost.
        TEST_F (Reinstall, UnreadableFileOfTheSameSizeIsReplaced)
        {
            if (platform().windows)
                GTEST_SKIP()
                    << "a file that cannot be read is made with Linux modes here; the Windows form is a held file";

            // Both texts are nine bytes, like the entry, so size cannot decide. The first already
            // equals the entry, yet the program cannot know that.
            for (const auto* content : { "same text", "diff text" })
            {
                SCOPED_TRACE (content);
                const auto target = base / "locked.txt";
                fs::remove (target);
                writeFile (target, content);
                // With write permission alone the size can still be seen, but opening the file for
                // reading fails.
                fs::permissions (target, fs::perms::owner_write);
                addArchive ("Same.zip", { { "locked.txt", "same text", entryTime } });
                writeManifest ("Same.zip");

                RunOptions options;
                // A privileged Linux process may read the file despite its mode, which would
                // defeat the case.
                options.withoutPermissionOverride = true;
                ASSERT_EQ (runOnCall (options), 0);

                // Needed before readFile, since the test itself may have to read a file whose mode
                // still forbids it.
                fs::permissions (target, fs::perms::owner_read | fs::perms::owner_write);
                EXPECT_EQ (readFile (target), "same text");
                EXPECT_EQ (timesOf (target).modified, epochSecondsOf (entryTime));
            }
        }

        // More replacements than one batch of them holds, among identical files.
        TEST_F (Reinstall, ManyReplacementsAmongIdenticalFilesAllLand)
        {
            std::vector<ZipEntrySpec> entries;
            for (int i = 0; i < 600; ++i)
            {
                const auto name = "Many/f" + std::to_string (i) + ".txt";
                const auto data = "content of file " + std::to_string (i);
                entries.push_back ({ name, data, entryTime, i % 2 == 0 });
                // Every third file is already right, which leaves 400 of the 600 to replace.
                // Stored and deflated entries alternate, so both kinds occur among kept and
                // replaced files.
                writeFile (base / name, i % 3 == 0 ? data : "other content, " + std::to_string (i));
            }
            addArchive ("Many.zip", entries);
            writeManifest ("Many.zip");

            ASSERT_EQ (runOnCall(), 0);

            for (const auto& entry : entries)
            {
                EXPECT_EQ (readFile (base / entry.name), entry.data);
                EXPECT_EQ (timesOf (base / entry.name).modified, epochSecondsOf (entryTime)) << entry.name;
            }
            // One listed path for each entry: a temporary file left by any batch would raise the
            // count above 600.
            EXPECT_EQ (listTree (base / "Many").size(), entries.size());
        }

    }
}
