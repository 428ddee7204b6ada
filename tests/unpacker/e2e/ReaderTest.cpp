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

        // Unflagged names from Unix hosts are UTF-8 where they can be; from
        // MS-DOS hosts (the writer's default) they are in the OEM code page.
        ZipEntrySpec fromUnix (ZipEntrySpec e)
        {
            e.madeBy = 3;
            return e;
        }

        class Reading : public UnpackerTree
        {};

        TEST_F (Reading, NamesAreUtf8WhereTheirSystemWritesItAndCodePage437OtherwiseAndNeverEscape)
        {
            addArchive ("Names.zip",
                        {
                            file ("a\xaf../", "x"),
                            file ("\xf0/..", "x"),
                            file ("\xff\xaf//..../", "x"),
                            file ("a\xf0/b.txt", "x"),
                            file ("caf\x82.txt", "cp437", false),
                            fromUnix (file ("Gr\xc3\xbc\xc3\x9f"
                                            "e.txt",
                                            "utf-8 unflagged",
                                            false)),
                            file ("\xe2\x99\xab.txt", "utf-8 flagged"),
                            file ("\xf0/../../escape.txt", "x", false),
                            file ("good.txt", "good"),
                        });
            writeManifest ("Names.zip");

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (unpacked(),
                       (std::set<std::string> { "caf\xc3\xa9.txt",
                                                "Gr\xc3\xbc\xc3\x9f"
                                                "e.txt",
                                                "\xe2\x99\xab.txt",
                                                "good.txt" }));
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
            const std::set<std::string> expected = GetParam().readable
                                                       ? std::set<std::string> { "sound.wav", "next.txt" }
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

        INSTANTIATE_TEST_SUITE_P (Forms,
                                  ChecksumBypass,
                                  ::testing::Values (Bypass { "WrongDirectorySignatureByte", spoiltSignature(), false },
                                                     Bypass { "EndRecordCountDiffers", wrongCount(), true },
                                                     Bypass { "EndRecordFarFromTheEnd", farEnd(), false }),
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
            addArchive ("Empty.zip",
                        {
                            spoilt,
                            file ("new.txt", ""),
                            file ("caf\x82.txt", "", false),
                            file ("\xe2\x99\xab.txt", ""),
                            ntfsFolder,
                            file ("Folder/inner.txt", "inner"),
                        });
            writeManifest ("Empty.zip");

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (
                unpacked(),
                (std::set<std::string> {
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

            EXPECT_EQ (unpacked(),
                       GetParam().asManifest ? std::set<std::string> {} : std::set<std::string> { "good.txt" });
        }

        INSTANTIATE_TEST_SUITE_P (Kinds,
                                  OnlyRegularFiles,
                                  ::testing::Values (NotAFile { "manifest-fifo", true },
                                                     NotAFile { "manifest-device", true },
                                                     NotAFile { "manifest-folder", true },
                                                     NotAFile { "archive-fifo", false },
                                                     NotAFile { "archive-device", false },
                                                     NotAFile { "archive-folder", false }),
                                  [] (const auto& info) {
                                      auto n = std::string (info.param.name);
                                      n.erase (n.find ('-'), 1);
                                      return n;
                                  });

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

        // The line the first MiB ends in is dropped: what is left of it could
        // name another archive (A.zip of A.zip.old).
        TEST_F (Reading, ManifestIsReadUpToOneMebibyteWithoutTheLineItCuts)
        {
            addArchive ("First.zip", { file ("first.txt", "first") });
            addArchive ("A.zip", { file ("a.txt", "the fragment's archive") });
            addArchive ("A.zip.old", { file ("old.txt", "past the end") });
            std::string manifest = "First.zip\n";
            manifest += std::string ((1u << 20) - manifest.size() - 5, '\n');
            manifest += "A.zip.old\n";
            writeManifest (manifest);

            ASSERT_EQ (runOnCall(), 0);
            EXPECT_EQ (unpacked(), (std::set<std::string> { "first.txt" }));
        }

        // The comment may take all of the 65,535 bytes the format gives it.
        TEST_F (Reading, ArchivesWithLongCommentsAreRead)
        {
            for (const size_t size : { size_t (16400), size_t (65535) })
            {
                ZipLayout layout;
                layout.comment = std::string (size, '#');
                writeZip (resources / ("Comment" + std::to_string (size) + ".zip"),
                          { file ("comment" + std::to_string (size) + ".txt", "after a long comment") },
                          layout);
            }
            writeManifest ("Comment16400.zip\nComment65535.zip\n");

            ASSERT_EQ (runOnCall(), 0);
            EXPECT_EQ (unpacked(), (std::set<std::string> { "comment16400.txt", "comment65535.txt" }));
            EXPECT_EQ (readFile (base / "comment65535.txt"), "after a long comment");
        }

        // Offsets near 2^63 in a zip64 end record or its locator cost that
        // archive at most: the next one in the manifest is unpacked.
        TEST_F (Reading, HostileZip64EndRecordsCostTheirArchiveAtMost)
        {
            ZipLayout layout;
            layout.zip64End    = true;
            const auto bytes   = zipBytes ({ file ("hostile.txt", "hostile") }, layout);
            const auto put64At = [] (std::string b, size_t at, uint64_t value) {
                for (int i = 0; i < 8; ++i)
                    b[at + (size_t) i] = (char) (value >> (8 * i));
                return b;
            };
            const auto end64 = bytes.rfind ("PK\x06\x06"), locator = bytes.rfind ("PK\x06\x07");
            const std::string archives[] {
                put64At (bytes, end64 + 48, 0x7ffffffffffffffeULL), // the directory's offset
                put64At (bytes, end64 + 40, 0x7ffffffffffffffeULL), // the directory's size
                put64At (put64At (bytes, locator + 8, 0x7ffffffffffffff0ULL),
                         end64,
                         0), // where the zip64 end record is, and none there
            };
            std::string manifest;
            for (size_t i = 0; i < std::size (archives); ++i)
            {
                writeFile (resources / ("Hostile" + std::to_string (i) + ".zip"), archives[i]);
                manifest += "Hostile" + std::to_string (i) + ".zip\n";
            }
            addArchive ("Good.zip", { file ("good.txt", "good") });
            writeManifest (manifest + "Good.zip\n");

            ASSERT_EQ (runOnCall(), 0);
            EXPECT_EQ (unpacked(), (std::set<std::string> { "good.txt" }));
        }

        // Names that Windows tools store in the OEM code page with a UTF-8 copy
        // in a Unicode Path field: the field's name, wherever the program runs.
        TEST_F (Reading, UnicodePathFieldsNameTheirEntries)
        {
            const auto withUnicodePath = [] (ZipEntrySpec e, const std::string& name) {
                e.utf8Flag = false;
                e.madeBy   = 10;
                e.extra    = unicodePathField (e.name, name);
                return e;
            };
            const std::string cafe     = "Caf\xc3\xa9/menu.txt";
            const std::string gruesse  = "Gr\xc3\xbc\xc3\x9f"
                                         "e.txt";
            const std::string document = "\xd0\x9d\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9 "
                                         "\xd0\xb4\xd0\xbe\xd0\xba\xd1\x83\xd0\xbc\xd0\xb5\xd0\xbd\xd1\x82.txt";
            addArchive ("Windows.zip",
                        {
                            withUnicodePath (file ("Caf\x82/menu.txt", "menu"), cafe),
                            withUnicodePath (file ("Gr\x81\xe1"
                                                   "e.txt",
                                                   "gruss"),
                                             gruesse),
                            withUnicodePath (file ("\x8d\xae\xa2\xeb\xa9 \xa4\xae\xaa\xe3\xac\xa5\xad\xe2.txt", "doc"),
                                             document),
                        });
            addArchive ("Only.zip",
                        { withUnicodePath (file ("\x8d\xae\xa2\xeb\xa9.txt", "only"),
                                           "\xd0\x9d\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9.txt") });
            writeManifest ("Windows.zip\nOnly.zip\n");

            ASSERT_EQ (runOnCall(), 0);
            EXPECT_EQ (unpacked(),
                       (std::set<std::string> {
                           "Caf\xc3\xa9/", cafe, gruesse, document, "\xd0\x9d\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9.txt" }));
            EXPECT_EQ (readFile (base / document), "doc");
        }

        // One entry's damage is that entry's: what follows it is written, empty
        // files and an MS-DOS archive's folders marked only by their attribute
        // among them.
        TEST_F (Reading, OneDamagedEntryCostsNoOtherEntry)
        {
            auto beyond               = file ("beyond.txt", "short");
            beyond.storedSize         = 1u << 30;
            beyond.declaredSize       = 1u << 30;
            auto link                 = file ("link", "target");
            link.madeBy               = 3;
            link.externalAttributes   = 0120777u << 16;
            link.raw                  = RawMethod { 97, "target" };
            auto fifo                 = file ("fifo", "");
            fifo.madeBy               = 3;
            fifo.externalAttributes   = 010644u << 16;
            auto folder               = file ("def", "", false);
            folder.externalAttributes = 0x10;

            addArchive ("Damaged.zip",
                        { beyond,
                          file ("good.txt", "good"),
                          file ("empty.txt", ""),
                          link,
                          fifo,
                          file ("abc", "", false),
                          folder,
                          file ("def\\foo", "", false) });
            writeManifest ("Damaged.zip\n");

            ASSERT_EQ (runOnCall(), 0);
            EXPECT_EQ (unpacked(), (std::set<std::string> { "good.txt", "empty.txt", "abc", "def/", "def/foo" }));
        }

    }
}
