// Archives that tools write and archives that no tool should: the program
// ends with status 0, writes the good entries, skips the bad ones, keeps old
// files and writes nothing outside the destination.
#include "Harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace velmoor_e2e
{
    namespace
    {

        const DosTime entryTime { 2022, 7, 8, 9, 10, 12 };

        ZipEntrySpec file (std::string name, std::string data, bool utf8Flag = true)
        {
            ZipEntrySpec e;
            e.name     = std::move (name);
            e.data     = std::move (data);
            e.time     = entryTime;
            e.utf8Flag = utf8Flag;
            return e;
        }

        class Reading : public UnpackerTree
        {};

        TEST_F (Reading, NamesAreUtf8WhenTheyAreAndCodePage437OtherwiseAndNeverEscape)
        {
            addArchive ("Names.zip", {
                                         file ("a\xaf../", "x"),
                                         file ("\xf0/..", "x"),
                                         file ("\xff\xaf//..../", "x"),
                                         file ("a\xf0/b.txt", "x"),
                                         file ("caf\x82.txt", "cp437", false),
                                         file ("Gr\xc3\xbc\xc3\x9f"
                                               "e.txt",
                                               "utf-8 unflagged", false),
                                         file ("\xe2\x99\xab.txt", "utf-8 flagged"),
                                         file ("\xf0/../../escape.txt", "x", false),
                                         file ("good.txt", "good"),
                                     });
            writeManifest ("Names.zip");

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (unpacked(), (std::set<std::string> {
                                       "caf\xc3\xa9.txt", "Gr\xc3\xbc\xc3\x9f"
                                                          "e.txt",
                                       "\xe2\x99\xab.txt", "good.txt" }));
            EXPECT_EQ (readFile (base / "caf\xc3\xa9.txt"), "cp437");
            EXPECT_EQ (readFile (base / "\xe2\x99\xab.txt"), "utf-8 flagged");
            EXPECT_EQ (everythingUnderRoot().count ("escape.txt"), 0u);
            EXPECT_FALSE (fs::exists (root / "escape.txt"));
        }

        struct Bypass
        {
            const char* name;
            ZipLayout layout;
            bool readable;
        };
        void PrintTo (const Bypass& b, std::ostream* os) { *os << b.name; }

        class ChecksumBypass : public UnpackerTree, public ::testing::WithParamInterface<Bypass>
        {};

        // Forms in which the archive's directory once disagreed with the reader's
        // and spoilt data replaced a good file.
        TEST_P (ChecksumBypass, SpoiltDataNeverReplacesTheOldFile)
        {
            writeFile (base / "sound.wav", "old sound");
            auto spoilt      = file ("sound.wav", "spoilt sound");
            spoilt.storedCrc = 0x0badc0deu;
            writeZip (resources / "Update.zip", { spoilt, file ("next.txt", "next") }, GetParam().layout);
            writeManifest ("Update.zip");

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (readFile (base / "sound.wav"), "old sound");
            // An archive the reader cannot take is skipped whole; one it can take
            // loses only the spoilt entry.
            const std::set<std::string> expected = GetParam().readable ? std::set<std::string> { "sound.wav", "next.txt" }
                                                                       : std::set<std::string> { "sound.wav" };
            EXPECT_EQ (unpacked(), expected);
        }

        ZipLayout spoiltSignature()
        {
            ZipLayout l;
            l.spoilFirstDirectorySignature = true;
            return l;
        }
        ZipLayout wrongCount()
        {
            ZipLayout l;
            l.declaredEntryCount = 1;
            return l;
        }
        ZipLayout farEnd()
        {
            ZipLayout l;
            l.trailingSize = 70000;
            return l;
        }

        INSTANTIATE_TEST_SUITE_P (Forms, ChecksumBypass, ::testing::Values (Bypass { "WrongDirectorySignatureByte", spoiltSignature(), false }, Bypass { "EndRecordCountDiffers", wrongCount(), true }, Bypass { "EndRecordFarFromTheEnd", farEnd(), false }),
                                  [] (const auto& info) { return std::string (info.param.name); });

        // An empty entry matches only a CRC-32 of 0, whatever form its name takes;
        // a folder marked by the MS-DOS attribute on NTFS is a folder.
        TEST_F (Reading, EmptyEntriesNeedACrcOfZeroAndNtfsFolderAttributesMakeFolders)
        {
            writeFile (base / "empty.wav", "old sound");
            auto spoilt                   = file ("empty.wav", "");
            spoilt.storedCrc              = 0x0badc0deu;
            auto ntfsFolder               = file ("Folder", "");
            ntfsFolder.madeBy             = 10;
            ntfsFolder.externalAttributes = 0x10u;
            addArchive ("Empty.zip", {
                                         spoilt,
                                         file ("new.txt", ""),
                                         file ("caf\x82.txt", "", false),
                                         file ("\xe2\x99\xab.txt", ""),
                                         ntfsFolder,
                                         file ("Folder/inner.txt", "inner"),
                                     });
            writeManifest ("Empty.zip");

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (unpacked(), (std::set<std::string> {
                                       "empty.wav", "new.txt", "caf\xc3\xa9.txt", "\xe2\x99\xab.txt", "Folder/", "Folder/inner.txt" }));
            EXPECT_EQ (readFile (base / "empty.wav"), "old sound");
            EXPECT_EQ (readFile (base / "caf\xc3\xa9.txt"), "");
            EXPECT_EQ (readFile (base / "Folder/inner.txt"), "inner");
        }

        TEST_F (Reading, Zip64FieldsOnSmallEntriesAndSeventyThousandEntries)
        {
            auto small     = file ("small.txt", "small");
            small.zip64    = true;
            auto packed    = file ("packed.txt", std::string (50000, 'p'));
            packed.deflate = true;
            packed.zip64   = true;
            ZipLayout layout;
            layout.zip64End = true;
            writeZip (resources / "Zip64.zip", { small, packed }, layout);

            // Mostly folder entries, so that the case is about the count, not about
            // the system's speed at making 70,000 files.
            std::vector<ZipEntrySpec> many;
            for (int i = 0; i < 70000; ++i)
                many.push_back (i % 70 == 0 ? file ("Many/" + std::to_string (i), std::to_string (i))
                                            : file ("Folders/" + std::to_string (i % 7) + "/", ""));
            writeZip (resources / "Many.zip", many, layout);
            writeManifest ("Zip64.zip\nMany.zip\n");

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (readFile (base / "small.txt"), "small");
            EXPECT_EQ (readFile (base / "packed.txt"), std::string (50000, 'p'));
            size_t files = 0;
            for (const auto& path : unpacked())
                files += path.rfind ("Many/", 0) == 0 && path.back() != '/';
            EXPECT_EQ (files, 1000u);
            EXPECT_EQ (readFile (base / "Many" / "69930"), "69930");
            EXPECT_TRUE (fs::is_directory (base / "Folders" / "6"));
        }

        // Only regular files are read: anything else counts as missing, and none of
        // it can hold the program up.
        struct NotAFile
        {
            const char* name;
            bool asManifest;
        };
        void PrintTo (const NotAFile& n, std::ostream* os) { *os << n.name; }

        class OnlyRegularFiles : public UnpackerTree, public ::testing::WithParamInterface<NotAFile>
        {
        protected:
            void make (const fs::path& path, const std::string& kind) const
            {
                if (kind == "fifo")
                    ASSERT_EQ (::mkfifo (path.c_str(), 0644), 0);
                else if (kind == "device")
                    fs::create_symlink ("/dev/urandom", path);
                else
                    fs::create_directories (path);
            }
        };

        TEST_P (OnlyRegularFiles, EndInTimeWithStatusZero)
        {
            if (platform().windows)
                GTEST_SKIP() << "FIFOs and device links are Linux files";

            const std::string name = GetParam().name;
            const auto kind        = name.substr (name.find ('-') + 1);

            if (GetParam().asManifest)
                make (resources / "windows.manifest", kind);
            else
            {
                addArchive ("Good.zip", { file ("good.txt", "good") });
                make (resources / "Odd.zip", kind);
                writeManifest ("Odd.zip\nGood.zip\n");
            }

            const auto started = std::chrono::steady_clock::now();
            ASSERT_EQ (runOnCall(), 0);
            EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (30));

            EXPECT_EQ (unpacked(), GetParam().asManifest ? std::set<std::string> {} : std::set<std::string> { "good.txt" });
        }

        INSTANTIATE_TEST_SUITE_P (Kinds, OnlyRegularFiles, ::testing::Values (NotAFile { "manifest-fifo", true }, NotAFile { "manifest-device", true }, NotAFile { "manifest-folder", true }, NotAFile { "archive-fifo", false }, NotAFile { "archive-device", false }, NotAFile { "archive-folder", false }),
                                  [] (const auto& info) { auto n = std::string (info.param.name); n.erase (n.find ('-'), 1); return n; });

        // A quit request is heard between any two entries, not only while a big
        // file is written.
        TEST_F (Reading, QuitRequestAmongManySmallEntriesEndsTheRun)
        {
            if (platform().windows)
                GTEST_SKIP() << "the quit request here is a Linux signal";

            std::vector<ZipEntrySpec> many;
            for (int i = 0; i < 70000; ++i)
                many.push_back (i % 10 == 0 ? file ("Many/" + std::to_string (i), std::to_string (i))
                                            : file ("Folders/" + std::to_string (i % 7) + "/", ""));
            ZipLayout layout;
            layout.zip64End = true;
            writeZip (resources / "Many.zip", many, layout);
            addArchive ("Never.zip", { file ("never.txt", "never") });
            writeManifest ("Many.zip\nNever.zip\n");

            // Held still as it writes its first file, and asked to quit then.
            RunOptions options;
            options.stopBefore = StopBeforeFileOperation { (base / "Many").string() + "/", 1 };
            auto program       = start ({ call.string() }, options);
            ASSERT_TRUE (program->waitUntilStopped()) << "the program ended before it wrote a file";

            program->signal (SIGTERM);
            program->signal (SIGCONT);
            EXPECT_EQ (program->wait(), 0);
            EXPECT_FALSE (fs::exists (base / "Many" / "69990"));
            EXPECT_FALSE (fs::exists (base / "never.txt"));
        }

        TEST_F (Reading, ManifestIsReadUpToOneMebibyte)
        {
            addArchive ("First.zip", { file ("first.txt", "first") });
            addArchive ("Late.zip", { file ("late.txt", "late") });
            std::string manifest = "First.zip\n";
            manifest += std::string ((1u << 20) - manifest.size() - 3, '\n');
            manifest += "Late.zip\n";
            writeManifest (manifest);

            ASSERT_EQ (runOnCall(), 0);
            EXPECT_EQ (unpacked(), (std::set<std::string> { "first.txt" }));
        }

    }
}
