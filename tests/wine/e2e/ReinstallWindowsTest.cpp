// velmoor.exe reinstalling over files that are already there, where Windows
// has rules of its own: the read-only attribute, a file another program holds
// open without sharing, and the creation time. The shared reinstall cases of
// tests/unpacker/e2e run against the .exe too.
#include "Harness.h"
#include "Win32Files.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace velmoor_e2e
{
    namespace
    {

        const DosTime firstTime { 2021, 6, 7, 8, 9, 10 };
        const DosTime secondTime { 2024, 10, 11, 12, 13, 14 };

        ino_t inodeOf (const fs::path& path)
        {
            struct stat info
            {};
            EXPECT_EQ (::stat (path.c_str(), &info), 0) << path;
            return info.st_ino;
        }

        class ReinstallOnWindows : public UnpackerTree
        {
        public:
            void SetUp() override
            {
                if (! platform().windows || fileTool().empty())
                    GTEST_SKIP() << "needs VELMOOR_PLATFORM=windows and VELMOOR_FILE_TOOL";
                UnpackerTree::SetUp();
            }

            /** The same content twice, each time in an archive of its own time. */
            void installTwice (const std::vector<std::pair<std::string, std::string>>& files,
                               const std::function<void()>& betweenTheRuns)
            {
                std::vector<ZipEntrySpec> first, second;
                for (const auto& [name, data] : files)
                {
                    first.push_back ({ name, data, firstTime, true });
                    second.push_back ({ name, data, secondTime, false });
                }
                addArchive ("First.zip", first);
                writeManifest ("First.zip");
                ASSERT_EQ (runOnCall(), 0);

                betweenTheRuns();
                addArchive ("Second.zip", second);
                writeManifest ("Second.zip");
                ASSERT_EQ (runOnCall(), 0);
            }
        };

        TEST_F (ReinstallOnWindows, IdenticalFileIsKeptAndGetsAllThreeTimesOfTheEntry)
        {
            std::map<std::string, ino_t> before;
            installTwice ({ { "same.txt", "same content" }, { "Deep/same.bin", std::string (30000, 'q') } }, [&] {
                before = { { "same.txt", inodeOf (base / "same.txt") },
                           { "Deep/same.bin", inodeOf (base / "Deep/same.bin") } };
            });

            for (const auto& [name, inode] : before)
            {
                SCOPED_TRACE (name);
                EXPECT_EQ (inodeOf (base / name), inode);
                const auto times = win32TimesOf (base / name);
                EXPECT_EQ (times.created, epochSecondsOf (secondTime));
                EXPECT_EQ (times.modified, epochSecondsOf (secondTime));
                EXPECT_EQ (times.accessed, epochSecondsOf (secondTime));
            }
        }

        TEST_F (ReinstallOnWindows, IdenticalFileWithTheReadOnlyAttributeKeepsItsTimesToo)
        {
            installTwice ({ { "kept.txt", "kept content" }, { "free.txt", "free" } }, [&] {
                const auto [status, output] = askWin32 ("readonly", (base / "kept.txt").string());
                ASSERT_EQ (status, 0) << output;
            });

            EXPECT_EQ (readFile (base / "kept.txt"), "kept content");
            EXPECT_EQ (win32TimesOf (base / "kept.txt").modified, epochSecondsOf (firstTime));
            EXPECT_EQ (win32TimesOf (base / "free.txt").modified, epochSecondsOf (secondTime));
        }

        // Held open with no sharing, the file can be neither read to compare it nor
        // replaced: it stays as it was, whatever the entry holds, and the rest goes on.
        TEST_F (ReinstallOnWindows, FileThatAnotherProgramHoldsWithoutSharingIsNeverLost)
        {
            for (const auto* content : { "held content", "held_content" })
            {
                SCOPED_TRACE (content);
                fs::remove_all (base / "held.txt");
                fs::remove_all (base / "next.txt");
                writeFile (base / "held.txt", content);
                const auto marker = root / "held.marker";
                Process holder ({ fileTool(), "hold", (base / "held.txt").string(), marker.string() }, {}, root);
                while (! fs::exists (marker) && ! holder.hasEnded())
                    std::this_thread::sleep_for (std::chrono::milliseconds (10));
                ASSERT_TRUE (fs::exists (marker)) << "the file could not be held open";

                addArchive ("Held.zip",
                            { { "held.txt", "held content", secondTime }, { "next.txt", "next", secondTime } });
                writeManifest ("Held.zip");
                EXPECT_EQ (runOnCall(), 0);
                fs::remove (marker);
                EXPECT_EQ (holder.wait(), 0);

                EXPECT_EQ (readFile (base / "held.txt"), content);
                EXPECT_EQ (readFile (base / "next.txt"), "next");
                EXPECT_EQ (unpacked(), (std::set<std::string> { "held.txt", "next.txt" }));
            }
        }

    }
}
