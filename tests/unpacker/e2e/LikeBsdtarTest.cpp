// Archives as zip tools write them, with codecs other than deflate, data
// before the archive and the DOS folder attribute: the program writes the
// same files as bsdtar from the same archive.
#include "Harness.h"

#include <fstream>

namespace velmoor_e2e
{
    namespace
    {

        std::string noise (size_t size, unsigned seed)
        {
            std::string data (size, '\0');
            for (size_t i = 0; i < size; ++i)
            {
                seed    = seed * 1103515245u + 12345u;
                data[i] = (char) ("0123456789abcdef \n"[(seed >> 16) % 18]);
            }
            return data;
        }

        class LikeBsdtar : public UnpackerTree
        {
        protected:
            void SetUp() override
            {
                UnpackerTree::SetUp();
                source = root / "Work" / "source";
                writeFile (source / "readme.txt", "read me\n");
                writeFile (source / "Sounds" / "Piano" / "a.wav", noise (300000, 1));
                writeFile (source / "Sounds" / "b.wav", noise (70000, 2) + std::string (100000, '\0'));
                fs::create_directories (source / "Empty");
            }

            /** Runs a tool in the source folder; the test fails if it does not run. */
            void tool (const std::string& commandLine) const
            {
                ASSERT_EQ (startCommand ({ "sh", "-c", "cd '" + source.string() + "' && " + commandLine })->wait(), 0)
                    << commandLine;
            }

            /** What bsdtar and the program each make of the archive: the same
        files and folders with the same content. */
            void expectSameAsBsdtar (const fs::path& archive, const std::set<std::string>& mustHold)
            {
                const auto bsdtarOut = root / "Work" / "bsdtar";
                fs::create_directories (bsdtarOut);
                ASSERT_EQ (startCommand ({ "bsdtar", "-x", "-f", archive.string(), "-C", bsdtarOut.string() })->wait(),
                           0);
                expectSameAs (bsdtarOut, archive, mustHold);
            }

            /** The same with unzip, for what bsdtar does not read. */
            void expectSameAsUnzip (const fs::path& archive, const std::set<std::string>& mustHold)
            {
                const auto unzipOut = root / "Work" / "unzip";
                fs::create_directories (unzipOut);
                ASSERT_EQ (startCommand ({ "unzip", "-q", archive.string(), "-d", unzipOut.string() })->wait(), 0);
                expectSameAs (unzipOut, archive, mustHold);
            }

            void
            expectSameAs (const fs::path& bsdtarOut, const fs::path& archive, const std::set<std::string>& mustHold)
            {

                fs::copy_file (archive, resources / "Tool.zip", fs::copy_options::overwrite_existing);
                writeManifest ("Tool.zip");
                ASSERT_EQ (runOnCall(), 0);

                const auto expected = listTree (bsdtarOut);
                EXPECT_EQ (unpacked(), expected);

                for (const auto& path : mustHold)
                    EXPECT_EQ (expected.count (path), 1u) << bsdtarOut.filename() << " did not write " << path;

                for (const auto& path : expected)
                    if (path.back() != '/')
                        EXPECT_TRUE (readFile (base / path) == readFile (bsdtarOut / path)) << path;
            }

            const std::set<std::string> sourceFiles { "readme.txt", "Sounds/Piano/a.wav", "Sounds/b.wav" };
            fs::path source;
        };

        struct ToolCase
        {
            const char* name;
            const char* commandLine;
        };
        void PrintTo (const ToolCase& c, std::ostream* os) { *os << c.name; }

        class ToolArchive : public LikeBsdtar, public ::testing::WithParamInterface<ToolCase>
        {};

        TEST_P (ToolArchive, UnpacksLikeBsdtar)
        {
            const auto archive = root / "Work" / "tool.zip";
            tool (std::string (GetParam().commandLine) + " '" + archive.string()
                  + "' readme.txt Sounds Empty >/dev/null");
            expectSameAsBsdtar (archive, sourceFiles);
        }

        INSTANTIATE_TEST_SUITE_P (Codecs,
                                  ToolArchive,
                                  ::testing::Values (ToolCase { "SevenZipBzip2", "7z a -tzip -mm=BZip2" },
                                                     ToolCase { "SevenZipLzma", "7z a -tzip -mm=LZMA" },
                                                     ToolCase { "SevenZipXz", "7z a -tzip -mm=XZ" },
                                                     ToolCase { "SevenZipPpmd", "7z a -tzip -mm=PPMd" },
                                                     ToolCase { "InfoZipBzip2", "zip -r -Z bzip2" },
                                                     ToolCase { "InfoZipDeflate", "zip -r" }),
                                  [] (const auto& info) { return std::string (info.param.name); });

        // Deflate64, as 7-Zip and Windows tools write it, which bsdtar does not
        // read; the larger files take more than deflate's 32 KiB window.
        TEST_F (LikeBsdtar, SevenZipDeflate64UnpacksLikeUnzip)
        {
            writeFile (source / "Sounds" / "long.wav", noise (100000, 5) + noise (100000, 5) + noise (100000, 5));
            const auto archive = root / "Work" / "deflate64.zip";
            tool ("7z a -tzip -mm=Deflate64 '" + archive.string() + "' readme.txt Sounds Empty >/dev/null");
            expectSameAsUnzip (archive, { "readme.txt", "Sounds/Piano/a.wav", "Sounds/b.wav", "Sounds/long.wav" });
        }

        // 7-Zip does not write zstd into zip archives; the zstd tool makes the frame
        // and the archive is written around it.
        TEST_F (LikeBsdtar, ZstdEntriesUnpackLikeBsdtar)
        {
            tool ("zstd -q -19 -c Sounds/Piano/a.wav > a.zst && zstd -q -c readme.txt > readme.zst");
            const auto frame = [this] (const char* name) { return readFile (source / name); };

            ZipEntrySpec a { "Sounds/Piano/a.wav", readFile (source / "Sounds" / "Piano" / "a.wav") };
            a.raw = RawMethod { 93, frame ("a.zst") };
            ZipEntrySpec readme { "readme.txt", "read me\n" };
            readme.raw = RawMethod { 93, frame ("readme.zst") };

            const auto archive = root / "Work" / "zstd.zip";
            writeZip (archive, { a, readme });
            expectSameAsBsdtar (archive, { "readme.txt", "Sounds/Piano/a.wav" });
        }

        // A self-extractor's stub before the archive, once as cat leaves it (the
        // offsets too small by the stub's size) and once adjusted by zip -A.
        TEST_F (LikeBsdtar, ArchivesBehindLeadingDataUnpackLikeBsdtar)
        {
            const auto plain = root / "Work" / "plain.zip";
            tool ("zip -q -r '" + plain.string() + "' readme.txt Sounds Empty");
            writeFile (root / "Work" / "stub.exe", "MZ" + noise (30000, 3));

            const auto concatenated = root / "Work" / "sfx.zip";
            tool ("cat ../stub.exe '" + plain.string() + "' > '" + concatenated.string() + "'");
            expectSameAsBsdtar (concatenated, sourceFiles);

            fs::remove_all (base / "Sounds");
            fs::remove (base / "readme.txt");
            fs::remove_all (base / "Empty");
            fs::remove_all (root / "Work" / "bsdtar");

            const auto adjusted = root / "Work" / "sfx-adjusted.zip";
            tool ("cp '" + concatenated.string() + "' '" + adjusted.string() + "' && zip -q -A '" + adjusted.string()
                  + "'");
            expectSameAsBsdtar (adjusted, sourceFiles);
        }

        // Forms no Debian tool writes, byte by byte: a folder marked only by the DOS
        // attribute, and a zip64 end record behind a classic one that is not valid.
        TEST_F (LikeBsdtar, DosFolderAttributeAndZip64EndUnpackLikeBsdtar)
        {
            ZipEntrySpec folder { "Docs", "" };
            folder.externalAttributes = 0x10;
            folder.utf8Flag           = false;
            ZipEntrySpec inner { "Docs/inner.txt", "inside the folder" };
            inner.utf8Flag = false;
            ZipEntrySpec packed { "packed.txt", noise (50000, 4), {}, true };
            ZipLayout layout;
            layout.zip64End          = true;
            layout.invalidClassicEnd = true;

            const auto archive = root / "Work" / "dos.zip";
            writeZip (archive, { folder, inner, packed }, layout);
            expectSameAsBsdtar (archive, { "Docs/", "Docs/inner.txt", "packed.txt" });
        }

    }
}
