// What the extraction makes of each entry of an archive, hostile ones
// included: the archives are written here, byte by byte.
#include "archive/ArchiveExtraction.h"
#include "AssertionLog.h"
#include "archive/EntryNames.h"
#include "ZipWriter.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <iconv.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

using namespace juce;
using velmoor_e2e::noisy;
using velmoor_e2e::ZipEntrySpec;
using velmoor_e2e::ZipLayout;
using Outcome = ArchiveExtraction::EntryOutcome;

namespace
{

    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when an outcome is added. The word matters to the tests: outcomes are compared as text, and
    // two that both fell through to "?" would count as equal.
    const char* nameOf (Outcome o)
    {
        switch (o)
        {
            case Outcome::written: return "written";
            case Outcome::unchanged: return "unchanged";
            case Outcome::folderMade: return "folderMade";
            case Outcome::stopped: return "stopped";
            case Outcome::nameNotUtf8: return "nameNotUtf8";
            case Outcome::outsideDestination: return "outsideDestination";
            case Outcome::reservedName: return "reservedName";
            case Outcome::inconsistentHeaders: return "inconsistentHeaders";
            case Outcome::encrypted: return "encrypted";
            case Outcome::notAFileOrFolder: return "notAFileOrFolder";
            case Outcome::folderInTheWay: return "folderInTheWay";
            case Outcome::readOnly: return "readOnly";
            case Outcome::noParentFolder: return "noParentFolder";
            case Outcome::cannotWrite: return "cannotWrite";
            case Outcome::checksumMismatch: return "checksumMismatch";
            case Outcome::sizeMismatch: return "sizeMismatch";
            case Outcome::unreadable: return "unreadable";
        }
        return "?";
    }

    // Joins the outcomes in their order with single spaces, such as "checksumMismatch written", so
    // that a failed comparison shows both whole sequences in words. An empty list gives empty
    // text, which is how a case says that no entry was reported at all.
    std::string describe (const std::vector<Outcome>& outcomes)
    {
        std::string text;
        for (auto o : outcomes)
            text += std::string (text.empty() ? "" : " ") + nameOf (o);
        return text;
    }

    // Everything but these three fields keeps the defaults of ZipEntrySpec; a case states what is
    // odd about its entry through `with` or one of the named changes below.
    ZipEntrySpec entry (std::string name, std::string data, bool deflate = false)
    {
        ZipEntrySpec e;
        e.name    = std::move (name);
        e.data    = std::move (data);
        e.deflate = deflate;
        return e;
    }

    // Takes the entry by value and hands the changed copy back, so it can stand inside a braced
    // list of entries and be nested. The inner call runs first: in with (unixMode (e, mode),
    // change), the change sees the mode already set and can override it.
    template <typename Change> ZipEntrySpec with (ZipEntrySpec e, Change change)
    {
        change (e);
        return e;
    }

    // The extraction is the worker's job and asserts that it never runs on the
    // message thread, which the tests' own thread is.
    std::vector<Outcome> extractOnAWorker (ArchiveExtraction& extraction, const File& archive)
    {
        // The worker fills this vector by reference and the join comes before the return, so no
        // lock is needed for it. The same join lets a test read afterwards, from its own thread,
        // what its callbacks collected during the run.
        std::vector<Outcome> outcomes;
        std::thread worker ([&] { outcomes = extraction.extract (archive); });
        worker.join();
        return outcomes;
    }

    // A scratch tree: the archive beside a destination folder, and an old file
    // in it that an entry must not spoil.
    class Scratch : public ::testing::Test
    {
    protected:
        // The holder has only chosen a path, so the root folder is made here, and before the
        // destination inside it. A fatal failure in SetUp makes GoogleTest skip the body of the
        // test, so no test runs on half a tree.
        void SetUp() override
        {
            ASSERT_TRUE (root.createDirectory().wasOk());
            ASSERT_TRUE (destination.createDirectory().wasOk());
            ASSERT_TRUE (destination.getChildFile ("old.txt").replaceWithText ("old content"));
        }

        // JUCE's own walks skip names made of dots only, which an entry can make.
        void TearDown() override { std::filesystem::remove_all (root.getFullPathName().toStdString()); }

        // The archive lies beside the destination under a fixed name, which replaces the one of an
        // earlier run in the same test; tree() and snapshot() leave that name out. The check is an
        // EXPECT because GoogleTest's ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        File archiveOf (const std::vector<ZipEntrySpec>& entries, const ZipLayout& layout = {}) const
        {
            const auto bytes   = velmoor_e2e::zipBytes (entries, layout);
            const auto archive = root.getChildFile ("archive.zip");
            EXPECT_TRUE (archive.replaceWithData (bytes.data(), bytes.size()));
            return archive;
        }

        // Runs the extraction without ever asking it to stop. The percentages of several calls in
        // one test pile up in the same vector, so a test that looks at them makes a single call.
        // The push_back takes no lock, so with several threads it needs the extraction to publish
        // from one at a time.
        std::vector<Outcome>
        extract (const std::vector<ZipEntrySpec>& entries, const ZipLayout& layout = {}, int threads = 1)
        {
            const auto archive = archiveOf (entries, layout);
            ArchiveExtraction extraction (
                destination, [] { return false; }, [this] (double p) { percentages.push_back (p); }, threads);
            return extractOnAWorker (extraction, archive);
        }

        // What a run leaves below the root, but the archive: each file's content
        // and modification time, each folder, and what else there is.
        using Snapshot = std::map<std::string, std::pair<std::string, long long>>;

        Snapshot snapshot() const
        {
            namespace fs = std::filesystem;
            // Paths are taken relative to this folder, so that the keys of two snapshots match and
            // a file that an entry left in the root, beside Base, shows up as well.
            const fs::path top (root.getFullPathName().toStdString());
            Snapshot found;
            for (const auto& e : fs::recursive_directory_iterator (top))
            {
                const auto path = e.path().lexically_relative (top).generic_string();
                // lstat looks at the link itself, so a symbolic link is recorded as "<other>" and
                // not as the file or folder it points to.
                struct stat info
                {};
                ::lstat (e.path().c_str(), &info);
                if (path == "archive.zip")
                    continue;
                // Only regular files are opened, since reading a FIFO would block the test.
                // Folders get the time 0 in place of their own, because making or replacing a file
                // inside changes a folder's time and two runs happen at different moments.
                if (S_ISREG (info.st_mode))
                    found[path]
                        = { File (e.path().string()).loadFileAsString().toStdString(), (long long) info.st_mtime };
                else
                    found[path] = { S_ISDIR (info.st_mode) ? "<folder>" : "<other>", 0 };
            }
            return found;
        }

        // The tree as SetUp made it, with what a case put there besides at a
        // time of its own, so that two runs' snapshots can be compared.
        void startAgain (const std::function<void (const File&, const File&)>& prepare = nullptr)
        {
            namespace fs = std::filesystem;
            const fs::path top (root.getFullPathName().toStdString());
            // The archive stays, everything else in the root goes, including what a case's prepare
            // step put beside the destination.
            for (const auto& e : fs::directory_iterator (top))
                if (e.path().filename() != "archive.zip")
                {
                    // An entry here can be a plain file, for which the recursive iterator cannot
                    // be opened; with an error code it becomes an empty range where it would
                    // otherwise throw.
                    std::error_code ignored;
                    // A folder whose owner may not write or enter it cannot be emptied, so the
                    // owner's rights are added to the folders inside before remove_all. Links are
                    // left out because setting permissions would follow them to their targets.
                    for (const auto& inner : fs::recursive_directory_iterator (e.path(), ignored))
                        if (inner.is_directory (ignored) && ! inner.is_symlink (ignored))
                            fs::permissions (inner.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
                    fs::remove_all (e.path());
                }
            ASSERT_TRUE (destination.createDirectory().wasOk());
            ASSERT_TRUE (destination.getChildFile ("old.txt").replaceWithText ("old content"));
            // This runs after the standard tree is there, so a case can change old.txt or add to
            // the destination, and before the times are set, so that its own files get the fixed
            // time too.
            if (prepare != nullptr)
                prepare (root, destination);
            // One fixed access and modification time for everything, set last because each file
            // made before would bring the time of its making. A file that the extraction leaves
            // alone still has this time in both snapshots, while one rewritten in only one of the
            // runs would probably differ. AT_SYMLINK_NOFOLLOW stamps a link itself, not its
            // target.
            const timespec fixed[2] { { 1500000000, 0 }, { 1500000000, 0 } };
            for (const auto& e : fs::recursive_directory_iterator (top))
                ::utimensat (AT_FDCWD, e.path().c_str(), fixed, AT_SYMLINK_NOFOLLOW);
        }

        // The same archive with one thread and with four, each from the same
        // start: the same outcomes, and the same files with the same times.
        void expectTheSameWithFourThreads (const std::vector<ZipEntrySpec>& entries,
                                           const ZipLayout& layout,
                                           const std::function<void (const File&, const File&)>& prepare = nullptr)
        {
            // The run with one thread is the reference. Its snapshot has to be taken before the
            // second startAgain wipes the tree, and prepare is called twice, so it must work from
            // a fresh tree each time and keep no state. Without the restart, the second run would
            // find the files of the first and report them as unchanged.
            startAgain (prepare);
            const auto one      = describe (extract (entries, layout, 1));
            const auto afterOne = snapshot();
            startAgain (prepare);
            EXPECT_EQ (describe (extract (entries, layout, 4)), one);
            EXPECT_EQ (snapshot(), afterOne);
        }

        // Every file and folder below the root, relative to it, but the archive.
        std::set<std::string> tree() const
        {
            // Folders end in a slash, so a file where a folder was expected, or the reverse, makes
            // the sets differ. is_directory follows links, so a link to a folder gets the slash
            // too, but the iterator does not go into it; whether something is a link has to be
            // checked separately.
            const std::filesystem::path top (root.getFullPathName().toStdString());
            std::set<std::string> paths;
            for (const auto& e : std::filesystem::recursive_directory_iterator (top))
                if (e.path().filename() != "archive.zip")
                    paths.insert (e.path().lexically_relative (top).generic_string() + (e.is_directory() ? "/" : ""));
            return paths;
        }

        // JUCE gives an empty string for a file that does not exist, so this cannot tell a missing
        // file from an empty one. Tests that expect empty files look at tree() for that.
        String contentOf (const String& path) const { return destination.getChildFile (path).loadFileAsString(); }

        // Members are initialised in the order they are declared, and each of these three is built
        // from the one before. Moving root or destination above its source would read a member
        // that is not yet constructed.
        const TemporaryFile holder;
        const File root        = holder.getFile();
        const File destination = root.getChildFile ("Base");
        // Filled by the progress callback that extract() passes on, one value per call.
        std::vector<double> percentages;
    };

    // Filled by position in the tables below, so a new field in the middle would shift every row.
    // expected holds one outcome per entry in the order of the directory, and is empty where the
    // archive as a whole is not taken. The name becomes part of the test's name, for which
    // GoogleTest allows letters, digits and underscores.
    struct HostileCase
    {
        const char* name;
        std::vector<ZipEntrySpec> entries;
        ZipLayout layout;
        std::vector<Outcome> expected;
        std::set<std::string> written; // UTF-8, besides Base/old.txt, which always stays
    };

    // GoogleTest finds this by the argument's type and uses it for the parameter in its messages;
    // without it, it would dump the raw bytes of the struct.
    void PrintTo (const HostileCase& c, std::ostream* os) { *os << c.name; }

    class HostileArchive : public Scratch, public ::testing::WithParamInterface<HostileCase>
    {};

    TEST_P (HostileArchive, SkipsWhatIsBadWritesWhatIsGoodAndKeepsTheOldFile)
    {
        const auto& c = GetParam();
        // The first run uses the tree that SetUp made. Outcomes and files are checked separately,
        // because a right outcome does not prove that the disk was left as it should be.
        EXPECT_EQ (describe (extract (c.entries, c.layout)), describe (c.expected));

        // The set is compared as a whole, so a temporary file left behind, a folder made for an
        // entry that was then skipped, or a file that climbed from Base into the root all make the
        // test fail, not just a missing file.
        auto expectedTree = c.written;
        expectedTree.insert ("Base/");
        expectedTree.insert ("Base/old.txt");
        EXPECT_EQ (tree(), expectedTree);
        // Many bad entries below are themselves called old.txt, so this shows that the bad data
        // never took the old file's place.
        EXPECT_EQ (contentOf ("old.txt"), "old content");

        // The content is checked only where the case expects the file; an archive whose directory
        // is not taken writes no good.txt either.
        for (const auto& e : c.entries)
            if (e.name == "good.txt" && c.written.count ("Base/good.txt") != 0)
                EXPECT_EQ (contentOf ("good.txt"), String (e.data));

        // Comes last, since it wipes the tree that the checks above read.
        expectTheSameWithFourThreads (c.entries, c.layout);
    }

    // The flag declares the name to be UTF-8. Without it, the extraction has to decide on the
    // encoding from the bytes of the name and the system the entry comes from.
    const auto unflagged = [] (ZipEntrySpec& e) { e.utf8Flag = false; };
    // Host system 3 is Unix in the ZIP format. Such names are taken as UTF-8 if they are valid
    // UTF-8, as the umlaut case below shows.
    const auto fromUnix  = [] (ZipEntrySpec& e) {
        e.utf8Flag = false;
        e.madeBy   = 3;
    };
    // storedCrc replaces the checksum that belongs to the data, while the data itself stays
    // intact: only comparing the two can reveal the difference.
    const auto badCrc = [] (ZipEntrySpec& e) { e.storedCrc = 0x12345678u; };

    // The same bytes can end differently by flag alone: "\xf0/.." is nameNotUtf8 when flagged, but
    // unflagged it reads as a folder name followed by "..", which leads back to the destination
    // itself and so counts as outside. The NUL cases give the length explicitly (4 + 20 = 24
    // bytes), since a plain literal would end at the NUL; a name that is empty after the cut is
    // refused. The reserved name in Sub leaves no Sub folder behind. 65535 is the longest name the
    // format's 16-bit length can hold.
    INSTANTIATE_TEST_SUITE_P (
        Names,
        HostileArchive,
        ::testing::Values (HostileCase { "FlaggedInvalidUtf8IsSkipped",
                                         { entry ("a\xaf../", "x"),
                                           entry ("\xf0/..", "x"),
                                           entry ("\xff\xaf//..../", "x"),
                                           entry ("a\xf0/b.txt", "x"),
                                           entry ("good.txt", "good") },
                                         {},
                                         { Outcome::nameNotUtf8,
                                           Outcome::nameNotUtf8,
                                           Outcome::nameNotUtf8,
                                           Outcome::nameNotUtf8,
                                           Outcome::written },
                                         { "Base/good.txt" } },
                           HostileCase { "UnflaggedInvalidUtf8IsCodePage437",
                                         { with (entry ("caf\x82/men\x81.txt", "menu"), unflagged),
                                           with (entry ("a\xf0/b.txt", "b"), unflagged),
                                           with (entry ("\xf0/..", "x"), unflagged),
                                           with (entry ("\xff\xaf//..../", "x"), unflagged),
                                           entry ("good.txt", "good") },
                                         {},
                                         { Outcome::written,
                                           Outcome::written,
                                           Outcome::outsideDestination,
                                           Outcome::folderMade,
                                           Outcome::written },
                                         { "Base/caf\xc3\xa9/",
                                           "Base/caf\xc3\xa9/men\xc3\xbc.txt",
                                           "Base/a\xe2\x89\xa1/",
                                           "Base/a\xe2\x89\xa1/b.txt",
                                           "Base/\xc2\xa0\xc2\xbb/",
                                           "Base/\xc2\xa0\xc2\xbb/..../",
                                           "Base/good.txt" } },
                           HostileCase { "UnflaggedValidUtf8FromUnixIsUtf8",
                                         { with (entry ("Gr\xc3\xbc\xc3\x9f"
                                                        "e.txt",
                                                        "hello"),
                                                 fromUnix),
                                           entry ("good.txt", "good") },
                                         {},
                                         { Outcome::written, Outcome::written },
                                         { "Base/Gr\xc3\xbc\xc3\x9f"
                                           "e.txt",
                                           "Base/good.txt" } },
                           HostileCase { "NamesWithNulEndThere",
                                         { entry (std::string ("cut\0/../../../escape.txt", 24), "cut"),
                                           entry (std::string ("\0", 1), "x"),
                                           entry ("good.txt", "good") },
                                         {},
                                         { Outcome::written, Outcome::outsideDestination, Outcome::written },
                                         { "Base/cut", "Base/good.txt" } },
                           HostileCase {
                               "NamesOfTheProgramsTemporaryFormAreSkipped",
                               { entry (".velmoor-0123abcd.tmp", "x"),
                                 entry ("Sub/.velmoor-ffffffff.tmp", "x"),
                                 entry (".velmoor-0123abcd.tmp.txt", "kept"),
                                 entry ("good.txt", "good") },
                               {},
                               { Outcome::reservedName, Outcome::reservedName, Outcome::written, Outcome::written },
                               { "Base/.velmoor-0123abcd.tmp.txt", "Base/good.txt" } },
                           HostileCase { "LongestNamesAreSkippedWithoutHarm",
                                         { entry (std::string (65535, 'n'), "x"),
                                           with (entry (std::string (65534, '\xaf') + "/", ""), unflagged),
                                           entry ("good.txt", "good") },
                                         {},
                                         { Outcome::cannotWrite, Outcome::folderMade, Outcome::written },
                                         { "Base/good.txt" } }),
        [] (const auto& info) { return std::string (info.param.name); });

    // A bad entry named old.txt comes first and good.txt after it, so each case shows both that
    // the old file survives and that the run goes on. Spoilt deflate data counts as
    // checksumMismatch. With a count of 1 in the end record, both real entries are still reported.
    // With the wrong signature byte or the far end record, no entry is reported and nothing is
    // written: the expected lists are empty.
    INSTANTIATE_TEST_SUITE_P (
        Checksums,
        HostileArchive,
        ::testing::Values (
            HostileCase { "StoredWithWrongCrc",
                          { with (entry ("old.txt", noisy (100000, 1)), badCrc), entry ("good.txt", "good") },
                          {},
                          { Outcome::checksumMismatch, Outcome::written },
                          { "Base/good.txt" } },
            HostileCase {
                "DeflatedWithWrongCrc",
                { with (entry ("old.txt", std::string (300000, 'a'), true), badCrc), entry ("good.txt", "good") },
                {},
                { Outcome::checksumMismatch, Outcome::written },
                { "Base/good.txt" } },
            HostileCase { "WrongCrcWithDataDescriptors",
                          { with (entry ("old.txt", noisy (30000, 5)),
                                  [] (auto& e) {
                                      // With a data descriptor, the checksum also follows the
                                      // data. The wrong one must be noticed in this form for
                                      // stored and for deflated data alike, while the third entry,
                                      // with a right checksum, shows that descriptors as such are
                                      // accepted.
                                      e.dataDescriptor = true;
                                      e.storedCrc      = 1;
                                  }),
                            with (entry ("old.txt", std::string (30000, 'd'), true),
                                  [] (auto& e) {
                                      e.dataDescriptor = true;
                                      e.storedCrc      = 1;
                                  }),
                            with (entry ("good.txt", "good", true), [] (auto& e) { e.dataDescriptor = true; }) },
                          {},
                          { Outcome::checksumMismatch, Outcome::checksumMismatch, Outcome::written },
                          { "Base/good.txt" } },
            HostileCase { "SpoiltDeflateCodes",
                          { with (entry ("old.txt", noisy (50000, 2) + std::string (200000, 'z'), true),
                                  [] (auto& e) { e.corruptData = true; }),
                            entry ("good.txt", "good") },
                          {},
                          { Outcome::checksumMismatch, Outcome::written },
                          { "Base/good.txt" } },
            // The forms that once slipped past the check: one wrong central directory
            // signature byte, an end record whose count is not the real one, and an
            // end record far from the end of the file.
            HostileCase { "WrongDirectorySignatureByte",
                          { with (entry ("old.txt", "spoilt"), badCrc), entry ("good.txt", "good") },
                          { {}, {}, true },
                          {},
                          {} },
            HostileCase { "EndRecordCountDiffers",
                          { with (entry ("old.txt", "spoilt"), badCrc), entry ("good.txt", "good") },
                          { {}, uint16_t (1) },
                          { Outcome::checksumMismatch, Outcome::written },
                          { "Base/good.txt" } },
            HostileCase { "EndRecordFarFromTheEnd",
                          { with (entry ("old.txt", "spoilt"), badCrc), entry ("good.txt", "good") },
                          { {}, {}, false, 70000 },
                          {},
                          {} }),
        [] (const auto& info) { return std::string (info.param.name); });

    // Both directions count: 8 MiB of zeros declared as 1000 bytes, and the 5 bytes of "short"
    // declared as 6, each give sizeMismatch and leave old.txt alone. The last case is the
    // counterpart, where ZIP64 fields hold small, true sizes and every entry is written.
    INSTANTIATE_TEST_SUITE_P (
        Sizes,
        HostileArchive,
        ::testing::Values (
            HostileCase { "InflatesPastItsDeclaredSize",
                          { with (entry ("old.txt", std::string (size_t (8) << 20, '\0'), true),
                                  [] (auto& e) { e.declaredSize = 1000; }),
                            entry ("good.txt", "good") },
                          {},
                          { Outcome::sizeMismatch, Outcome::written },
                          { "Base/good.txt" } },
            HostileCase { "DeclaresMoreThanItHolds",
                          { with (entry ("old.txt", "short", true), [] (auto& e) { e.declaredSize = 6; }),
                            entry ("good.txt", "good") },
                          {},
                          { Outcome::sizeMismatch, Outcome::written },
                          { "Base/good.txt" } },
            // Sizes that differ only in the high 32 bits still differ (the library
            // compares only the low 32).
            HostileCase { "SizeOffByFourGiB",
                          { with (entry ("old.txt", "four", true),
                                  [] (auto& e) {
                                      // The declared size is 4294967300, which does not fit a
                                      // 32-bit field, so the entry needs the ZIP64 form. Its low
                                      // 32 bits are 4, exactly the length of "four", so a
                                      // comparison cut to 32 bits would find the sizes equal.
                                      e.zip64        = true;
                                      e.declaredSize = 4 + (uint64_t (1) << 32);
                                  }),
                            entry ("good.txt", "good") },
                          {},
                          { Outcome::sizeMismatch, Outcome::written },
                          { "Base/good.txt" } },
            HostileCase { "Zip64FieldsOnSmallEntries",
                          { with (entry ("a.txt", "small a"), [] (auto& e) { e.zip64 = true; }),
                            with (entry ("b.txt", std::string (100000, 'b'), true), [] (auto& e) { e.zip64 = true; }),
                            entry ("good.txt", "good") },
                          { {}, {}, false, 0, true },
                          { Outcome::written, Outcome::written, Outcome::written },
                          { "Base/a.txt", "Base/b.txt", "Base/good.txt" } }),
        [] (const auto& info) { return std::string (info.param.name); });

    // What an entry is gets decided from its attributes together with the system it was made on.
    // "Folder" has no trailing slash and becomes a folder by the MS-DOS attribute 0x10 alone; the
    // same bit in an entry from Unix changes nothing, and "plain" is written as a file.
    INSTANTIATE_TEST_SUITE_P (
        Kinds,
        HostileArchive,
        ::testing::Values (HostileCase { "EncryptedEntriesAreSkipped",
                                         { with (entry ("old.txt", "secret"), [] (auto& e) { e.encrypted = true; }),
                                           entry ("good.txt", "good") },
                                         {},
                                         { Outcome::encrypted, Outcome::written },
                                         { "Base/good.txt" } },
                           HostileCase { "LinksAreNotMade",
                                         { with (entry ("link", "../outside"),
                                                 [] (auto& e) {
                                                     // For Unix entries, the file mode is in the upper 16
                                                     // bits of the external attributes, and 0120000 is
                                                     // the type of a symbolic link. The data "../outside"
                                                     // would be its target; the entry must leave neither
                                                     // a link nor a file with that text.
                                                     e.madeBy             = 3;
                                                     e.externalAttributes = 0120777u << 16;
                                                 }),
                                           entry ("good.txt", "good") },
                                         {},
                                         { Outcome::notAFileOrFolder, Outcome::written },
                                         { "Base/good.txt" } },
                           HostileCase { "DosDirectoryAttributeMakesAFolder",
                                         { with (entry ("Folder", ""), [] (auto& e) { e.externalAttributes = 0x10u; }),
                                           entry ("Folder/inner.txt", "inner"),
                                           entry ("good.txt", "good") },
                                         {},
                                         { Outcome::folderMade, Outcome::written, Outcome::written },
                                         { "Base/Folder/", "Base/Folder/inner.txt", "Base/good.txt" } },
                           HostileCase { "DosAttributeMeansNothingFromUnix",
                                         { with (entry ("plain", "plain"),
                                                 [] (auto& e) {
                                                     // The Unix mode says regular file (0100000) while
                                                     // the low byte has the MS-DOS directory bit set, so
                                                     // the two readings disagree and the host system has
                                                     // to settle it.
                                                     e.madeBy             = 3;
                                                     e.externalAttributes = (0100644u << 16) | 0x10u;
                                                 }),
                                           entry ("good.txt", "good") },
                                         {},
                                         { Outcome::written, Outcome::written },
                                         { "Base/plain", "Base/good.txt" } }),
        [] (const auto& info) { return std::string (info.param.name); });

    // No data matches only a CRC-32 of 0, which the library does not check.
    INSTANTIATE_TEST_SUITE_P (
        EmptyEntries,
        HostileArchive,
        ::testing::Values (
            HostileCase { "WithCrcZeroTheyAreWritten",
                          { entry ("empty.txt", ""),
                            with (entry ("described.txt", ""), [] (auto& e) { e.dataDescriptor = true; }),
                            entry ("deflated.txt", "", true),
                            entry ("Sub\\in.txt", "in"),
                            entry ("good.txt", "good") },
                          {},
                          { Outcome::written, Outcome::written, Outcome::written, Outcome::written, Outcome::written },
                          { "Base/empty.txt",
                            "Base/described.txt",
                            "Base/deflated.txt",
                            "Base/Sub/",
                            "Base/Sub/in.txt",
                            "Base/good.txt" } },
            HostileCase {
                "WithAnotherCrcTheyAreSkipped",
                { with (entry ("old.txt", ""), badCrc),
                  with (entry ("old.txt", ""),
                        [] (auto& e) {
                            // Three forms of an empty entry with a checksum other than 0: stored,
                            // stored with a descriptor, and deflated. As there is no data to read,
                            // a check made while reading might not come up at all, so each form is
                            // tried.
                            e.dataDescriptor = true;
                            e.storedCrc      = 1;
                        }),
                  with (entry ("old.txt", "", true), badCrc),
                  entry ("good.txt", "good") },
                {},
                { Outcome::checksumMismatch, Outcome::checksumMismatch, Outcome::checksumMismatch, Outcome::written },
                { "Base/good.txt" } },
            HostileCase { "WithAnotherCrcTheyAreSkippedBehindLeadingData",
                          { with (entry ("old.txt", ""), badCrc), entry ("empty.txt", "") },
                          { std::string (3000, 'S') },
                          { Outcome::checksumMismatch, Outcome::written },
                          { "Base/empty.txt" } }),
        [] (const auto& info) { return std::string (info.param.name); });

    // The MS-DOS directory attribute, from the systems that have it.
    INSTANTIATE_TEST_SUITE_P (FolderAttribute,
                              HostileArchive,
                              ::testing::Values (HostileCase { "FromNtfsOs2AndVfatItMakesAFolder",
                                                               { with (entry ("Ntfs", ""),
                                                                       [] (auto& e) {
                                                                           // Host 10 is NTFS. 0x30 is the directory bit 0x10
                                                                           // together with the archive bit 0x20, so the
                                                                           // attribute has to be tested as a bit; comparing the
                                                                           // whole value with 0x10 would miss this folder.
                                                                           e.madeBy             = 10;
                                                                           e.externalAttributes = 0x30u;
                                                                       }),
                                                                 entry ("Ntfs/inner.txt", "inner"),
                                                                 with (entry ("Hpfs", ""),
                                                                       [] (auto& e) {
                                                                           // Host 6 is OS/2, where 0x10 has the same meaning.
                                                                           e.madeBy             = 6;
                                                                           e.externalAttributes = 0x10u;
                                                                       }),
                                                                 with (entry ("Vfat", "x"),
                                                                       [] (auto& e) {
                                                                           // Host 14 is VFAT. This entry also carries one byte
                                                                           // of data, and the attribute still wins: a folder is
                                                                           // made, the byte is dropped, and inner.txt can go
                                                                           // inside.
                                                                           e.madeBy             = 14;
                                                                           e.externalAttributes = 0x10u;
                                                                       }),
                                                                 entry ("Vfat/inner.txt", "vfat"),
                                                                 entry ("good.txt", "good") },
                                                               {},
                                                               { Outcome::folderMade,
                                                                 Outcome::written,
                                                                 Outcome::folderMade,
                                                                 Outcome::folderMade,
                                                                 Outcome::written,
                                                                 Outcome::written },
                                                               { "Base/Ntfs/",
                                                                 "Base/Ntfs/inner.txt",
                                                                 "Base/Hpfs/",
                                                                 "Base/Vfat/",
                                                                 "Base/Vfat/inner.txt",
                                                                 "Base/good.txt" } },
                                                 HostileCase { "FromNtfsWithoutItAFileStaysAFile",
                                                               { with (entry ("plain", "plain"),
                                                                       [] (auto& e) {
                                                                           // NTFS again, with the archive bit alone: without
                                                                           // 0x10 the entry stays a file.
                                                                           e.madeBy             = 10;
                                                                           e.externalAttributes = 0x20u;
                                                                       }),
                                                                 with (entry ("mac", "mac"),
                                                                       [] (auto& e) {
                                                                           // Host 19 is macOS, which does not belong to the
                                                                           // systems with this attribute, so 0x10 is ignored
                                                                           // and the entry is written as a file.
                                                                           e.madeBy             = 19;
                                                                           e.externalAttributes = 0x10u;
                                                                       }),
                                                                 entry ("good.txt", "good") },
                                                               {},
                                                               { Outcome::written, Outcome::written, Outcome::written },
                                                               { "Base/plain", "Base/mac", "Base/good.txt" } }),
                              [] (const auto& info) { return std::string (info.param.name); });

    // Names decided from the raw bytes: a Unicode Path field whose CRC-32 is
    // the raw name's gives the name; unflagged names from MS-DOS, OS/2, NTFS
    // and VFAT hosts are in the OEM code page (437 here) even where their bytes
    // happen to be UTF-8, as short cp866 names are (\xe0\xa0\xaa, "рак").
    const auto fromDos = [] (ZipEntrySpec e, unsigned madeBy = 0) {
        // Host 0 is MS-DOS and the default; the tables pass 10, 14 and 6 for NTFS, VFAT and OS/2,
        // and 3 for Unix as the counterexample.
        e.utf8Flag = false;
        e.madeBy   = madeBy;
        return e;
    };
    // The field is built from the entry's raw name, so the name has to be final before this is
    // called. A given crc replaces the one of the raw name, which makes the field look as if it
    // belonged to another name.
    const auto withUnicodePath = [] (ZipEntrySpec e, const std::string& utf8, std::optional<uint32_t> crc = {}) {
        e.utf8Flag = false;
        e.extra    = velmoor_e2e::unicodePathField (e.name, utf8, crc);
        return e;
    };

    // The field named "wrong.txt" has a checksum that does not fit its raw name, so it is ignored
    // and "caf\x82.txt" is read in code page 437, where \x82 is é. In the second case, the bytes
    // \xe0\xa0\xaa become three characters in code page 437 for the four OEM hosts, but stay one
    // UTF-8 character for the Unix host. The differing extensions keep the five results apart on
    // disk.
    INSTANTIATE_TEST_SUITE_P (
        SystemNames,
        HostileArchive,
        ::testing::Values (
            HostileCase { "UnicodePathFieldsGiveTheName",
                          { withUnicodePath (entry ("Caf\x82/menu.txt", "menu"), "Caf\xc3\xa9/menu.txt"),
                            withUnicodePath (entry ("Gr\x81\xe1"
                                                    "e.txt",
                                                    "gruss"),
                                             "Gr\xc3\xbc\xc3\x9f"
                                             "e.txt"),
                            withUnicodePath (entry ("\x8d\xae\xa2\xeb\xa9 \xa4\xae\xaa\xe3\xac\xa5\xad\xe2.txt", "doc"),
                                             "\xd0\x9d\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9 "
                                             "\xd0\xb4\xd0\xbe\xd0\xba\xd1\x83\xd0\xbc\xd0\xb5\xd0\xbd\xd1\x82.txt"),
                            withUnicodePath (entry ("caf\x82.txt", "crc of another name"), "wrong.txt", 0x12345678u),
                            entry ("good.txt", "good") },
                          {},
                          { Outcome::written, Outcome::written, Outcome::written, Outcome::written, Outcome::written },
                          { "Base/Caf\xc3\xa9/",
                            "Base/Caf\xc3\xa9/menu.txt",
                            "Base/Gr\xc3\xbc\xc3\x9f"
                            "e.txt",
                            "Base/\xd0\x9d\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9 "
                            "\xd0\xb4\xd0\xbe\xd0\xba\xd1\x83\xd0\xbc\xd0\xb5\xd0\xbd\xd1\x82.txt",
                            "Base/caf\xc3\xa9.txt",
                            "Base/good.txt" } },
            HostileCase { "DosHostNamesAreOemEvenWhereTheyLookLikeUtf8",
                          { fromDos (entry ("\xe0\xa0\xaa.txt", "dos")),
                            fromDos (entry ("\xe0\xa0\xaa.ntfs", "ntfs"), 10),
                            fromDos (entry ("\xe0\xa0\xaa.vfat", "vfat"), 14),
                            fromDos (entry ("\xe0\xa0\xaa.hpfs", "hpfs"), 6),
                            fromDos (entry ("\xe0\xa0\xaa.unix", "unix"), 3),
                            entry ("good.txt", "good") },
                          {},
                          { Outcome::written,
                            Outcome::written,
                            Outcome::written,
                            Outcome::written,
                            Outcome::written,
                            Outcome::written },
                          { "Base/\xce\xb1\xc3\xa1\xc2\xac.txt",
                            "Base/\xce\xb1\xc3\xa1\xc2\xac.ntfs",
                            "Base/\xce\xb1\xc3\xa1\xc2\xac.vfat",
                            "Base/\xce\xb1\xc3\xa1\xc2\xac.hpfs",
                            "Base/\xe0\xa0\xaa.unix",
                            "Base/good.txt" } }),
        [] (const auto& info) { return std::string (info.param.name); });

    // The mode has to include the file type, as in 0100644 for a regular file or 040755 for a
    // folder. The tables also use 010000 for a FIFO, 020000 and 060000 for character and block
    // devices and 0140000 for a socket, which are refused. With 040755, "Folder" becomes a folder
    // although its name has no slash at the end.
    const auto unixMode = [] (ZipEntrySpec e, uint32_t mode) {
        e.madeBy             = 3;
        e.externalAttributes = mode << 16;
        return e;
    };

    // One entry's damage costs that entry: the entries after it, empty files
    // among them, are written.
    INSTANTIATE_TEST_SUITE_P (
        DamagedEntries,
        HostileArchive,
        ::testing::Values (HostileCase { "StoredDataClaimedBeyondTheArchive",
                                         { with (entry ("old.txt", "short"),
                                                 [] (auto& e) {
                                                     // The entry claims 1 GiB in an archive far smaller
                                                     // than that. Both sizes are set to the same value,
                                                     // so that they agree for a stored entry and the
                                                     // missing data is the only thing wrong: the result
                                                     // is unreadable, not sizeMismatch.
                                                     e.storedSize   = 1u << 30;
                                                     e.declaredSize = 1u << 30;
                                                 }),
                                           entry ("good.txt", "good"),
                                           entry ("empty.txt", "") },
                                         {},
                                         { Outcome::unreadable, Outcome::written, Outcome::written },
                                         { "Base/good.txt", "Base/empty.txt" } },
                           HostileCase { "StoredDataClaimedIntoTheNextEntry",
                                         { with (entry ("old.txt", "short"),
                                                 [] (auto& e) {
                                                     // Here the claimed 40 bytes do exist: the 5 of
                                                     // "short" and then 35 from the local header of
                                                     // good.txt behind it. Reading therefore succeeds,
                                                     // and only the checksum tells. good.txt itself is
                                                     // still written, because claiming its bytes does not
                                                     // use them up.
                                                     e.storedSize   = 40;
                                                     e.declaredSize = 40;
                                                 }),
                                           entry ("good.txt", "good"),
                                           entry ("empty.txt", "") },
                                         {},
                                         { Outcome::checksumMismatch, Outcome::written, Outcome::written },
                                         { "Base/good.txt", "Base/empty.txt" } },
                           HostileCase { "ALinkInAnUnknownMethod",
                                         { with (unixMode (entry ("link", "target"), 0120777),
                                                 [] (auto& e) {
                                                     // The type is looked at before the compression
                                                     // method: a link packed in a method that cannot be
                                                     // read is notAFileOrFolder, where a regular entry
                                                     // with method 97 is unreadable.
                                                     e.raw = velmoor_e2e::RawMethod { 97, "target" };
                                                 }),
                                           entry ("good.txt", "good") },
                                         {},
                                         { Outcome::notAFileOrFolder, Outcome::written },
                                         { "Base/good.txt" } },
                           HostileCase { "FifosDevicesAndSocketsAreNotMadeAndAUnixFolderIsOne",
                                         { unixMode (entry ("fifo", ""), 010644),
                                           unixMode (entry ("char", ""), 020644),
                                           unixMode (entry ("block", ""), 060644),
                                           unixMode (entry ("socket", ""), 0140755),
                                           unixMode (entry ("Folder", ""), 040755),
                                           unixMode (entry ("Folder/plain", "plain"), 0100644),
                                           entry ("good.txt", "good") },
                                         {},
                                         { Outcome::notAFileOrFolder,
                                           Outcome::notAFileOrFolder,
                                           Outcome::notAFileOrFolder,
                                           Outcome::notAFileOrFolder,
                                           Outcome::folderMade,
                                           Outcome::written,
                                           Outcome::written },
                                         { "Base/Folder/", "Base/Folder/plain", "Base/good.txt" } },
                           HostileCase {
                               "MsDosFoldersByAttributeAndEmptyFiles",
                               { fromDos (entry ("abc", "")),
                                 with (fromDos (entry ("def", "")), [] (auto& e) { e.externalAttributes = 0x10u; }),
                                 fromDos (entry ("def\\foo", "")),
                                 fromDos (entry ("ghi", "")) },
                               {},
                               { Outcome::written, Outcome::folderMade, Outcome::written, Outcome::written },
                               { "Base/abc", "Base/def/", "Base/def/foo", "Base/ghi" } },
                           HostileCase { "Deflate64EntriesAreReadAndSpoiltOnesSkipped",
                                         { with (entry ("old.txt", "x"),
                                                 [] (auto& e) {
                                                     // Method 9 is Deflate64. The lowest three bits of
                                                     // the first byte announce a last block of type 3,
                                                     // which the format reserves, so decoding fails at
                                                     // once. As with ordinary deflate, this gives
                                                     // checksumMismatch, in contrast to a method that is
                                                     // not supported at all.
                                                     e.raw = velmoor_e2e::RawMethod { 9, "\xff\xff\xff\xff" };
                                                 }),
                                           entry ("good.txt", "good") },
                                         {},
                                         { Outcome::checksumMismatch, Outcome::written },
                                         { "Base/good.txt" } }),
        [] (const auto& info) { return std::string (info.param.name); });

    // A local header that does not repeat its directory record costs that
    // entry alone: the entries around it, empty ones too, are written.
    TEST_F (Scratch, ALocalHeaderThatDisagreesSkipsItsEntryAlone)
    {
        struct Case
        {
            const char* name;
            std::function<void (std::string&)> spoil; // the bytes of the archive below
            Outcome outcome;                          // of the entry "spoilt.txt"
        };

        // spoilt.txt's local header comes after empty.txt's (30 + 9 bytes) and
        // the data of empty.txt (none).
        const size_t header = 30 + 9;
        // Makes a change that overwrites a single byte of the finished archive. The inner lambda
        // copies offset and value, since it is called long after `at` has returned. The offset has
        // to lie within the archive, as operator[] does not check it.
        const auto at       = [] (size_t offset, char value) { return [=] (std::string& b) { b[offset] = value; }; };

        // The offsets follow the local header: signature at 0, flags at 6, method at 8, checksum
        // at 14, compressed size at 18, size at 22 and the name at 30. Numbers are little-endian,
        // so one byte changes the lowest part: a size of 4 becomes 9. The directory record is not
        // touched, so the two disagree. The last case changes nothing and proves that the archive
        // is otherwise accepted.
        const std::vector<Case> cases {
            { "another name", at (header + 30, 'S'), Outcome::inconsistentHeaders },
            { "another method", at (header + 8, 12), Outcome::inconsistentHeaders },
            { "another checksum", at (header + 14, 1), Outcome::inconsistentHeaders },
            { "another compressed size", at (header + 18, 9), Outcome::inconsistentHeaders },
            { "another size", at (header + 22, 9), Outcome::inconsistentHeaders },
            { "encrypted", at (header + 6, 1), Outcome::inconsistentHeaders },
            { "no local header", at (header + 2, 'X'), Outcome::inconsistentHeaders },
            { "the same", [] (std::string&) {}, Outcome::written },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            // Each case starts from an empty destination. Otherwise good.txt would still be there
            // from the case before and be reported as unchanged, not written. This also removes
            // old.txt, which is why the expected tree below does not have it.
            destination.deleteRecursively();
            ASSERT_TRUE (destination.createDirectory().wasOk());

            // The order is part of the test: empty.txt has to come first for the offset above to
            // be right, and an empty and a filled entry after spoilt.txt show that both kinds are
            // still read.
            auto bytes = velmoor_e2e::zipBytes ({ entry ("empty.txt", ""),
                                                  entry ("spoilt.txt", "data"),
                                                  entry ("after.txt", ""),
                                                  entry ("good.txt", "good") });
            c.spoil (bytes);
            const auto archive = root.getChildFile ("archive.zip");
            ASSERT_TRUE (archive.replaceWithData (bytes.data(), bytes.size()));
            ArchiveExtraction extraction (
                destination, [] { return false; }, [] (double) {});
            EXPECT_EQ (describe (extractOnAWorker (extraction, archive)),
                       describe ({ Outcome::written, c.outcome, Outcome::written, Outcome::written }));

            // A skipped entry must leave nothing behind, so its name is expected only in the
            // control case.
            std::set<std::string> expectedTree { "Base/", "Base/empty.txt", "Base/after.txt", "Base/good.txt" };
            if (c.outcome == Outcome::written)
                expectedTree.insert ("Base/spoilt.txt");
            EXPECT_EQ (tree(), expectedTree);
            EXPECT_EQ (contentOf ("good.txt"), "good");
        }
    }

    // With a data descriptor, the descriptor's CRC-32 must be the directory's too.
    TEST_F (Scratch, AnEmptyEntryWhoseDescriptorDeclaresAnotherChecksumIsSkipped)
    {
        auto bytes = velmoor_e2e::zipBytes (
            { with (entry ("old.txt", ""), [] (auto& e) { e.dataDescriptor = true; }), entry ("good.txt", "good") });
        // The local header takes 30 bytes and the name old.txt 7, and there is no data, so the
        // descriptor starts at 37. Its first 4 bytes are the signature, which puts the lowest byte
        // of the checksum at 41. It becomes 1, while the directory keeps the 0 of empty data.
        bytes[30 + 7 + 4]  = 1;
        const auto archive = root.getChildFile ("archive.zip");
        ASSERT_TRUE (archive.replaceWithData (bytes.data(), bytes.size()));
        ArchiveExtraction extraction (
            destination, [] { return false; }, [] (double) {});
        EXPECT_EQ (describe (extractOnAWorker (extraction, archive)), "checksumMismatch written");
        EXPECT_EQ (contentOf ("old.txt"), "old content");
    }

    TEST_F (Scratch, LeadingDataAndAZip64EndBehindAnInvalidClassicOneAreRead)
    {
        // One stored and one deflated entry go through both layouts. In the first, 5000 bytes
        // stand before the first local header, as in a self-extracting program, and the entries
        // must be found behind them.
        const std::vector<ZipEntrySpec> entries { entry ("a.txt", "a"), entry ("good.txt", "good", true) };
        ZipLayout stub;
        stub.leadingData = std::string (5000, 'M');
        EXPECT_EQ (describe (extract (entries, stub)), "written written");

        // In the second layout, the classic end record is of no use and the directory has to be
        // found through the ZIP64 one. a.txt is deleted before this run, so its outcome "written"
        // proves that data was really read again.
        ZipLayout zip64;
        zip64.zip64End          = true;
        zip64.invalidClassicEnd = true;
        // good.txt is there from the first run, exactly as the entry holds it.
        destination.getChildFile ("a.txt").deleteFile();
        EXPECT_EQ (describe (extract (entries, zip64)), "written unchanged");
        EXPECT_EQ (contentOf ("good.txt"), "good");
    }

    // Entries come in the central directory's order, whatever the order of
    // their data: of a name stored twice, the one the directory lists last wins.
    TEST_F (Scratch, EntriesComeInTheOrderOfTheDirectory)
    {
        // The data lies in the order first, second, other, but the directory lists other, second,
        // first. So "second data" is written and then replaced by "first data", and all three
        // outcomes are "written". Going by the position of the data would leave "second data" in
        // the file.
        ZipLayout reversed;
        reversed.reversedDirectory = true;
        EXPECT_EQ (
            describe (extract (
                { entry ("twice.txt", "first data"), entry ("twice.txt", "second data"), entry ("other.txt", "other") },
                reversed)),
            "written written written");
        EXPECT_EQ (contentOf ("twice.txt"), "first data");

        // The first is what the file already holds.
        EXPECT_EQ (describe (extract ({ entry ("twice.txt", "first data"), entry ("twice.txt", "second data") })),
                   "unchanged written");
        EXPECT_EQ (contentOf ("twice.txt"), "second data");
    }

    TEST_F (Scratch, PercentageRisesPerChunkOfTheWholeArchive)
    {
        // a.bin has 20000 bytes and comes in chunks of 8192, 8192 and 3616; b.bin has 5000 and
        // fits in one. Measured against the 25000 bytes of both together, this gives 32.768,
        // 65.536, 80 and 100.
        extract ({ entry ("a.bin", std::string (20000, 'a'), true), entry ("b.bin", std::string (5000, 'b')) });
        const double total = 25000.0;
        const std::vector<double> expected {
            8192 * 100 / total, 16384 * 100 / total, 20000 * 100 / total, 25000 * 100 / total
        };
        // Compared without tolerance, so the extraction has to reckon as the list does, bytes
        // times 100 and then divided by the total; another order of the operations could differ in
        // the last bit.
        EXPECT_EQ (percentages, expected);
    }

    // Four threads write at once, each publishing after its own chunks: what
    // is published is the sum of all of them, rises and ends at the whole.
    TEST_F (Scratch, PercentageOfFourThreadsNeverGoesDownAndEndsAtTheTotal)
    {
        std::vector<ZipEntrySpec> entries;
        // Sizes run from 1 byte up to at most 60000 and are never 0, so each entry publishes at
        // least once. They are spread irregularly, so that the threads finish at different
        // moments; the entries share five folders, and every second one is deflated.
        for (int i = 0; i < 40; ++i)
            entries.push_back (entry ("Part" + std::to_string (i % 5) + "/f" + std::to_string (i) + ".bin",
                                      noisy ((size_t) (1 + i * 7919 % 60000), (unsigned) i),
                                      i % 2 == 0));
        // Rounding up counts the chunks of an entry: 7920 bytes are one chunk, 15839 bytes are
        // two. The sum over the entries is the number of percentages expected below.
        size_t total = 0, chunks = 0;
        for (const auto& e : entries)
            total += e.data.size(), chunks += (e.data.size() + 8191) / 8192;

        EXPECT_EQ (describe (extract (entries, {}, 4)),
                   describe (std::vector<Outcome> (entries.size(), Outcome::written)));
        // One value for each chunk, none lost and none added. This is an ASSERT because back() and
        // front() below are undefined on an empty vector.
        ASSERT_EQ (percentages.size(), chunks);
        // Equal neighbours would pass here; a value smaller than the one before would not, as
        // could happen if a thread published a sum that another had already overtaken.
        EXPECT_TRUE (std::is_sorted (percentages.begin(), percentages.end()));
        EXPECT_EQ (percentages.back(), 100.0);
        EXPECT_GT (percentages.front(), 0.0);
    }

    // Entries of one name among many others, with four threads: each one
    // replaces the one before, and the last in the directory is what stays.
    TEST_F (Scratch, OfTheSameNameTheLastStaysWhateverTheThreads)
    {
        // Four entries of the name old.txt, after i = 0, 10 and 20 and at the very end, stand
        // among 30 others. Each holds something else than the one before it, so each has to be
        // reported as written and none as unchanged. The first three are large and deflated and
        // the last is tiny, so it would be finished first if the order were not kept.
        std::vector<ZipEntrySpec> entries;
        for (int i = 0; i < 30; ++i)
        {
            entries.push_back (entry ("Many/f" + std::to_string (i) + ".txt", "content " + std::to_string (i)));
            if (i % 10 == 0)
                entries.push_back (entry ("old.txt", noisy (50000 + (size_t) i, (unsigned) i), true));
        }
        entries.push_back (entry ("old.txt", "the last one"));

        for (const int threads : { 1, 4 })
        {
            // Without this, the second round would find the files of the first and report them as
            // unchanged, and the count of 34 written entries would not be reached.
            startAgain();
            const auto outcomes = extract (entries, {}, threads);
            EXPECT_EQ (std::count (outcomes.begin(), outcomes.end(), Outcome::written), (long) entries.size())
                << threads;
            EXPECT_EQ (contentOf ("old.txt"), "the last one") << threads;
        }
    }

    // Mostly folder entries, so that the case is about the count, not about the
    // system's speed at making 70,000 files.
    TEST_F (Scratch, SeventyThousandEntriesAreAllTaken)
    {
        std::vector<ZipEntrySpec> entries;
        // Every seventieth entry is a file, which makes 1000 files and 69000 folder entries. Those
        // name just seven folders again and again, so a folder that is already there has to count
        // as folderMade each time.
        for (int i = 0; i < 70000; ++i)
            entries.push_back (i % 70 == 0 ? entry ("many/" + std::to_string (i), std::to_string (i))
                                           : entry ("folders/" + std::to_string (i % 7) + "/", ""));
        // The classic end record counts entries in 16 bits, at most 65535, so 70000 need the ZIP64
        // one. A count cut to 16 bits would be 4464.
        ZipLayout layout;
        layout.zip64End = true;

        const auto outcomes = extract (entries, layout);
        ASSERT_EQ (outcomes.size(), 70000u);
        EXPECT_EQ (std::count (outcomes.begin(), outcomes.end(), Outcome::written), 1000);
        EXPECT_EQ (std::count (outcomes.begin(), outcomes.end(), Outcome::folderMade), 69000);
        // 69930 is the last file of the archive, and 65590 is the first one beyond the 16-bit
        // limit. Their contents show that the late entries got their own data and were not mixed
        // up with earlier ones.
        EXPECT_EQ (contentOf ("many/69930"), "69930");
        EXPECT_EQ (contentOf ("many/65590"), "65590");
    }

    TEST_F (Scratch, AStopRequestEndsTheArchive)
    {
        const auto bytes   = velmoor_e2e::zipBytes ({ entry ("a.txt", "a"), entry ("b.txt", "b") });
        const auto archive = root.getChildFile ("archive.zip");
        archive.replaceWithData (bytes.data(), bytes.size());
        // The first three questions are answered with no and every later one with yes, so the stop
        // comes while the run is under way. How often the extraction asks per entry is its own
        // affair, so the outcome of a.txt is left unchecked.
        int asked = 0;
        ArchiveExtraction extraction (
            destination, [&asked] { return ++asked > 3; }, [] (double) {});
        const auto outcomes = extractOnAWorker (extraction, archive);
        // An entry that was not reached still gets an outcome, so the list is as long as the
        // directory even after a stop.
        ASSERT_EQ (outcomes.size(), 2u);
        EXPECT_EQ (outcomes[1], Outcome::stopped);
        EXPECT_FALSE (destination.getChildFile ("b.txt").exists());
    }

    // Data the library cannot read, for no fault of checksum or size.
    INSTANTIATE_TEST_SUITE_P (Methods,
                              HostileArchive,
                              ::testing::Values (HostileCase {
                                  "AnUnknownMethodIsUnreadable",
                                  { with (entry ("old.txt", "packed"),
                                          [] (auto& e) {
                                              // The bytes are stored under method number 97 as
                                              // they are. With no decoder for it, the entry cannot
                                              // be opened, so the outcome is unreadable and
                                              // neither checksum nor size comes into it.
                                              e.raw = velmoor_e2e::RawMethod { 97, "not wavpack" };
                                          }),
                                    entry ("good.txt", "good") },
                                  {},
                                  { Outcome::unreadable, Outcome::written },
                                  { "Base/good.txt" } }),
                              [] (const auto& info) { return std::string (info.param.name); });

    // What is in an entry's place before the run decides what becomes of it.
    struct PlaceCase
    {
        // Also the name of the test, so it is limited to letters, digits and underscores.
        const char* name;
        // Called once by the test itself and twice by the comparison of one thread with four, each
        // time on a fresh tree. The first argument is the scratch root, for things that lie
        // outside the destination; the second is the destination.
        std::function<void (const File& root, const File& destination)> prepare;
        std::vector<ZipEntrySpec> entries;
        std::vector<Outcome> expected;
        std::map<std::string, std::string> files; // every file below the root afterwards, and what it holds
        std::set<std::string> folders;            // besides Base/
    };

    void PrintTo (const PlaceCase& c, std::ostream* os) { *os << c.name; }

    class InThePlace : public Scratch, public ::testing::WithParamInterface<PlaceCase>
    {};

    TEST_P (InThePlace, DecidesWhatBecomesOfTheEntry)
    {
        const auto& c = GetParam();
        // SetUp has made old.txt by now, so a case can change it here before the extraction sees
        // it.
        c.prepare (root, destination);
        EXPECT_EQ (describe (extract (c.entries)), describe (c.expected));

        // The expected tree is put together from both fields. As the files are listed completely,
        // old.txt included, a case must name it even when nothing happens to it.
        auto expectedTree = c.folders;
        expectedTree.insert ("Base/");
        for (const auto& [path, content] : c.files)
            expectedTree.insert (path);
        EXPECT_EQ (tree(), expectedTree);

        // Read only once it is known to be a regular file: a FIFO would block.
        for (const auto& [path, content] : c.files)
        {
            const auto file    = root.getChildFile (path);
            // symlink_status does not follow links. A link that was written through and not
            // replaced would show the right content, but fail here because it is not a regular
            // file.
            const bool regular = std::filesystem::is_regular_file (
                std::filesystem::symlink_status (file.getFullPathName().toStdString()));
            EXPECT_TRUE (regular) << path;
            if (regular)
                EXPECT_EQ (file.loadFileAsString(), String (content)) << path;
        }

        // prepare is passed on, so that both runs meet the same obstacle. It comes after the
        // checks because it clears the tree.
        expectTheSameWithFourThreads (c.entries, {}, c.prepare);
    }

    // The test calls prepare without asking whether it is set, and calling an empty std::function
    // throws; so a case that needs no preparation uses this.
    const auto nothingMore = [] (const File&, const File&) {};

    // The read-only file is kept even when the entry holds the same content: its mode is looked at
    // before the content, and the outcome is readOnly, not unchanged. "old content" and "new
    // content" both have 11 bytes, so size alone cannot decide that a file is unchanged. An empty
    // folder gives way to a file, one with content does not, and a file is not removed to make
    // room for a parent folder.
    INSTANTIATE_TEST_SUITE_P (
        Targets,
        InThePlace,
        ::testing::Values (
            PlaceCase {
                "AReadOnlyFileIsKeptWhateverTheEntryHolds",
                [] (const File&, const File& base) {
                    ::chmod (base.getChildFile ("old.txt").getFullPathName().toRawUTF8(), 0444);
                },
                { entry ("old.txt", "new content"), entry ("old.txt", "old content"), entry ("good.txt", "good") },
                { Outcome::readOnly, Outcome::readOnly, Outcome::written },
                { { "Base/old.txt", "old content" }, { "Base/good.txt", "good" } },
                {} },
            PlaceCase { "TheSameContentIsKeptAndOtherContentOfTheSameSizeReplacesIt",
                        nothingMore,
                        { entry ("old.txt", "old content"), entry ("old.txt", "new content") },
                        { Outcome::unchanged, Outcome::written },
                        { { "Base/old.txt", "new content" } },
                        {} },
            PlaceCase { "AnEmptyFolderMakesWayForAFile",
                        [] (const File&, const File& base) { base.getChildFile ("Empty").createDirectory(); },
                        { entry ("Empty", "now a file") },
                        { Outcome::written },
                        { { "Base/old.txt", "old content" }, { "Base/Empty", "now a file" } },
                        {} },
            PlaceCase {
                "AFolderWithSomethingInItIsInTheWay",
                [] (const File&, const File& base) { base.getChildFile ("Full/keep.txt").create(); },
                { entry ("Full", "cannot replace"), entry ("good.txt", "good") },
                { Outcome::folderInTheWay, Outcome::written },
                { { "Base/old.txt", "old content" }, { "Base/Full/keep.txt", "" }, { "Base/good.txt", "good" } },
                { "Base/Full/" } },
            PlaceCase { "AFileWhereAParentFolderGoesStays",
                        nothingMore,
                        { entry ("old.txt/inner.txt", "inner"), entry ("good.txt", "good") },
                        { Outcome::noParentFolder, Outcome::written },
                        { { "Base/old.txt", "old content" }, { "Base/good.txt", "good" } },
                        {} },
            PlaceCase { "ALinkToAFileIsReplacedAndWhatItNamesKept",
                        [] (const File& top, const File& base) {
                            // Opening the link for writing would change outside.txt and leave the
                            // link in place. The expected files rule out both: outside.txt keeps
                            // its text, and Base/link has to be a regular file with the new
                            // content.
                            top.getChildFile ("outside.txt").replaceWithText ("outside");
                            top.getChildFile ("outside.txt").createSymbolicLink (base.getChildFile ("link"), true);
                        },
                        { entry ("link", "new") },
                        { Outcome::written },
                        { { "outside.txt", "outside" }, { "Base/old.txt", "old content" }, { "Base/link", "new" } },
                        {} },
            PlaceCase {
                "ALinkToAFolderIsReplacedAndTheFolderKept",
                [] (const File& top, const File& base) {
                    // A link to a folder must not be treated as a folder with content, which would
                    // be in the way. Nor may clearing the place go through the link, as keep.txt
                    // would then be lost.
                    top.getChildFile ("Elsewhere").createDirectory();
                    top.getChildFile ("Elsewhere/keep.txt").replaceWithText ("keep");
                    top.getChildFile ("Elsewhere").createSymbolicLink (base.getChildFile ("folder"), true);
                },
                { entry ("folder", "new") },
                { Outcome::written },
                { { "Elsewhere/keep.txt", "keep" }, { "Base/old.txt", "old content" }, { "Base/folder", "new" } },
                { "Elsewhere/" } },
            PlaceCase { "AFifoIsReplacedWithoutBeingOpened",
                        [] (const File&, const File& base) {
                            ::mkfifo (base.getChildFile ("pipe").getFullPathName().toRawUTF8(), 0644);
                        },
                        { entry ("pipe", "new") },
                        { Outcome::written },
                        { { "Base/old.txt", "old content" }, { "Base/pipe", "new" } },
                        {} }),
        [] (const auto& info) { return std::string (info.param.name); });

    TEST_F (Scratch, AStopInsideAnEntryKeepsTheOldFileAndLeavesNoTemporaryFile)
    {
        // 100000 bytes are 13 chunks of 8192, so after the first percentage most of old.txt is
        // still to come and the stop falls inside the entry.
        const auto archive = archiveOf ({ entry ("old.txt", noisy (100000, 3)), entry ("good.txt", "good") });
        // Atomic because the two callbacks need not run on the same thread. The first progress
        // report sets it, and from then on each question whether to stop is answered with yes.
        std::atomic<bool> published { false };
        ArchiveExtraction extraction (
            destination, [&published] { return published.load(); }, [&published] (double) { published = true; });

        // old.txt is stopped halfway, good.txt before it has begun, and both get the same outcome.
        EXPECT_EQ (describe (extractOnAWorker (extraction, archive)), "stopped stopped");
        // The tree shows that the partly written data is gone under whatever name it had, and that
        // good.txt was not started.
        EXPECT_EQ (tree(), (std::set<std::string> { "Base/", "Base/old.txt" }));
        EXPECT_EQ (contentOf ("old.txt"), "old content");
    }

    TEST_F (Scratch, TheExtractionAssertsThatItIsNeverOnTheMessageThread)
    {
        const auto archive = archiveOf ({ entry ("good.txt", "good") });
        ArchiveExtraction extraction (
            destination, [] { return false; }, [] (double) {});

        // The premise of the test: a message manager exists and this thread is its own. Otherwise
        // the direct call below would be a legitimate one and assert nothing.
        ASSERT_TRUE (MessageManager::existsAndIsCurrentThread());
        // The assertion is a report and does not end the run, so the entry is still written.
        EXPECT_EQ (describe (extraction.extract (archive)), "written");
        EXPECT_EQ (AssertionLog::filesOf (AssertionLog::take()), std::vector<std::string> { "ArchiveExtraction.cpp" });

        // The same object on a worker thread raises no assertion. The file is there from the first
        // call, hence "unchanged". The log has to be empty after the first take(), or the earlier
        // assertion would be counted here.
        EXPECT_EQ (describe (extractOnAWorker (extraction, archive)), "unchanged");
        EXPECT_TRUE (AssertionLog::take().empty());
    }

    // Every byte above 0x7f alone is invalid UTF-8, so it is read as code page
    // 437; the system's own converter is the reference for the table.
    TEST (Names, CodePage437IsWhatIconvMakesOfIt)
    {
        // iconv_open reports an unknown encoding with the value -1, not with a null pointer, so
        // that is what the check compares with.
        const auto converter = iconv_open ("UTF-8", "CP437");
        ASSERT_NE (converter, (iconv_t) -1);

        for (int byte = 0x80; byte <= 0xff; ++byte)
        {
            // iconv moves both pointers on and counts both sizes down, so they are set up anew for
            // each byte. Afterwards, outPointer - out is the length of the result; 8 bytes are
            // ample for one character, which takes at most 4 in UTF-8. The length is passed on
            // because iconv adds no terminating zero.
            char in[] { (char) byte };
            char out[8] {};
            char* inPointer  = in;
            char* outPointer = out;
            size_t inLeft = 1, outLeft = sizeof (out);
            ASSERT_NE (iconv (converter, &inPointer, &inLeft, &outPointer, &outLeft), (size_t) -1) << byte;
            EXPECT_EQ (EntryNames::decode (std::string (1, (char) byte)),
                       String::fromUTF8 (out, (int) (outPointer - out)))
                << String::toHexString (byte);
        }

        iconv_close (converter);
        // Beside the single bytes, a name with ASCII and high bytes mixed: the slash and the
        // letters stay as they are. A pure ASCII name is the same in both encodings.
        EXPECT_EQ (EntryNames::decode ("caf\x82/\xe1"), String::fromUTF8 ("caf\xc3\xa9/\xc3\x9f"));
        EXPECT_EQ (EntryNames::decode ("plain/ascii.txt"), "plain/ascii.txt");
    }

    TEST (Names, OnlyWellFormedUtf8IsUtf8)
    {
        // The cases lie at the edges of the encoding. \xf4\x8f\xbf\xbf is U+10FFFF, the last code
        // point, and \xf4\x90\x80\x80 the first value beyond it. \xc0\xaf and \xe0\x80\xaf are
        // overlong forms of "/", which a lenient decoder would turn into a path separator.
        // \xed\xa0\x80 is a surrogate, \xf8 starts a five-byte form that UTF-8 does not have, and
        // "\xc3" and "a\xe2\x82" end inside a character.
        const struct
        {
            const char* bytes;
            bool valid;
        } cases[] {
            { "", true },
            { "abc", true },
            { "\xc3\xa9", true },
            { "\xe2\x82\xac", true },
            { "\xf0\x9f\x8e\xb9", true },
            { "\xf4\x8f\xbf\xbf", true },
            { "\xc3", false },
            { "\xc0\xaf", false },
            { "\xe0\x80\xaf", false },
            { "\xed\xa0\x80", false },
            { "\xf4\x90\x80\x80", false },
            { "\xf8\x88\x80\x80\x80", false },
            { "\x80", false },
            { "a\xe2\x82", false },
            { "\xff", false },
        };

        // The length comes from strlen, so a case cannot contain a NUL. A failure prints the bytes
        // in hexadecimal, as most of the invalid ones could not be shown as text.
        for (const auto& c : cases)
            EXPECT_EQ (EntryNames::isValidUtf8 (c.bytes, strlen (c.bytes)), c.valid)
                << String::toHexString (c.bytes, (int) strlen (c.bytes));
    }

}
