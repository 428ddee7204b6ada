// One run of velmoor's work on one folder: the manifest is read, each line that
// names an archive in Resources is extracted into the destination, through
// velmoor_core's own ManifestText, EntryPaths, RegularFiles and
// ArchiveExtraction (the window only adds its status text around them). The
// input is a u16 manifest length, the manifest's bytes, and the bytes of
// Resources/a.zip, which the manifest's last line always names. Afterwards:
// nothing outside the destination changed, every old file in it is either as
// it was or holds data whose CRC-32 is one an entry of the archive declares,
// every new file too, the read-only file is untouched, and no temporary file is
// left. A run that does not end is a libFuzzer timeout.

#include "archive/ArchiveExtraction.h"
#include "archive/EntryPaths.h"
#include "app/ManifestText.h"
#include "archive/RegularFiles.h"

#include "zip_mutator.h"

#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

    [[noreturn]] void fail (const std::string& what)
    {
        std::fprintf (stderr, "fuzz check failed: %s\n", what.c_str());
        std::abort();
    }

    std::string contentOf (const fs::path& file)
    {
        std::ifstream in (file, std::ios::binary);
        return std::string (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
    }

    void writeFile (const fs::path& file, const std::string& content)
    {
        fs::create_directories (file.parent_path());
        std::ofstream (file, std::ios::binary).write (content.data(), std::streamsize (content.size()));
    }

    std::uint32_t crcOf (const std::string& data)
    {
        return static_cast<std::uint32_t> (
            crc32 (0L, reinterpret_cast<const Bytef*> (data.data()), static_cast<uInt> (data.size())));
    }

    // Every regular file below `root` (links not followed) with its content.
    std::map<std::string, std::string> snapshot (const fs::path& root, const fs::path& skip = {})
    {
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator (root, ec); it != fs::recursive_directory_iterator(); ++it)
        {
            if (! skip.empty() && it->path() == skip)
            {
                it.disable_recursion_pending();
                continue;
            }
            files[fs::relative (it->path(), root).string()]
                = it->is_regular_file() && ! it->is_symlink() ? contentOf (it->path()) : std::string ("<not a file>");
        }
        return files;
    }

    // The work folder of this process: Base/ with Resources/, the destination and a
    // neighbour that nothing may touch.
    struct Tree
    {
        fs::path root;
        fs::path resources;
        fs::path destination;
        fs::path outside;

        Tree()
        {
            char pattern[] = "/tmp/velmoor-fuzz-XXXXXX";
            if (! mkdtemp (pattern))
            {
                fail ("no temporary folder");
            }
            root        = pattern;
            resources   = root / "Resources";
            destination = root / "Base";
            outside     = root / "Outside";
        }
        ~Tree()
        {
            std::error_code ec;
            fs::permissions (root, fs::perms::owner_all, fs::perm_options::add, ec);
            makeWritable (root);
            fs::remove_all (root, ec);
        }
        static void makeWritable (const fs::path& folder)
        {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator (folder, ec); it != fs::recursive_directory_iterator();
                 ++it)
            {
                fs::permissions (it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            }
        }
        void reset()
        {
            std::error_code ec;
            makeWritable (root);
            for (auto& entry : fs::directory_iterator (root))
            {
                fs::remove_all (entry.path(), ec);
            }
            fs::create_directories (resources);
            fs::create_directories (destination);
            fs::create_directories (outside);
            // Old files an archive's entries are likely to name.
            writeFile (destination / "a.txt", "old a\n");
            writeFile (destination / "dir" / "b.bin", std::string (300, '\x07'));
            writeFile (destination / "Sounds" / "kick.wav", "RIFF old kick");
            writeFile (destination / "ro.txt", "read-only, stays\n");
            fs::permissions (destination / "ro.txt",
                             fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
            writeFile (outside / "keep.txt", "outside\n");
            writeFile (root / "top.txt", "top\n");
        }
    };

    Tree& tree()
    {
        static Tree t;
        return t;
    }

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    velmoorfuzz::Input input = velmoorfuzz::split (data, size);
    Tree& t                  = tree();
    t.reset();
    writeFile (t.resources / "windows.manifest", input.manifest + "\na.zip\n");
    writeFile (t.resources / "a.zip", input.archive);

    const auto outsideBefore     = snapshot (t.root, t.destination);
    const auto destinationBefore = snapshot (t.destination);

    // What the worker does, without the window.
    const juce::File resources (t.resources.string());
    const juce::File destination (t.destination.string());
    juce::StringArray lines;
    lines.addLines (ManifestText::read (resources.getChildFile ("windows.manifest")));
    lines.removeEmptyStrings (true);
    // Two decoder threads, so that entries sharing a place are found kept in
    // order whatever the archive holds.
    ArchiveExtraction extraction (
        destination, [] { return false; }, [] (double) {}, 2);
    for (const auto& line : lines)
    {
        const auto archive = EntryPaths::archiveFor (resources, line);
        if (RegularFiles::isRegularFile (archive))
        {
            extraction.extract (archive);
        }
    }

    if (snapshot (t.root, t.destination) != outsideBefore)
    {
        fail ("something outside the destination changed");
    }
    const auto crcs  = velmoorfuzz::declaredCrcs (input.archive);
    const auto after = snapshot (t.destination);
    for (const auto& [name, content] : destinationBefore)
    {
        auto now = after.find (name);
        if (content != "<not a file>" && (now == after.end() || now->second == "<not a file>"))
        {
            fail ("the old file \"" + name + "\" is gone");
        }
    }
    for (const auto& [name, content] : after)
    {
        // Entries of the temporary form are never written, so any such file is a leftover.
        const std::string leaf = fs::path (name).filename().string();
        if (TargetFile::isTemporaryName (juce::String (leaf)))
        {
            fail ("a temporary file was left: " + name);
        }
        if (content == "<not a file>")
        {
            continue;
        }
        auto before = destinationBefore.find (name);
        if (before != destinationBefore.end() && before->second == content)
        {
            continue;
        }
        if (name == "ro.txt")
        {
            fail ("the read-only file was replaced");
        }
        if (crcs.count (crcOf (content)) == 0)
        {
            fail ("\"" + name + "\" holds data whose CRC no entry declares (" + std::to_string (content.size())
                  + " bytes)");
        }
    }
    return 0;
}

extern "C" std::size_t
LLVMFuzzerCustomMutator (std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned int seed)
{
    return velmoorfuzz::mutate (data, size, maxSize, seed);
}
