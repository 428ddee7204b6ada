// An old file is never lost to a new one that cannot be completely written,
// and nothing of a half-written file is left behind.
#include "Harness.h"

#include <signal.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

namespace velmoor_e2e
{
    namespace
    {

        const DosTime entryTime { 2023, 5, 6, 7, 8, 10 };

        bool holdsHiddenFiles (const std::set<std::string>& tree)
        {
            for (const auto& path : tree)
            {
                const auto name
                    = fs::path (path.back() == '/' ? path.substr (0, path.size() - 1) : path).filename().string();
                if (! name.empty() && name[0] == '.')
                    return true;
            }
            return false;
        }

        std::string text (size_t size)
        {
            std::string data;
            for (size_t i = 0; data.size() < size; ++i)
                data += "line " + std::to_string (i * 7919 % 100003) + " of the sample\n";
            data.resize (size);
            return data;
        }

        class DataSafety : public UnpackerTree
        {};

        struct Corruption
        {
            const char* name;
            std::string data;
            bool deflate;
        };
        void PrintTo (const Corruption& c, std::ostream* os) { *os << c.name; }

        class CorruptEntry : public UnpackerTree, public ::testing::WithParamInterface<Corruption>
        {};

        TEST_P (CorruptEntry, LeavesTheOldFileAndNoTemporaryFile)
        {
            writeFile (base / "data.bin", "old data");
            addArchive ("Broken.zip",
                        {
                            { "data.bin", GetParam().data, entryTime, GetParam().deflate, true },
                            { "next.txt", "the work goes on", entryTime },
                        });
            writeManifest ("Broken.zip");

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (readFile (base / "data.bin"), "old data");
            EXPECT_EQ (readFile (base / "next.txt"), "the work goes on");
            EXPECT_EQ (unpacked(), (std::set<std::string> { "data.bin", "next.txt" }));
        }

        // Spoilt compressed codes fail to inflate; spoilt bytes of a stored entry, or
        // of a deflated one that the compressor had to store, only the checksum shows.
        INSTANTIATE_TEST_SUITE_P (Kinds,
                                  CorruptEntry,
                                  ::testing::Values (Corruption { "DeflatedCodes", text (200000), true },
                                                     Corruption { "DeflatedButStoredBlocks", noisy (200000), true },
                                                     Corruption { "Stored", noisy (100000), false }),
                                  [] (const auto& info) { return std::string (info.param.name); });

        // An entry that inflates far beyond the size it declares is cut off where it
        // stops matching, not written out in full first. The file size limit shows
        // the difference: 3 MiB is a multiple of every usual write size, so a program
        // that writes on reaches it with a full write, and its next write ends it.
        TEST_F (DataSafety, EntryLargerThanItDeclaresIsCutOffAndLeavesTheOldFile)
        {
            if (platform().windows)
                GTEST_SKIP() << "the file size limit is a Linux resource limit";

            writeFile (base / "data.bin", "old data");
            ZipEntrySpec inflating { "data.bin", std::string (size_t (64) << 20, '\0'), entryTime, true };
            inflating.declaredSize = 1000;
            addArchive ("Bomb.zip", { inflating, { "next.txt", "the work goes on", entryTime } });
            writeManifest ("Bomb.zip");

            RunOptions options;
            options.fileSizeLimit = 3u << 20;
            ASSERT_EQ (runOnCall (options), 0);

            EXPECT_EQ (readFile (base / "data.bin"), "old data");
            EXPECT_EQ (readFile (base / "next.txt"), "the work goes on");
            EXPECT_FALSE (holdsHiddenFiles (unpacked()));
        }

        TEST_F (DataSafety, FolderThatCannotBeWrittenLeavesTheOldFile)
        {
            writeFile (base / "Locked" / "old.txt", "old");
            fs::permissions (base / "Locked", fs::perms (0555));
            addArchive ("Update.zip",
                        {
                            { "Locked/old.txt", "new", entryTime },
                            { "Locked/added.txt", "new", entryTime },
                            { "free.txt", "free", entryTime },
                        });
            writeManifest ("Update.zip");

            RunOptions options;
            options.withoutPermissionOverride = true;
            ASSERT_EQ (runOnCall (options), 0);

            EXPECT_EQ (readFile (base / "Locked" / "old.txt"), "old");
            EXPECT_EQ (readFile (base / "free.txt"), "free");
            EXPECT_EQ (unpacked(), (std::set<std::string> { "Locked/", "Locked/old.txt", "free.txt" }));
        }

        bool isTemporaryName (const std::string& path)
        {
            const auto name = fs::path (path).filename().string();
            return name.size() == 21 && name.rfind (".velmoor-", 0) == 0 && name.compare (17, 4, ".tmp") == 0
                   && name.find_first_not_of ("0123456789abcdef", 9) == 17;
        }

        // Killed outright at random moments while four threads replace files of
        // known content, the program leaves every target old or new, never half
        // of one; what it
        // leaves besides is only its own temporary files, which the next run clears.
        // The moments are drawn among the file operations a whole run makes in the
        // tree, and the program is held still just before the one drawn, so every
        // kill lands while it writes however fast the machine is.
        TEST_F (DataSafety, KilledAtRandomMomentsLeavesOldOrNewFilesAndTheNextRunClearsUp)
        {
            if (platform().windows)
                GTEST_SKIP() << "SIGKILL is a Linux signal";

            const std::vector<std::string> targets {
                "one.bin", "two.bin", "Sub/three.bin", "Sub/Deeper/four.bin", "five.bin"
            };
            std::vector<ZipEntrySpec> entries;

            for (size_t i = 0; i < targets.size(); ++i)
            {
                writeFile (base / targets[i], "old " + targets[i]);
                entries.push_back ({ targets[i], noisy (size_t (6) << 20) + targets[i], entryTime, true });
            }

            addArchive ("Update.zip", entries);
            writeManifest ("Update.zip");

            const auto expectOldOrNew = [&] {
                for (size_t i = 0; i < targets.size(); ++i)
                {
                    const auto content = readFile (base / targets[i]);
                    EXPECT_TRUE (content == "old " + targets[i] || content == entries[i].data) << targets[i];
                }

                for (const auto& path : unpacked())
                {
                    const bool expected = path.back() == '/' || isTemporaryName (path)
                                          || std::find (targets.begin(), targets.end(), path) != targets.end();
                    EXPECT_TRUE (expected) << path;
                }
            };
            const auto temporaryFiles = [this] {
                std::set<std::string> found;
                for (const auto& path : unpacked())
                    if (isTemporaryName (path))
                        found.insert (path);
                return found;
            };
            const auto restoreOldFiles = [&] {
                for (const auto& target : targets)
                    writeFile (base / target, "old " + target);
            };

            const auto operations = fileOperationsOfARun (base.string() + "/", { { "VELMOOR_DECODER_THREADS", "4" } });
            ASSERT_GE (operations, targets.size()) << "a run that replaces the files changes none of them";

            std::mt19937 random (20240607);
            std::uniform_int_distribution<unsigned long long> moment (1, operations);
            int midWrite        = 0;
            constexpr int kills = 20;

            for (int kill = 0; kill < kills; ++kill)
            {
                restoreOldFiles();
                const auto leftovers = temporaryFiles();

                RunOptions options;
                options.stopBefore = StopBeforeFileOperation { base.string() + "/", moment (random) };
                options.environment["VELMOOR_DECODER_THREADS"] = "4";
                auto program                                   = start ({ call.string() }, options);
                const bool stopped                             = program->waitUntilStopped();
                SCOPED_TRACE ("kill " + std::to_string (kill) + ", before file operation "
                              + std::to_string (options.stopBefore->operation) + " of " + std::to_string (operations));
                ASSERT_TRUE (stopped) << "the program ended before the operation it was to stop at";

                // A temporary file of this run, not one an earlier kill left.
                const auto now = temporaryFiles();
                midWrite += std::any_of (
                                now.begin(), now.end(), [&] (const auto& path) { return leftovers.count (path) == 0; })
                                ? 1
                                : 0;
                program->signal (SIGKILL);
                while (! program->hasEnded())
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));

                expectOldOrNew();
            }

            std::cout << "[ note     ] " << midWrite << " of " << kills
                      << " kills landed while a temporary file was being written (" << operations
                      << " file operations in a whole run)" << std::endl;

            // Every operation of such a run is on a file being written under its
            // temporary name, or its move over the target.
            EXPECT_EQ (midWrite, kills);

            // A leftover of another kind of name is not the program's to remove.
            writeFile (base / "Sub" / ".velmoor-notours.tmp", "someone else's");
            writeFile (base / "Sub" / "velmoor-12345678.tmp", "someone else's");

            ASSERT_EQ (runOnCall(), 0);

            for (size_t i = 0; i < targets.size(); ++i)
                EXPECT_TRUE (readFile (base / targets[i]) == entries[i].data) << targets[i];

            for (const auto& path : unpacked())
                EXPECT_FALSE (isTemporaryName (path)) << path;

            EXPECT_EQ (readFile (base / "Sub" / ".velmoor-notours.tmp"), "someone else's");
            EXPECT_EQ (readFile (base / "Sub" / "velmoor-12345678.tmp"), "someone else's");
        }

        struct QuitRequest
        {
            const char* name;
            int signal;
            int threads;
        };
        void PrintTo (const QuitRequest& q, std::ostream* os) { *os << q.name; }

        class QuitWhileWriting : public UnpackerTree, public ::testing::WithParamInterface<QuitRequest>
        {};

        // Big entries, so that the quit, heard between chunks, comes long before
        // their end; zeros keep the archive small. With several threads each
        // one writes a big entry when the quit comes, and the small one after
        // them is left to whichever ends first.
        TEST_P (QuitWhileWriting, KeepsTheOldFilesAndEndsWithStatusZero)
        {
            if (platform().windows)
                GTEST_SKIP() << "the quit request here is a Linux signal";

            const auto threads = GetParam().threads;
            std::vector<ZipEntrySpec> entries;
            std::set<std::string> old;

            for (int i = 0; i < threads; ++i)
            {
                const auto name = "huge" + std::to_string (i) + ".bin";
                writeFile (base / name, "old " + name);
                entries.push_back ({ name, std::string (size_t (256) << 20, '\0'), entryTime, true });
                old.insert (name);
            }

            entries.push_back ({ "after.txt", "never reached", entryTime });
            addArchive ("Huge.zip", entries);
            writeManifest ("Huge.zip");

            // Held still as it begins to write the new content beside an old
            // file, so that it cannot finish while the request arrives.
            RunOptions options;
            options.stopBefore                             = StopBeforeFileOperation { "/.velmoor-", 1 };
            options.environment["VELMOOR_DECODER_THREADS"] = std::to_string (threads);
            auto program                                   = start ({ call.string() }, options);
            ASSERT_TRUE (program->waitUntilStopped()) << "the program ended before it was seen writing";

            program->signal (GetParam().signal);
            program->signal (SIGCONT);

            EXPECT_EQ (program->wait(), 0);
            int keptOld = 0;

            for (const auto& name : old)
            {
                const auto content = readFile (base / name);
                EXPECT_TRUE (content == "old " + name || content == entries[0].data) << name;
                keptOld += content == "old " + name ? 1 : 0;
            }

            // The one it was held at had only begun.
            EXPECT_GE (keptOld, 1);
            const auto left = unpacked();
            for (const auto& path : left)
                EXPECT_TRUE (old.count (path) != 0
                             || (path == "after.txt" && readFile (base / path) == "never reached"))
                    << path;
            if (threads == 1)
                EXPECT_EQ (left, old);
        }

        INSTANTIATE_TEST_SUITE_P (Signals,
                                  QuitWhileWriting,
                                  ::testing::Values (QuitRequest { "Terminate", SIGTERM, 1 },
                                                     QuitRequest { "HangUp", SIGHUP, 1 },
                                                     QuitRequest { "Interrupt", SIGINT, 1 },
                                                     QuitRequest { "TerminateWhileFourThreadsWrite", SIGTERM, 4 }),
                                  [] (const auto& info) { return std::string (info.param.name); });

    }
}
