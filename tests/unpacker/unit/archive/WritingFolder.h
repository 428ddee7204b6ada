// What the tests of the writing side share: a scratch folder of their own,
// and data to write into it.
#pragma once

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>

namespace velmoor_writing
{
    using namespace juce;

    // A linear congruential generator, so the same size and seed give the same bytes on each run.
    // The unsigned arithmetic wraps by design, and the top byte is taken because the lowest bit
    // merely alternates.
    inline std::string patterned (size_t size, unsigned seed = 1)
    {
        std::string data (size, '\0');
        for (auto& c : data)
        {
            seed = seed * 1664525u + 1013904223u;
            c    = (char) (seed >> 24);
        }
        return data;
    }

    // The result of the load is not passed on: a file that does not exist reads as an empty
    // string, like an empty one.
    inline std::string contentOf (const File& file)
    {
        MemoryBlock block;
        file.loadFileAsData (block);
        return std::string ((const char*) block.getData(), block.getSize());
    }

    // ASSERT_TRUE ends only this function, so after a failed write the calling test runs on.
    inline void writeAll (const File& file, const std::string& data)
    {
        file.deleteFile();
        ASSERT_TRUE (file.replaceWithData (data.data(), data.size()));
    }

    // Follows symbolic links, so a link reports its target.
    inline struct stat statOf (const File& file)
    {
        struct stat info
        {};
        EXPECT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0) << file.getFullPathName();
        return info;
    }

    class Writing : public ::testing::Test
    {
    protected:
        void SetUp() override { ASSERT_TRUE (folder.createDirectory().wasOk()); }
        void TearDown() override { folder.deleteRecursively(); }

        // Not recursive, and hidden files are listed too, so leftovers of a write show up.
        std::set<String> namesInFolder() const
        {
            std::set<String> names;
            for (const auto& entry : RangedDirectoryIterator (folder, false, "*", File::findFilesAndDirectories))
                names.insert (entry.getFile().getFileName());
            return names;
        }

        // createTempFile only picks an unused name; SetUp makes the folder.
        const File folder { File::createTempFile ("writing") };
    };
}
