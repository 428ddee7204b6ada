// Several decoder threads leave exactly what one leaves: the same files with
// the same content and times, the same entries skipped, and of entries of
// one name the last in the directory.
#include "Harness.h"

#include <map>

namespace velmoor_e2e
{
    namespace
    {

        const DosTime entryTime { 2022, 7, 8, 9, 10, 12 };
        const DosTime laterTime { 2023, 1, 2, 3, 4, 6 };

        struct Before
        {
            std::string path;
            std::string content;
        };

        struct ParallelCase
        {
            const char* name;
            std::vector<Before> before; // what the destination holds at first
            std::vector<ZipEntrySpec> entries;
        };

        void PrintTo (const ParallelCase& c, std::ostream* os) { *os << c.name; }

        class ThreadCount : public UnpackerTree, public ::testing::WithParamInterface<ParallelCase>
        {
        public:
            struct Found
            {
                std::string content;
                long long modified = 0;
                bool operator== (const Found& o) const { return content == o.content && modified == o.modified; }
            };

            // Each file's content and time, each folder, below the destination.
            std::map<std::string, Found> destinationNow() const
            {
                std::map<std::string, Found> found;
                for (const auto& path : unpacked())
                    found[path] = path.back() == '/' ? Found { "<folder>", 0 }
                                                     : Found { readFile (base / path), timesOf (base / path).modified };
                return found;
            }

            // The destination as the case begins, its files all of one time.
            void startAgain() const
            {
                for (const auto& path : unpacked())
                    if (path.find ('/') == path.size() - 1 || path.find ('/') == std::string::npos)
                        fs::remove_all (base / path);
                for (const auto& file : GetParam().before)
                {
                    writeFile (base / file.path, file.content);
                    fs::last_write_time (base / file.path,
                                         fs::file_time_type::clock::now() - std::chrono::hours (24 * 400));
                }
            }

            std::map<std::string, Found> runWith (int threads) const
            {
                startAgain();
                const auto stamp = fs::last_write_time (base / GetParam().before.front().path);
                RunOptions options;
                options.environment["VELMOOR_DECODER_THREADS"] = std::to_string (threads);
                EXPECT_EQ (runOnCall (options), 0);
                auto found = destinationNow();
                // The time the case gave the old files, as a time that compares.
                for (auto& [path, f] : found)
                    if (f.content != "<folder>" && fs::exists (base / path)
                        && fs::last_write_time (base / path) == stamp)
                        f.modified = -1;
                return found;
            }
        };

        TEST_P (ThreadCount, FourThreadsLeaveWhatOneLeaves)
        {
            addArchive ("Library.zip", GetParam().entries);
            writeManifest ("Library.zip");

            const auto one  = runWith (1);
            const auto four = runWith (4);
            EXPECT_EQ (four.size(), one.size());
            for (const auto& [path, found] : one)
            {
                const auto other = four.find (path);
                ASSERT_NE (other, four.end()) << path << " is missing after the run with four threads";
                EXPECT_TRUE (other->second == found) << path;
            }
        }

        std::vector<ZipEntrySpec> manyFiles (int count)
        {
            std::vector<ZipEntrySpec> entries;
            for (int i = 0; i < count; ++i)
            {
                const auto folder = "Part" + std::to_string (i % 7);
                if (i < 7)
                    entries.push_back ({ folder + "/", "", entryTime });
                entries.push_back ({ folder + "/file" + std::to_string (i) + ".txt",
                                     noisy (100 + (size_t) i * 131, (unsigned) i),
                                     i % 3 == 0 ? laterTime : entryTime,
                                     i % 2 == 0 });
            }
            return entries;
        }

        std::vector<ZipEntrySpec> hostileMix()
        {
            std::vector<ZipEntrySpec> entries = manyFiles (40);
            ZipEntrySpec badCrc { "old.txt", noisy (30000, 9), entryTime, true };
            badCrc.storedCrc = 0x12345678u;
            ZipEntrySpec spoilt { "Part1/spoilt.bin", noisy (50000, 5) + std::string (100000, 'z'), entryTime, true };
            spoilt.corruptData = true;
            ZipEntrySpec badName { "bad\xff/name.txt", "x", entryTime };
            ZipEntrySpec encrypted { "Part2/secret.txt", "not really", entryTime };
            encrypted.encrypted = true;
            entries.insert (entries.begin() + 3, badCrc);
            entries.insert (entries.begin() + 10, spoilt);
            entries.insert (entries.begin() + 12, badName);
            entries.insert (entries.begin() + 15, encrypted);
            entries.push_back ({ "../outside.txt", "never", entryTime });
            entries.push_back ({ "Part3/file3.txt", "a later entry of the name", laterTime });
            entries.push_back ({ "Stand", "a file where a folder is wanted", entryTime });
            entries.push_back ({ "Stand/inside.txt", "no folder to go in", entryTime });
            entries.push_back ({ "Gone/", "", entryTime });
            entries.push_back ({ "Gone", "a file in place of an empty folder", entryTime });
            return entries;
        }

        std::vector<ZipEntrySpec> oneNameManyTimes()
        {
            std::vector<ZipEntrySpec> entries = manyFiles (30);
            for (int i = 0; i < 6; ++i)
                entries.insert (entries.begin() + 5 * i,
                                { "twice.txt",
                                  "version " + std::to_string (i) + noisy ((size_t) (i * 70001) % 90000, (unsigned) i),
                                  i % 2 ? laterTime : entryTime,
                                  i % 2 == 0 });
            entries.push_back ({ "twice.txt", "the last version", laterTime });
            return entries;
        }

        INSTANTIATE_TEST_SUITE_P (
            Cases,
            ThreadCount,
            ::testing::Values (ParallelCase { "ManyFilesInFolders",
                                              { { "old.txt", "old" }, { "Part0/file0.txt", "old file 0" } },
                                              manyFiles (120) },
                               ParallelCase { "HostileEntriesAmongGoodOnes",
                                              { { "old.txt", "old" }, { "Part3/file3.txt", "old 3" } },
                                              hostileMix() },
                               ParallelCase {
                                   "OneNameManyTimes", { { "twice.txt", "old twice" } }, oneNameManyTimes() }),
            [] (const auto& info) { return std::string (info.param.name); });

    }
}
