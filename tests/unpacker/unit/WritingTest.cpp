// The writing side below the extraction: new files, comparing with an
// existing file's content, and replacements synced in batches.
#include "archive/EntryPaths.h"
#include "archive/ExistingContent.h"
#include "archive/OutputFile.h"
#include "archive/FileTimes.h"
#include "archive/DurableBatch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>

using namespace juce;

namespace
{

    // Gives the same bytes for the same seed, so a test can rebuild its data instead of storing
    // it. The unsigned arithmetic wraps around by definition, and the top byte is taken because
    // the low bits of such a sequence repeat after a few steps.
    std::string patterned (size_t size, unsigned seed = 1)
    {
        std::string data (size, '\0');
        for (auto& c : data)
        {
            seed = seed * 1664525u + 1013904223u;
            c    = (char) (seed >> 24);
        }
        return data;
    }

    // A file that cannot be read gives an empty string, the same as an empty file. Tests that care
    // about the difference also look at the names in the folder.
    std::string contentOf (const File& file)
    {
        MemoryBlock block;
        file.loadFileAsData (block);
        return std::string ((const char*) block.getData(), block.getSize());
    }

    // The assertion ends only this helper, not the test that called it, so a failed write is
    // reported and the test goes on.
    void writeAll (const File& file, const std::string& data)
    {
        file.deleteFile();
        ASSERT_TRUE (file.replaceWithData (data.data(), data.size()));
    }

    // Follows links, as stat does. If the call fails, the expectation reports it and the caller
    // gets a zeroed struct.
    struct stat statOf (const File& file)
    {
        struct stat info
        {};
        EXPECT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0) << file.getFullPathName();
        return info;
    }

    // Gives each test an empty folder of its own. gtest makes a new fixture object for every test,
    // so the folder's name is new each time too.
    class Writing : public ::testing::Test
    {
    protected:
        void SetUp() override { ASSERT_TRUE (folder.createDirectory().wasOk()); }
        void TearDown() override { folder.deleteRecursively(); }

        std::set<String> namesInFolder() const
        {
            // Names that begin with a dot are listed as well, so a temporary file left behind
            // shows up in the comparison. Folders are listed but not entered.
            std::set<String> names;
            for (const auto& entry : RangedDirectoryIterator (folder, false, "*", File::findFilesAndDirectories))
                names.insert (entry.getFile().getFileName());
            return names;
        }

        // This only picks an unused name; SetUp makes the folder.
        const File folder { File::createTempFile ("writing") };
    };

    // --- OutputFile ---------------------------------------------------------------

    class OutputFileSizes : public Writing, public ::testing::WithParamInterface<size_t>
    {};

    TEST_P (OutputFileSizes, HoldsExactlyWhatWasWrittenInChunksOfAnySize)
    {
        const auto data = patterned (GetParam());
        const auto file = folder.getChildFile ("out.bin");
        {
            // The inner block ends the output's life before the checks, so they see the folder
            // after its destructor has run.
            OutputFile output (folder.getChildFile (".out.tmp"));
            ASSERT_TRUE (output.openedOk());
            // For 65536 bytes this makes eight writes of 8191 and a last one of 8. With no data
            // the loop does not run at all, and the move still has to leave an empty file.
            for (size_t done = 0; done < data.size();)
            {
                const auto part = std::min<size_t> (8192 - 1, data.size() - done); // never a multiple of the buffer
                ASSERT_TRUE (output.write (data.data() + done, part));
                done += part;
            }
            EXPECT_TRUE (output.moveOver (file, Time::getCurrentTime()));
        }
        EXPECT_EQ (contentOf (file), data);
        EXPECT_EQ (namesInFolder(), std::set<String> { "out.bin" });
    }

    // An empty file, a single byte, the sizes just below, at and just above 65536, and one that is
    // more than four times as large.
    INSTANTIATE_TEST_SUITE_P (Sizes, OutputFileSizes, ::testing::Values (0, 1, 65535, 65536, 65537, 300000));

    TEST_F (Writing, OutputFileIsNeverMadeOverAnExistingOneAndLeavesItAlone)
    {
        const auto file = folder.getChildFile ("taken.bin");
        writeAll (file, "already here");
        {
            // An output that could not be opened refuses every later call, and its destructor must
            // not delete the file, since it did not make it.
            OutputFile output (file);
            EXPECT_FALSE (output.openedOk());
            EXPECT_FALSE (output.write ("x", 1));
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
            // Syncing does not count as finishing: without a move the temporary file still goes
            // with the object.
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
        // JUCE counts months from 0, so this is June, and the false means UTC. The 500
        // milliseconds are there to be dropped: the file has to show the whole second with no
        // nanoseconds.
        const Time entryTime (2021, 5, 7, 8, 9, 10, 500, false);
        {
            OutputFile output (folder.getChildFile (".synced.tmp"));
            output.startWriteBackAsItGoes();
            ASSERT_TRUE (output.write (data.data(), data.size()));
            ASSERT_TRUE (output.syncData());
            ASSERT_TRUE (output.write ("tail", 4)); // buffered, handed over as it is finished
            ASSERT_TRUE (output.finish (entryTime));
            // Once finished, the file takes no more data, so "end" must not turn up in the content
            // checked below.
            EXPECT_FALSE (output.write ("end", 3));
            ASSERT_TRUE (output.syncData()); // opened again for it
            ASSERT_TRUE (output.moveOver (target, entryTime));
        }
        // Times first: reading the file moves its access time.
        const auto moved = statOf (target);
        EXPECT_EQ (contentOf (target), data + "tail");
        EXPECT_EQ (namesInFolder(), std::set<String> { "synced.bin" });
        EXPECT_TRUE (FileTimes::set (target, entryTime));

        // The first state comes from moveOver, the second from FileTimes::set after the content
        // was read. Both ways of setting the times have to give the same result.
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
            // Until it is moved the file has no name in the folder, which is why the listing below
            // shows only the file that was there before.
            auto output = OutputFile::unnamedIn (folder);
            ASSERT_NE (output, nullptr);
            ASSERT_TRUE (output->write ("complete", 8));
            EXPECT_EQ (namesInFolder(), std::set<String> { "taken.bin" });
            ASSERT_TRUE (output->moveOver (target, entryTime));
        }
        EXPECT_EQ ((long long) statOf (target).st_mtime, entryTime.toMilliseconds() / 1000);
        EXPECT_EQ (contentOf (target), "complete");
        {
            auto over = OutputFile::unnamedIn (folder);
            ASSERT_NE (over, nullptr);
            ASSERT_TRUE (over->write ("other", 5));
            // Unlike a named output, which replaces its target, an unnamed one refuses a name that
            // is in use.
            EXPECT_FALSE (over->moveOver (taken, entryTime));
            // This one is complete but never moved, and it has to vanish without a trace, as does
            // the refused one.
            auto dropped = OutputFile::unnamedIn (folder);
            ASSERT_TRUE (dropped->write ("dropped", 7));
        }
        EXPECT_EQ (contentOf (taken), "already here");
        EXPECT_EQ (namesInFolder(), (std::set<String> { "new.bin", "taken.bin" }));
    }

    TEST_F (Writing, TargetStateIsTakenFromTheNameItselfNotThroughALink)
    {
        const auto file = folder.getChildFile ("file.bin");
        writeAll (file, "1234");
        const auto link = folder.getChildFile ("link.bin");
        ASSERT_TRUE (file.createSymbolicLink (link, true));
        using Kind = EntryPaths::TargetState::Kind;

        const auto regular = EntryPaths::stateOf (file);
        EXPECT_EQ (regular.kind, Kind::regularFile);
        EXPECT_EQ (regular.size, 4);
        EXPECT_FALSE (regular.readOnly);
        // The link leads to a regular file and is still reported as other, because the name itself
        // is examined.
        EXPECT_EQ (EntryPaths::stateOf (link).kind, Kind::other);
        EXPECT_EQ (EntryPaths::stateOf (folder).kind, Kind::other);
        EXPECT_EQ (EntryPaths::stateOf (folder.getChildFile ("missing")).kind, Kind::absent);
        // A missing parent folder counts as absent too, not as an error or another kind.
        EXPECT_EQ (EntryPaths::stateOf (folder.getChildFile ("missing/below")).kind, Kind::absent);

        // Two functions answer the read-only question separately, so they are held against each
        // other for modes with and without write bits.
        for (const auto mode : { 0444, 0400, 0000, 0200, 0644 })
        {
            ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), (mode_t) mode), 0);
            EXPECT_EQ (EntryPaths::stateOf (file).readOnly, EntryPaths::isReadOnly (file)) << std::oct << mode;
        }
    }

    // --- ExistingContent ------------------------------------------------------------

    struct Difference
    {
        // The place of the one byte that differs, counted from the start of the file; without a
        // value the contents are equal. The name also becomes part of the test's name, so it may
        // hold only letters, digits and underscores.
        const char* name;
        std::optional<size_t> at;
    };
    // gtest finds this by the argument's type and prints the case's name instead of the bytes of
    // the struct.
    void PrintTo (const Difference& d, std::ostream* os) { *os << d.name; }

    class ComparedContent : public Writing, public ::testing::WithParamInterface<Difference>
    {};

    constexpr size_t chunk        = 8192;
    // 24676 bytes: three full chunks and a last one of 100, so the comparison also ends on a short
    // chunk.
    constexpr size_t comparedSize = 3 * chunk + 100;

    TEST_P (ComparedContent, MatchesUpToTheFirstDifferingChunkAndCopiesWhatMatched)
    {
        const auto old = patterned (comparedSize);
        auto incoming  = old;
        // Flipping a bit changes the byte whatever it was, so the contents are sure to differ
        // there.
        if (GetParam().at)
            incoming[*GetParam().at] ^= 0x20;
        const auto file = folder.getChildFile ("old.bin");
        writeAll (file, old);

        ExistingContent existing (file);
        ASSERT_TRUE (existing.isOpen());
        // Rounds down to the start of the chunk with the difference, since a chunk matches as a
        // whole or not at all. The middle byte, 12338, lies in the second chunk and gives 8192; a
        // difference in the last byte gives 24576.
        const auto firstDiffering = GetParam().at ? *GetParam().at / chunk * chunk : comparedSize;

        // The calls go through the file in order, each going on where the last match ended, so
        // they cannot be made out of turn.
        for (size_t done = 0; done < comparedSize; done += chunk)
        {
            const auto part = std::min (chunk, comparedSize - done);
            EXPECT_EQ (existing.matches (incoming.data() + done, part), done < firstDiffering) << "chunk at " << done;
        }
        EXPECT_EQ ((size_t) existing.matchedBytes(), firstDiffering);

        // After a difference nothing matches again, not even equal bytes.
        if (GetParam().at)
            EXPECT_FALSE (existing.matches (old.data(), 1));

        const auto copy = folder.getChildFile ("copy.bin");
        {
            OutputFile output (folder.getChildFile (".copy.tmp"));
            // What matched is taken from the old file, so the caller need not have kept the
            // incoming bytes. If the first chunk differs, nothing is copied and the result is an
            // empty file.
            ASSERT_TRUE (existing.copyMatchedStartTo (output));
            ASSERT_TRUE (output.moveOver (copy, Time::getCurrentTime()));
        }
        EXPECT_EQ (contentOf (copy), old.substr (0, firstDiffering));
    }

    INSTANTIATE_TEST_SUITE_P (Places, ComparedContent, ::testing::Values (Difference { "Identical", std::nullopt }, Difference { "FirstByte", 0 }, Difference { "LastByteOfTheFirstChunk", chunk - 1 }, Difference { "FirstByteOfTheSecondChunk", chunk }, Difference { "Middle", comparedSize / 2 }, Difference { "LastByte", comparedSize - 1 }),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST_F (Writing, ExistingContentThatEndsEarlyDoesNotMatch)
    {
        const auto file = folder.getChildFile ("short.bin");
        writeAll (file, "abc");
        ExistingContent existing (file);
        // Three of the four bytes are equal, but a chunk that the file cannot fill counts for
        // nothing, so the matched size stays 0.
        EXPECT_FALSE (existing.matches ("abcd", 4));
        EXPECT_EQ (existing.matchedBytes(), 0);
    }

    TEST_F (Writing, ExistingContentOfAMissingFileIsNotOpen)
    {
        ExistingContent existing (folder.getChildFile ("missing.bin"));
        EXPECT_FALSE (existing.isOpen());
        // Even comparing no bytes fails when there is no file, so a missing file cannot pass for
        // an equal empty one.
        EXPECT_FALSE (existing.matches ("", 0));
    }

    // --- DurableBatch -----------------------------------------------------------------

    class Batches : public Writing
    {
    protected:
        DurableBatch::Written newContentFor (const File& target, const std::string& data, int tag)
        {
            DurableBatch::Written replacement;
            // The tag is part of the temporary name, so tags must differ among replacements that
            // wait at the same time; an output is never made over an existing file.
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
            // Made like a replacement and then moved at once. The output object goes along with
            // the entry, and replaces is cleared to say that no move is left to do.
            auto written = newContentFor (target, data, tag);
            EXPECT_TRUE (written.output->moveOver (target, movedTime));
            written.replaces = false;
            return written;
        }

        File target (int i) const { return folder.getChildFile ("file" + String (i) + ".txt"); }

        const Time movedTime { 2020, 2, 3, 4, 5, 6, 0, false };

        std::vector<int> failedTags;
        // The callback writes to failedTags through this. That member is declared first, so it is
        // made before the batch and destroyed after it.
        DurableBatch batch { [this] (int tag) { failedTags.push_back (tag); } };
    };

    TEST_F (Batches, CommitMovesEveryFileOverItsTargetAndReportsTheOnesThatCannotBe)
    {
        writeAll (target (0), "old 0");
        writeAll (target (1), "old 1");
        // A folder with something in it cannot be replaced by a file.
        ASSERT_TRUE (target (2).getChildFile ("inside").create().wasOk());

        // The third target is a folder that is not empty, so its move fails while the two before
        // it succeed.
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
        // Only the failed file's tag is reported, and its failure does not undo the others.
        EXPECT_EQ (failedTags, std::vector<int> { 2 });
        EXPECT_FALSE (batch.holds (target (1)));
        // The temporary file of the failed move has to be gone as well.
        EXPECT_EQ (namesInFolder(), (std::set<String> { "file0.txt", "file1.txt", "file2.txt" }));
    }

    TEST_F (Batches, WhatIsNeverCommittedLeavesTheOldFilesAndNoTemporaryFile)
    {
        writeAll (target (0), "old 0");
        {
            // A batch of its own, not the fixture's, so that its destructor runs before the
            // checks.
            DurableBatch dropped ([this] (int tag) { failedTags.push_back (tag); });
            dropped.add (newContentFor (target (0), "new 0", 0));
        }
        EXPECT_EQ (contentOf (target (0)), "old 0");
        // Dropping a batch is no failure, so no tag is reported.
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

        // The commit ends the holding of new files too, although it had nothing to move for this
        // one.
        EXPECT_FALSE (batch.holds (target (0)));
        EXPECT_EQ (contentOf (target (0)), "new 0");
        EXPECT_EQ (contentOf (target (1)), "new 1");
        EXPECT_TRUE (failedTags.empty());
        EXPECT_EQ (namesInFolder(), (std::set<String> { "file0.txt", "file1.txt" }));
    }

    int openFiles()
    {
        // Linux lists the process's open descriptors here. The listing needs one itself and counts
        // it each time, so it cancels out when two results are subtracted.
        return (int) std::distance (std::filesystem::directory_iterator ("/proc/self/fd"), std::filesystem::directory_iterator());
    }

    TEST_F (Batches, FullBatchesAreMovedWithoutBeingAskedAndNoFileStaysOpen)
    {
        constexpr int files = 2100; // more than two batches of files
        for (int i = 0; i < files; ++i)
            writeAll (target (i), "old");

        // Taken after the old files are written and before the first add, so only what the batch
        // keeps open counts.
        const auto openBefore = openFiles();
        for (int i = 0; i < files; ++i)
            batch.add (newContentFor (target (i), "new", i));

        // Up to two more descriptors are allowed; if each waiting file kept its own open, the
        // number would grow with the batch.
        EXPECT_LE (openFiles() - openBefore, 2);
        // The first file has its new content although nobody has called commit, while the last one
        // added still waits in an unfilled batch.
        EXPECT_EQ (contentOf (target (0)), "new");
        EXPECT_TRUE (batch.holds (target (files - 1)));

        batch.commit();
        for (int i = 0; i < files; ++i)
            EXPECT_EQ (contentOf (target (i)), "new") << i;
        EXPECT_FALSE (batch.holds (target (files - 1)));
        // As many names as targets means that no temporary file is left among them.
        EXPECT_EQ (namesInFolder().size(), (size_t) files);
        EXPECT_TRUE (failedTags.empty());
    }

}
