// Complete files moved over their targets and synced in batches.
#include "archive/DurableBatch.h"
#include "archive/OutputFile.h"
#include "WritingFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace juce;
using namespace velmoor_writing;

namespace
{

    // Checks that a batch keeps finished files until a commit, then moves them over their targets,
    // reports by tag those it cannot move, and holds none of them afterwards. The tests make
    // content through the fixture's two helpers, one for a file still to be moved and one for a
    // file already in place, add it to a batch and compare the folder before and after. The
    // failure callback appends to a vector of the fixture, so an empty vector at the end means
    // that no failure was reported.
    class Batches : public Writing
    {
    protected:
        // The temporary name comes from the tag alone, so files that wait at the same time need
        // different tags: an OutputFile does not open over an existing name. With replaces set,
        // the move is left to the batch.
        DurableBatch::Written newContentFor (const File& target, const std::string& data, int tag)
        {
            DurableBatch::Written replacement;
            replacement.output = std::make_unique<OutputFile> (folder.getChildFile (".tmp-" + String (tag)));
            EXPECT_TRUE (replacement.output->write (data.data(), data.size()));
            replacement.target   = target;
            replacement.time     = movedTime;
            replacement.size     = (int64) data.size();
            replacement.tag      = tag;
            replacement.replaces = true;
            return replacement;
        }

        // A new file, in its place already, as TargetFile hands it over.
        DurableBatch::Written newFileAt (const File& target, const std::string& data, int tag)
        {
            auto written = newContentFor (target, data, tag);
            EXPECT_TRUE (written.output->moveOver (target, movedTime));
            // The move has just been made, so the batch must not be told to make it again.
            written.replaces = false;
            return written;
        }

        File target (int i) const { return folder.getChildFile ("file" + String (i) + ".txt"); }

        // Months count from 0 and the last argument turns local time off, so this is 3 March 2020,
        // 04:05:06 UTC, in whole seconds.
        const Time movedTime { 2020, 2, 3, 4, 5, 6, 0, false };

        // Declared before the batch because members are destroyed in reverse order: the callback
        // can still append here while the batch is being destroyed.
        std::vector<int> failedTags;
        DurableBatch batch { [this] (int tag) { failedTags.push_back (tag); } };
    };

    TEST_F (Batches, CommitMovesEveryFileOverItsTargetAndReportsTheOnesThatCannotBe)
    {
        writeAll (target (0), "old 0");
        writeAll (target (1), "old 1");
        // A folder with something in it cannot be replaced by a file.
        ASSERT_TRUE (target (2).getChildFile ("inside").create().wasOk());

        for (int i = 0; i < 3; ++i)
            batch.add (newContentFor (target (i), "new " + std::to_string (i), i));

        EXPECT_TRUE (batch.holds (target (1)));
        EXPECT_FALSE (batch.holds (target (3)));
        EXPECT_EQ (contentOf (target (0)), "old 0"); // nothing moves before the commit

        batch.commit();

        EXPECT_EQ (contentOf (target (0)), "new 0");
        EXPECT_EQ (contentOf (target (1)), "new 1");
        EXPECT_EQ ((long long) statOf (target (1)).st_mtime, movedTime.toMilliseconds() / 1000);
        EXPECT_TRUE (target (2).getChildFile ("inside").existsAsFile());
        // The tag is the loop index, so 2 stands for the folder. Its failure did not keep files 0
        // and 1 from being moved.
        EXPECT_EQ (failedTags, std::vector<int> { 2 });
        EXPECT_FALSE (batch.holds (target (1)));
        // The failed file's .tmp-2 is gone as well; file2.txt is the folder that stayed.
        EXPECT_EQ (namesInFolder(), (std::set<String> { "file0.txt", "file1.txt", "file2.txt" }));
    }

    TEST_F (Batches, WhatIsNeverCommittedLeavesTheOldFilesAndNoTemporaryFile)
    {
        writeAll (target (0), "old 0");
        {
            // A batch of its own in an inner scope, so that it is destroyed before the checks
            // below run.
            DurableBatch dropped ([this] (int tag) { failedTags.push_back (tag); });
            dropped.add (newContentFor (target (0), "new 0", 0));
        }
        EXPECT_EQ (contentOf (target (0)), "old 0");
        // Dropping a batch without a commit does not count as a failure of its files.
        EXPECT_TRUE (failedTags.empty());
        EXPECT_EQ (namesInFolder(), (std::set<String> { "file0.txt" }));
    }

    TEST_F (Batches, NewFilesStayInPlaceAndAreHeldUntilTheCommit)
    {
        writeAll (target (1), "old 1");
        batch.add (newFileAt (target (0), "new 0", 0));
        batch.add (newContentFor (target (1), "new 1", 1));

        EXPECT_EQ (contentOf (target (0)), "new 0"); // in place before the commit
        EXPECT_TRUE (batch.holds (target (0)));
        batch.commit();

        EXPECT_FALSE (batch.holds (target (0)));
        EXPECT_EQ (contentOf (target (0)), "new 0");
        EXPECT_EQ (contentOf (target (1)), "new 1");
        EXPECT_TRUE (failedTags.empty());
        EXPECT_EQ (namesInFolder(), (std::set<String> { "file0.txt", "file1.txt" }));
    }

    int openFiles()
    {
        // The iterator's own descriptor is counted too, but in both calls, so it cancels out when
        // two counts are subtracted.
        return (int) std::distance (std::filesystem::directory_iterator ("/proc/self/fd"),
                                    std::filesystem::directory_iterator());
    }

    TEST_F (Batches, FullBatchesAreMovedWithoutBeingAskedAndNoFileStaysOpen)
    {
        constexpr int files = 2100; // more than two batches of files
        for (int i = 0; i < files; ++i)
            writeAll (target (i), "old");

        const auto openBefore = openFiles();
        for (int i = 0; i < files; ++i)
            batch.add (newContentFor (target (i), "new", i));

        // Were one descriptor kept for each file, the difference would run to hundreds or more;
        // two leaves a little room for others.
        EXPECT_LE (openFiles() - openBefore, 2);
        EXPECT_EQ (contentOf (target (0)), "new");
        // The last file still waits, while file 0 was moved by a full batch. The commit below is
        // needed for this remainder.
        EXPECT_TRUE (batch.holds (target (files - 1)));

        batch.commit();
        for (int i = 0; i < files; ++i)
            EXPECT_EQ (contentOf (target (i)), "new") << i;
        EXPECT_FALSE (batch.holds (target (files - 1)));
        // One name for each target, so none of the 2100 temporary files is left.
        EXPECT_EQ (namesInFolder().size(), (size_t) files);
        EXPECT_TRUE (failedTags.empty());
    }

}
