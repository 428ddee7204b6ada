/*
 * Checks the path rules around extraction and the file operations beneath them. The first tests
 * mostly compare paths as text: from command line to folder, from program to destination, from
 * entry name to target, from manifest line to archive. The later ones work on real files, for
 * modes, for replacing a file and for opening regular files only, each in a temporary place of its
 * own. Most tests run a table of cases through one loop, and no test depends on another having
 * run.
 */
#include "archive/EntryPaths.h"
#include "app/StartupFolders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace juce;

namespace
{

    struct CommandLineCase
    {
        StringArray arguments;
        const char* expected;
    };

    TEST (CommandLine, ArgumentsAreJoinedWithSingleSpacesAndNeverUnquoted)
    {
        // Whitespace is dropped at the start of the joined text only: "" and " \t/x" join to "
        // \t/x" and give "/x", while "/x " keeps its last space. An empty argument in the middle
        // still gets its separator, hence the two spaces in "/a  b".
        const CommandLineCase cases[] {
            { { "/a/b" }, "/a/b" },
            { { "/a b/c" }, "/a b/c" },
            { { "/a", "b/c" }, "/a b/c" },
            { { "/a", "", "b" }, "/a  b" },
            { { "", " \t/x" }, "/x" },
            { { "\"/q r\"" }, "\"/q r\"" },
            { { "/x " }, "/x " },
            { {}, "" },
        };

        // The first parameter is the same useless text for every case, so a result that drew on it
        // would differ from the expected one.
        for (const auto& c : cases)
            EXPECT_EQ (StartupFolders::commandLineText ("\"ignored\" as JUCE quotes it", c.arguments), String (c.expected))
                << c.arguments.joinIntoString ("|");
    }

    TEST (CommandLine, RelativeFoldersAreTakenFromTheWorkingDirectory)
    {
        // The expected paths are built from the directory the tests happen to run in, so they hold
        // wherever the program is started.
        const auto cwd = File::getCurrentWorkingDirectory();
        EXPECT_EQ (StartupFolders::commandLineFolder ("rel/dir"), cwd.getChildFile ("rel").getChildFile ("dir"));
        EXPECT_EQ (StartupFolders::commandLineFolder ("../up"), cwd.getParentDirectory().getChildFile ("up"));
        EXPECT_EQ (StartupFolders::commandLineFolder ("/abs/dir"), File ("/abs/dir"));
        EXPECT_EQ (StartupFolders::resourcesFolder (File ("/abs/dir")), File ("/abs/dir/Resources"));
        EXPECT_EQ (StartupFolders::manifestFile (File ("/abs/dir/Resources")), File ("/abs/dir/Resources/windows.manifest"));
        // An empty command line gives the root folder here, not the working directory.
        EXPECT_EQ (StartupFolders::resourcesFolder (StartupFolders::commandLineFolder ("")), File ("/Resources"));
    }

    TEST (Destination, TwoLevelsAboveTheProgramsFolderAfterFollowingALink)
    {
        // This file need not exist: from the program's folder "bin", one step up is "Suite" and
        // the second is "Base".
        EXPECT_EQ (StartupFolders::destinationFolder (File ("/Base/Suite/bin/velmoor")), File ("/Base"));

        // Only the unused name is wanted from TemporaryFile; the test builds a folder tree under
        // it and deletes the tree at its end.
        const TemporaryFile tree;
        const auto root    = tree.getFile();
        const auto program = root.getChildFile ("Base/Suite/bin/velmoor");
        ASSERT_TRUE (program.create().wasOk());
        // The link lies at a depth where not following it shows: two levels above its own folder
        // "x" is the root of the tree, whereas the real program leads to "Base".
        const auto link = root.getChildFile ("elsewhere/x/velmoor");
        ASSERT_TRUE (link.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (program.createSymbolicLink (link, false));

        EXPECT_EQ (StartupFolders::destinationFolder (link), root.getChildFile ("Base"));
        root.deleteRecursively();
    }

    // A null expected means that the name must be refused, and isFolder is then not looked at.
    struct TargetCase
    {
        const char* name;
        const char* expected;
        bool isFolder;
    };

    TEST (EntryTargets, LandBelowTheDestinationOrNowhere)
    {
        const File destination ("/dest/Base");
        // Backslashes separate like slashes, and spaces around each part are dropped. Climbing is
        // judged by where it ends: "a/../b.txt" stays inside and is accepted, "a/../../x" leaves
        // and is refused. "a/.." ends at the destination itself, which is no target either. A
        // drive letter is refused even further down, as in "Sub/C:x".
        const TargetCase cases[] {
            { "readme.txt", "readme.txt", false },
            { "Sounds/Piano/a.wav", "Sounds/Piano/a.wav", false },
            { "Sounds/", "Sounds", true },
            { " Sounds / a.wav ", "Sounds/a.wav", false },
            { "Sub\\inner.txt", "Sub/inner.txt", false },
            { "Sub\\Deeper/x.txt", "Sub/Deeper/x.txt", false },
            { "a/../b.txt", "b.txt", false },
            { "../x", nullptr, false },
            { "a/../../x", nullptr, false },
            { "..\\x", nullptr, false },
            { "a\\..\\..\\x", nullptr, false },
            { "/etc/x", nullptr, false },
            { "\\etc\\x", nullptr, false },
            { "C:/x", nullptr, false },
            { "C:\\x", nullptr, false },
            { "c:x", nullptr, false },
            { "Sub/C:x", nullptr, false },
            { "\\\\server\\share\\x", nullptr, false },
            { "~/x", nullptr, false },
            { "..", nullptr, false },
            { "a/..", nullptr, false },
            { "/", nullptr, false },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            const auto target = EntryPaths::targetFor (destination, c.name);

            if (c.expected == nullptr)
            {
                // The message is put together only when the expectation fails, which is when
                // target holds a value, so reading it there is valid.
                EXPECT_FALSE (target.has_value()) << target->file.getFullPathName();
                continue;
            }

            ASSERT_TRUE (target.has_value());
            EXPECT_EQ (target->file.getRelativePathFrom (destination), String (c.expected));
            EXPECT_EQ (target->isFolder, c.isFolder);
        }
    }

    TEST (ManifestLines, NameArchivesRelativeToTheResourcesFolder)
    {
        // Manifest lines are freer than entry names: they may climb out of the resources folder or
        // name an absolute path. Leading spaces also stay part of the name, where entry names lose
        // theirs.
        const File resources ("/x/Call/Resources");
        EXPECT_EQ (EntryPaths::archiveFor (resources, "A.zip"), File ("/x/Call/Resources/A.zip"));
        EXPECT_EQ (EntryPaths::archiveFor (resources, "Sub\\C.zip"), File ("/x/Call/Resources/Sub/C.zip"));
        EXPECT_EQ (EntryPaths::archiveFor (resources, "..\\O.zip"), File ("/x/Call/O.zip"));
        EXPECT_EQ (EntryPaths::archiveFor (resources, "/abs/Z.zip"), File ("/abs/Z.zip"));
        EXPECT_EQ (EntryPaths::archiveFor (resources, "  A.zip"), File ("/x/Call/Resources/  A.zip"));
    }

    TEST (ReadOnly, IsAModeWithoutWriteBitsWhoeverAsks)
    {
        // One write bit is enough to count as writable, whoever it belongs to: 0200 for the owner,
        // 0464 for the group, 0446 for others. The answer comes from the mode, since asking
        // whether this process may write would always say yes for root.
        const struct
        {
            mode_t mode;
            bool readOnly;
        } cases[] {
            { 0444, true },
            { 0400, true },
            { 0000, true },
            { 0555, true },
            { 0644, false },
            { 0200, false },
            { 0464, false },
            { 0446, false },
        };

        const TemporaryFile temporary;
        const auto file = temporary.getFile();
        ASSERT_TRUE (file.replaceWithText ("x"));

        for (const auto& c : cases)
        {
            ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), c.mode), 0);
            EXPECT_EQ (EntryPaths::isReadOnly (file), c.readOnly) << std::oct << c.mode;
        }

        ::chmod (file.getFullPathName().toRawUTF8(), 0644);
        // A missing file does not count as read-only.
        EXPECT_FALSE (EntryPaths::isReadOnly (file.getSiblingFile ("does-not-exist")));
    }

    TEST (Replace, MovesTheCompleteFileOverTheTarget)
    {
        const TemporaryFile folderHolder;
        const auto folder = folderHolder.getFile();
        ASSERT_TRUE (folder.createDirectory().wasOk());
        const auto target   = folder.getChildFile ("target.txt");
        // Both files lie in one folder and so on one file system, where a rename can put one in
        // the other's place in a single step.
        const auto complete = folder.getChildFile (".target_temp");
        ASSERT_TRUE (target.replaceWithText ("old"));
        ASSERT_TRUE (complete.replaceWithText ("new"));

        EXPECT_TRUE (EntryPaths::replaceWith (complete, target));
        EXPECT_EQ (target.loadFileAsString(), "new");
        EXPECT_FALSE (complete.exists());

        // A replacement that cannot happen has to leave the target as it was, so the content is
        // read again afterwards.
        EXPECT_FALSE (EntryPaths::replaceWith (folder.getChildFile ("missing"), target));
        EXPECT_EQ (target.loadFileAsString(), "new");
        folder.deleteRecursively();
    }

}

#include "archive/RegularFiles.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

namespace
{

    // Only regular files are read; a FIFO without a writer would block an open
    // that waited, so this case would hang rather than fail if one did.
    TEST (RegularFiles, OnlyRegularFilesOpenAndNothingElseWaits)
    {
        const TemporaryFile holder;
        const auto folder = holder.getFile();
        ASSERT_TRUE (folder.createDirectory().wasOk());
        const auto regular = folder.getChildFile ("regular.zip");
        ASSERT_TRUE (regular.replaceWithText ("regular content"));
        const auto fifo = folder.getChildFile ("fifo.zip");
        ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0644), 0);
        const auto linkToRegular = folder.getChildFile ("link.zip");
        ASSERT_TRUE (regular.createSymbolicLink (linkToRegular, false));
        // Links are judged by what they lead to: the one to a regular file opens, this one does
        // not. Reading /dev/zero to its end would never finish.
        const auto linkToDevice = folder.getChildFile ("device.zip");
        ASSERT_TRUE (File ("/dev/zero").createSymbolicLink (linkToDevice, false));
        const auto socketFile = folder.getChildFile ("socket.zip");
        // A failure here gives -1, which then shows as a failed bind below.
        const int s           = ::socket (AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // sun_path holds only about a hundred bytes, so the temporary folder's path has to be
        // short. The bind then creates the socket's file at that path.
        socketFile.getFullPathName().copyToUTF8 (address.sun_path, sizeof (address.sun_path));
        ASSERT_EQ (::bind (s, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);

        const struct
        {
            File file;
            bool regular;
        } cases[] {
            { regular, true },
            { linkToRegular, true },
            { fifo, false },
            { linkToDevice, false },
            { socketFile, false },
            { folder, false },
            { folder.getChildFile ("missing.zip"), false },
            { File(), false },
        };

        // The check and the opening must agree on every case, because callers may use either one
        // alone.
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.file.getFullPathName());
            EXPECT_EQ (RegularFiles::isRegularFile (c.file), c.regular);
            const auto stream = RegularFiles::open (c.file);
            EXPECT_EQ (stream != nullptr, c.regular);
            if (stream != nullptr)
                EXPECT_EQ (stream->readEntireStreamAsString(), "regular content");
            // The first 7 bytes of "regular content" are "regular"; anything that is not a regular
            // file gives an empty block.
            EXPECT_EQ (RegularFiles::readStart (c.file, 7).toString(), c.regular ? "regular" : "");
        }

        ::close (s);
        // JUCE takes a socket for a folder (its mode shares the folder bit) and
        // cannot delete it.
        std::filesystem::remove_all (folder.getFullPathName().toStdString());
    }

}
