// New files: written beside their target, moved over it or removed, with their times.
#include "archive/OutputFile.h"
#include "archive/FileTimes.h"
#include "WritingFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace juce;
using namespace velmoor_writing;

namespace
{

    // Follows a new file from its first write to its place in the folder, or to its removal. Data
    // goes to a temporary or unnamed file, which moveOver() puts at the target with the entry's
    // time; an output destroyed without that leaves nothing behind. The tests therefore keep each
    // output in an inner scope and look at the folder once it has closed. The parameter of the
    // first test is the number of bytes written.
    class OutputFileSizes : public Writing, public ::testing::WithParamInterface<size_t>
    {};

    TEST_P (OutputFileSizes, HoldsExactlyWhatWasWrittenInChunksOfAnySize)
    {
        const auto data = patterned (GetParam());
        const auto file = folder.getChildFile ("out.bin");
        {
            OutputFile output (folder.getChildFile (".out.tmp"));
            ASSERT_TRUE (output.openedOk());
            // Does not run at all for size 0, where the move must still produce an empty file.
            for (size_t done = 0; done < data.size();)
            {
                // Pieces of 8191 bytes do not line up with 65536: eight of them end at 65528, so
                // in the longer data the ninth crosses that mark.
                const auto part = std::min<size_t> (8192 - 1, data.size() - done); // never a multiple of the buffer
                ASSERT_TRUE (output.write (data.data() + done, part));
                done += part;
            }
            EXPECT_TRUE (output.moveOver (file, Time::getCurrentTime()));
        }
        EXPECT_EQ (contentOf (file), data);
        EXPECT_EQ (namesInFolder(), std::set<String> { "out.bin" });
    }

    // Zero and one byte, then one below, exactly at and one above 65536, and a size several times
    // as large.
    INSTANTIATE_TEST_SUITE_P (Sizes, OutputFileSizes, ::testing::Values (0, 1, 65535, 65536, 65537, 300000));

    TEST_F (Writing, OutputFileIsNeverMadeOverAnExistingOneAndLeavesItAlone)
    {
        const auto file = folder.getChildFile ("taken.bin");
        writeAll (file, "already here");
        {
            OutputFile output (file);
            EXPECT_FALSE (output.openedOk());
            EXPECT_FALSE (output.write ("x", 1));
            // With nothing opened there is nothing to move. The existing file must not be moved
            // away in its place, nor removed when the output is destroyed.
            EXPECT_FALSE (output.moveOver (folder.getChildFile ("elsewhere.bin"), Time::getCurrentTime()));
        }
        EXPECT_EQ (contentOf (file), "already here");
        EXPECT_EQ (namesInFolder(), std::set<String> { "taken.bin" });
    }

    TEST_F (Writing, OutputFileThatIsNeverMovedIsRemovedAndTheTargetKept)
    {
        const auto target = folder.getChildFile ("target.bin");
        writeAll (target, "old");
        {
            OutputFile output (folder.getChildFile (".new.tmp"));
            ASSERT_TRUE (output.write ("new", 3));
            // Syncing puts the data on disk but does not keep the file: without a move it is still
            // removed.
            ASSERT_TRUE (output.syncData());
        }
        EXPECT_EQ (contentOf (target), "old");
        EXPECT_EQ (namesInFolder(), std::set<String> { "target.bin" });
    }

    TEST_F (Writing, MovedFileHoldsAllItsDataAndTheTimeInWholeSeconds)
    {
        const auto target = folder.getChildFile ("synced.bin");
        writeAll (target, "old content");
        const auto data = patterned (3 << 20);
        // Month 5 is June, as months count from 0. The 500 milliseconds are there to be dropped:
        // the file must show 08:09:10 UTC with no fraction.
        const Time entryTime (2021, 5, 7, 8, 9, 10, 500, false);
        {
            OutputFile output (folder.getChildFile (".synced.tmp"));
            output.startWriteBackAsItGoes();
            ASSERT_TRUE (output.write (data.data(), data.size()));
            ASSERT_TRUE (output.syncData());
            ASSERT_TRUE (output.write ("tail", 4)); // buffered, handed over as it is finished
            // From here the content is fixed and a further write fails, but the file can still be
            // synced and moved.
            ASSERT_TRUE (output.finish (entryTime));
            EXPECT_FALSE (output.write ("end", 3));
            ASSERT_TRUE (output.syncData()); // opened again for it
            ASSERT_TRUE (output.moveOver (target, entryTime));
        }
        // Times first: reading the file moves its access time.
        const auto moved = statOf (target);
        EXPECT_EQ (contentOf (target), data + "tail");
        EXPECT_EQ (namesInFolder(), std::set<String> { "synced.bin" });
        // Sets both times anew, because reading the content above may have changed the access
        // time.
        EXPECT_TRUE (FileTimes::set (target, entryTime));

        // The first record holds the times left by moveOver(), the second those set through
        // FileTimes; both must meet the same checks.
        for (const auto& info : { moved, statOf (target) })
        {
            EXPECT_EQ ((long long) info.st_mtime, entryTime.toMilliseconds() / 1000);
            EXPECT_EQ ((long long) info.st_atime, entryTime.toMilliseconds() / 1000);
            EXPECT_EQ (info.st_mtim.tv_nsec, 0);
        }
    }

    TEST_F (Writing, UnnamedFileIsSeenOnlyOnceCompleteAndNeverOverAnotherFile)
    {
        const auto target = folder.getChildFile ("new.bin");
        const auto taken  = folder.getChildFile ("taken.bin");
        writeAll (taken, "already here");
        const Time entryTime (2020, 3, 4, 5, 6, 8, 0, false);
        {
            auto output = OutputFile::unnamedIn (folder);
            ASSERT_NE (output, nullptr);
            ASSERT_TRUE (output->write ("complete", 8));
            // The file being written has no name yet, so a listing shows only the one that was
            // there before.
            EXPECT_EQ (namesInFolder(), std::set<String> { "taken.bin" });
            ASSERT_TRUE (output->moveOver (target, entryTime));
        }
        EXPECT_EQ ((long long) statOf (target).st_mtime, entryTime.toMilliseconds() / 1000);
        EXPECT_EQ (contentOf (target), "complete");
        {
            auto over = OutputFile::unnamedIn (folder);
            ASSERT_NE (over, nullptr);
            ASSERT_TRUE (over->write ("other", 5));
            // A named output replaces its target, but an unnamed one fails when the name is taken.
            EXPECT_FALSE (over->moveOver (taken, entryTime));
            // Never moved, so it vanishes at the end of the scope without having had a name.
            auto dropped = OutputFile::unnamedIn (folder);
            ASSERT_TRUE (dropped->write ("dropped", 7));
        }
        EXPECT_EQ (contentOf (taken), "already here");
        EXPECT_EQ (namesInFolder(), (std::set<String> { "new.bin", "taken.bin" }));
    }

}
