// Comparing an existing file's content with new data as it streams in.
#include "archive/ExistingContent.h"
#include "WritingFolder.h"

#include <gtest/gtest.h>

#include <optional>

using namespace juce;
using namespace velmoor_writing;

namespace
{

    // Streams new data against an old file chunk by chunk and checks where the match ends. Each
    // case changes at most one byte; the chunk holding it and those after it must fail, and the
    // matched start must still be copyable to a new file. Two further tests cover an old file that
    // is too short and one that is missing. The offset in a case is empty when both contents are
    // equal.
    struct Difference
    {
        const char* name;
        std::optional<size_t> at;
    };
    void PrintTo (const Difference& d, std::ostream* os) { *os << d.name; }

    class ComparedContent : public Writing, public ::testing::WithParamInterface<Difference>
    {};

    constexpr size_t chunk        = 8192;
    // 3 * 8192 + 100 = 24676 bytes, so the last chunk is a short one of 100.
    constexpr size_t comparedSize = 3 * chunk + 100;

    TEST_P (ComparedContent, MatchesUpToTheFirstDifferingChunkAndCopiesWhatMatched)
    {
        const auto old = patterned (comparedSize);
        auto incoming  = old;
        // The XOR flips one bit, so the byte differs whatever the pattern put there.
        if (GetParam().at)
            incoming[*GetParam().at] ^= 0x20;
        const auto file = folder.getChildFile ("old.bin");
        writeAll (file, old);

        ExistingContent existing (file);
        ASSERT_TRUE (existing.isOpen());
        // Rounds down to the start of the chunk: the middle byte, 12338, gives 12338 / 8192 = 1
        // and so 8192, and the last byte, 24675, gives 24576. Equal bytes ahead of the difference
        // in the same chunk do not count as matched.
        const auto firstDiffering = GetParam().at ? *GetParam().at / chunk * chunk : comparedSize;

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
            // Works after a failed match too. With the first byte changed nothing matched, and the
            // copy is an empty file.
            ASSERT_TRUE (existing.copyMatchedStartTo (output));
            ASSERT_TRUE (output.moveOver (copy, Time::getCurrentTime()));
        }
        EXPECT_EQ (contentOf (copy), old.substr (0, firstDiffering));
    }

    INSTANTIATE_TEST_SUITE_P (Places,
                              ComparedContent,
                              ::testing::Values (Difference { "Identical", std::nullopt },
                                                 Difference { "FirstByte", 0 },
                                                 Difference { "LastByteOfTheFirstChunk", chunk - 1 },
                                                 Difference { "FirstByteOfTheSecondChunk", chunk },
                                                 Difference { "Middle", comparedSize / 2 },
                                                 Difference { "LastByte", comparedSize - 1 }),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST_F (Writing, ExistingContentThatEndsEarlyDoesNotMatch)
    {
        const auto file = folder.getChildFile ("short.bin");
        writeAll (file, "abc");
        ExistingContent existing (file);
        EXPECT_FALSE (existing.matches ("abcd", 4));
        // The three bytes that do agree are not counted, because the chunk of four failed as a
        // whole.
        EXPECT_EQ (existing.matchedBytes(), 0);
    }

    TEST_F (Writing, ExistingContentOfAMissingFileIsNotOpen)
    {
        ExistingContent existing (folder.getChildFile ("missing.bin"));
        EXPECT_FALSE (existing.isOpen());
        // Without an open file even an empty chunk does not match.
        EXPECT_FALSE (existing.matches ("", 0));
    }

}
