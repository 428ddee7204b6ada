// Which entries the plan keeps in one job, in order, and which it lets the
// decoder threads take at once.
#include "archive/ExtractionPlan.h"
#include "ZipWriter.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace juce;
using velmoor_e2e::ZipEntrySpec;

namespace
{
    // Writes small archives, reads their directory back and checks how the plan groups the entries
    // into jobs. Entries that could touch the same place must share a job in archive order, and
    // the others get jobs of their own. The jobs are compared twice, as first planned and after
    // they have been spread over the folders. Entries are known by their index in the archive,
    // which is their position in the case's list.
    ZipEntrySpec entry (std::string name, unsigned madeBy = 0, uint32_t attributes = 0)
    {
        ZipEntrySpec e;
        e.name               = std::move (name);
        e.data               = "x";
        e.madeBy             = madeBy;
        e.externalAttributes = attributes;
        return e;
    }

    struct PlanCase
    {
        const char* name;
        std::vector<ZipEntrySpec> entries;
        std::vector<std::vector<std::uint32_t>> jobs;   // each job's entries, jobs in order
        // Left empty where spreading must not change the order; the test then expects the same
        // jobs again.
        std::vector<std::vector<std::uint32_t>> spread; // the same for several threads: the folders take turns
    };

    void PrintTo (const PlanCase& c, std::ostream* os) { *os << c.name; }

    class Plan : public ::testing::TestWithParam<PlanCase>
    {};

    // Order matters within a job because its entries meet at one place: three entries named
    // same.txt, with another between them, give one job { 0, 2, 3 }. A file named Sounds also
    // draws in Sounds/x.wav and Sounds/Deep/y.wav, since the one name cannot be a file and a
    // folder at once.
    TEST_P (Plan, KeepsEntriesSharingAPlaceInOneJobInTheirOrder)
    {
        const TemporaryFile holder (".zip");
        const auto bytes = velmoor_e2e::zipBytes (GetParam().entries);
        // The stream is a temporary, destroyed at the end of this statement, so the archive is
        // flushed and closed before it is opened for reading.
        std::ofstream (holder.getFile().getFullPathName().toStdString(), std::ios::binary) << bytes;
        const auto file = ArchiveFile::open (holder.getFile());
        ASSERT_NE (file, nullptr);
        const auto directory = ZipDirectory::read (*file);
        ASSERT_TRUE (directory.has_value());

        ExtractionPlan plan (*directory, File::getSpecialLocation (File::tempDirectory).getChildFile ("Base"));
        // Captures the plan by reference, so the second call sees the order that
        // spreadOverFolders() leaves. The first call has to come before it, as the plan is changed
        // in place.
        const auto jobsOf = [&plan] {
            std::vector<std::vector<std::uint32_t>> jobs;
            for (size_t j = 0; j < plan.jobs(); ++j)
                jobs.push_back (plan.entriesOf (j));
            return jobs;
        };
        EXPECT_EQ (jobsOf(), GetParam().jobs);
        plan.spreadOverFolders();
        EXPECT_EQ (jobsOf(), GetParam().spread.empty() ? GetParam().jobs : GetParam().spread);
    }

    // The Unix mode sits in the upper 16 bits of the external attributes; 0120000 is the file type
    // of a symbolic link and 0777 its permissions.
    constexpr uint32_t unixLink = 0120777u << 16;

    // Spreading takes one job from each folder in turn. In the first case the top folder has 0, 1
    // and 4 and Sub has 2 and 3, which gives 0, 2, 1, 3, 4. With nested folders, 0 and 4 lie at
    // the top, 1 and 2 in Sounds and 3 in Deep, so the first round is 0, 1, 3 and the second 4, 2.
    // An entry without a place keeps its index but appears in no job, hence the lone { 1 } in the
    // last case.
    INSTANTIATE_TEST_SUITE_P (
        Cases,
        Plan,
        ::testing::Values (
            PlanCase { "FilesOfTheirOwnRunApartFoldersInTurn",
                       { entry ("a.txt"), entry ("b.txt"), entry ("Sub/c.txt"), entry ("Sub/d.txt"), entry ("e.txt") },
                       { { 0 }, { 1 }, { 2 }, { 3 }, { 4 } },
                       { { 0 }, { 2 }, { 1 }, { 3 }, { 4 } } },
            PlanCase { "TheSameNameInOrder",
                       { entry ("same.txt"), entry ("other.txt"), entry ("same.txt"), entry ("same.txt") },
                       { { 0, 2, 3 }, { 1 } } },
            PlanCase { "TheSamePlaceWrittenOtherwise",
                       { entry ("a/./b.txt"), entry ("a//b.txt"), entry ("a\\b.txt"), entry ("x/../a/b.txt") },
                       { { 0, 1, 2, 3 } } },
            PlanCase { "AFileAndWhatLiesBelowIt",
                       { entry ("Sounds/x.wav"), entry ("Sounds"), entry ("Sounds/Deep/y.wav"), entry ("Other/z.wav") },
                       { { 0, 1, 2 }, { 3 } } },
            PlanCase { "AFileAndAFolderOfTheSameName", { entry ("thing/"), entry ("thing") }, { { 0, 1 } } },
            PlanCase { "FoldersAndWhatTheyHoldRunApart",
                       { entry ("Sounds/"),
                         entry ("Sounds/a.wav"),
                         entry ("Sounds/Deep/"),
                         entry ("Sounds/Deep/b.wav"),
                         entry ("Sounds/") },
                       { { 0 }, { 1 }, { 2 }, { 3 }, { 4 } },
                       { { 0 }, { 1 }, { 3 }, { 4 }, { 2 } } },
            PlanCase {
                "ALinkMakesNothingToWaitFor", { entry ("l", 3, unixLink), entry ("l/x.txt") }, { { 0 }, { 1 } } },
            PlanCase { "EntriesWithNoPlaceAreInNoJob",
                       { entry ("../up.txt"), entry ("a.txt"), entry (".velmoor-0123abcd.tmp") },
                       { { 1 } } }),
        [] (const auto& info) { return std::string (info.param.name); });

#if ! JUCE_WINDOWS
    // Left out on Windows, where file names usually ignore case and both entries would mean one
    // file.
    TEST (PlanNames, LettersOfAnotherCaseAreAnotherPlaceOnLinux)
    {
        const TemporaryFile holder (".zip");
        std::ofstream (holder.getFile().getFullPathName().toStdString(), std::ios::binary)
            << velmoor_e2e::zipBytes ({ entry ("Case.txt"), entry ("case.txt") });
        const auto file      = ArchiveFile::open (holder.getFile());
        const auto directory = ZipDirectory::read (*file);
        ASSERT_TRUE (directory.has_value());
        EXPECT_EQ (ExtractionPlan (*directory, File ("/tmp/Base")).jobs(), 2u);
    }
#endif
}
