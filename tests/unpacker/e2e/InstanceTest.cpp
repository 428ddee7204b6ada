// One instance at a time, and where a linked program unpacks.
#include "Harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace velmoor_e2e
{
    namespace
    {

        const DosTime entryTime { 2020, 2, 3, 4, 5, 6 };

        class Instances : public UnpackerTree
        {};

        TEST_F (Instances, SecondStartWhileTheFirstRunsEndsAtOnceAndTheFirstGoesOn)
        {
            if (platform().windows)
                GTEST_SKIP() << "holds the first run still with a Linux signal";

            // The first run unpacks First.zip, then is held still (SIGSTOP) as it
            // begins to write the big entry of Hold.zip, until the second start is
            // over. That entry replaces a file, so that it is written under a
            // temporary name (a new file has no name until it is complete).
            writeFile (base / "hold.bin", "old");
            addArchive ("First.zip", { { "first.txt", "first", entryTime } });
            addArchive ("Hold.zip", { { "hold.bin", std::string (size_t (1) << 20, '\0'), entryTime, true } });
            addArchive ("Last.zip", { { "last.txt", "last", entryTime } });
            writeManifest ("First.zip\nHold.zip\nLast.zip\n");

            const auto secondCall = root / "SecondCall";
            fs::create_directories (secondCall / "Resources");
            writeZip (secondCall / "Resources" / "Second.zip", { { "second.txt", "second", entryTime } });
            writeFile (secondCall / "Resources" / "windows.manifest", "Second.zip\n");

            RunOptions holdAtTheBigEntry;
            holdAtTheBigEntry.stopBefore = StopBeforeFileOperation { "/.velmoor-", 1 };
            auto first                   = start ({ call.string() }, holdAtTheBigEntry);
            ASSERT_TRUE (first->waitUntilStopped()) << "the first run ended before the second start";
            EXPECT_EQ (readFile (base / "first.txt"), "first");

            EXPECT_EQ (run ({ secondCall.string() }), 0);
            EXPECT_FALSE (fs::exists (base / "second.txt"));
            EXPECT_FALSE (first->hasEnded());

            first->signal (SIGCONT);
            EXPECT_EQ (first->wait(), 0);
            EXPECT_EQ (unpacked(), (std::set<std::string> { "first.txt", "hold.bin", "last.txt" }));
        }

        TEST_F (Instances, ProgramStartedThroughALinkUnpacksBesideTheRealProgram)
        {
            if (platform().windows)
                GTEST_SKIP() << "symbolic links to programs are a Linux matter";

            const auto linkFolder = root / "Links" / "deep" / "bin";
            fs::create_directories (linkFolder);
            fs::create_symlink (programCopy, linkFolder / "velmoor-link");

            addArchive ("A.zip", { { "a.txt", "from A", entryTime } });
            writeManifest ("A.zip");

            std::vector<std::string> command = platform().launcher;
            command.push_back ((linkFolder / "velmoor-link").string());
            command.push_back (call.string());

            ASSERT_EQ (startCommand (command)->wait(), 0);
            EXPECT_EQ (unpacked(), (std::set<std::string> { "a.txt" }));
            EXPECT_FALSE (fs::exists (root / "Links" / "a.txt"));
            EXPECT_FALSE (fs::exists (root / "a.txt"));
        }

        struct FirstArgument
        {
            const char* name;
            bool bareName;
        };
        void PrintTo (const FirstArgument& a, std::ostream* os) { *os << a.name; }

        class ProgramNamedOtherwise : public UnpackerTree, public ::testing::WithParamInterface<FirstArgument>
        {};

        // The program's first argument is only the name it was started by: a bare
        // name found through PATH, or any name its starter chose.
        TEST_P (ProgramNamedOtherwise, StillUnpacksTwoLevelsAboveItsOwnFolder)
        {
            if (platform().windows)
                GTEST_SKIP() << "how a program is named at its start is a Linux matter";

            addArchive ("A.zip", { { "a.txt", "from A", entryTime } });
            writeManifest ("A.zip");

            // From here a name taken as a path would lead to root / "home".
            const auto workingDirectory = root / "home" / "x" / "y";
            fs::create_directories (workingDirectory);
            const auto decoy = workingDirectory / "velmoor";
            if (! GetParam().bareName)
                writeFile (decoy, "not the program");

            const char* path = std::getenv ("PATH");
            RunOptions options;
            options.workingDirectory    = workingDirectory;
            options.environment["PATH"] = bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");

            // exec -a gives the program a first argument of the test's choosing.
            const auto firstArgument = GetParam().bareName ? programCopy.filename().string() : decoy.string();
            const auto started       = startCommand ({ "bash",
                                                       "-c",
                                                       "exec -a \"$0\" \"$1\" \"$2\"",
                                                       firstArgument,
                                                       programCopy.filename().string(),
                                                       call.string() },
                                               options);

            ASSERT_EQ (started->wait(), 0);
            EXPECT_EQ (unpacked(), (std::set<std::string> { "a.txt" }));
            EXPECT_FALSE (fs::exists (root / "home" / "a.txt"));
        }

        INSTANTIATE_TEST_SUITE_P (Names,
                                  ProgramNamedOtherwise,
                                  ::testing::Values (FirstArgument { "FoundThroughPath", true },
                                                     FirstArgument { "NameOfAnotherFile", false }),
                                  [] (const auto& info) { return std::string (info.param.name); });

    }
}
