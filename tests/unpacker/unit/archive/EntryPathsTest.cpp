// Where manifest lines and entries land, the read-only rule, the one-step
// replacement, and what is in a target's place.
#include "archive/EntryPaths.h"
#include "WritingFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace juce;
using namespace velmoor_writing;

namespace
{

    // Checks the rules that turn names into places and the questions asked about a place before it
    // is written. Entry names and manifest lines are resolved against made-up absolute folders and
    // compared as paths, while the read-only rule, the replacement and the target's state are
    // tried on real files. Entry names are held below the destination, but manifest lines may lead
    // out of their folder. In the table for entry names, a null expected path means that the name
    // must be refused.
    struct TargetCase
    {
        const char* name;
        const char* expected;
        bool isFolder;
    };

    TEST (EntryTargets, LandBelowTheDestinationOrNowhere)
    {
        const File destination ("/dest/Base");
        // Blanks around each part go, so " Sounds / a.wav " becomes Sounds/a.wav, and a backslash
        // separates like a slash. Dots are resolved before the check: a/../b.txt stays inside as
        // b.txt, a/../../x climbs out and is refused, and a/.. is refused because it names the
        // destination itself. A drive letter is refused in a later part too, as in Sub/C:x.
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
                // The message is only built when the expectation fails, which is when target holds
                // a value, so reading it here does not touch an empty optional.
                EXPECT_FALSE (target.has_value()) << target->file.getFullPathName();
                continue;
            }

            // Stops the test at once, since the next lines read the value.
            ASSERT_TRUE (target.has_value());
            // The trailing slash of "Sounds/" does not appear in the path; isFolder alone carries
            // it.
            EXPECT_EQ (target->file.getRelativePathFrom (destination), String (c.expected));
            EXPECT_EQ (target->isFolder, c.isFolder);
        }
    }

    TEST (ManifestLines, NameArchivesRelativeToTheResourcesFolder)
    {
        const File resources ("/x/Call/Resources");
        EXPECT_EQ (EntryPaths::archiveFor (resources, "A.zip"), File ("/x/Call/Resources/A.zip"));
        EXPECT_EQ (EntryPaths::archiveFor (resources, "Sub\\C.zip"), File ("/x/Call/Resources/Sub/C.zip"));
        // One step up from /x/Call/Resources gives /x/Call/O.zip. An entry name of this form would
        // be refused.
        EXPECT_EQ (EntryPaths::archiveFor (resources, "..\\O.zip"), File ("/x/Call/O.zip"));
        EXPECT_EQ (EntryPaths::archiveFor (resources, "/abs/Z.zip"), File ("/abs/Z.zip"));
        // Leading blanks belong to the file name here, whereas entry names lose them.
        EXPECT_EQ (EntryPaths::archiveFor (resources, "  A.zip"), File ("/x/Call/Resources/  A.zip"));
    }

    TEST (ReadOnly, IsAModeWithoutWriteBitsWhoeverAsks)
    {
        // One write bit, whoever it is for, is enough to make a file not read-only: 0464 has it
        // for the group only, 0446 for others only, and 0200 can be written though not read. The
        // answer comes from the mode and not from a trial write, which root could make even at
        // 0444.
        const struct
        {
            mode_t mode;
            bool readOnly;
        } cases[] {
            { 0444, true },  { 0400, true },  { 0000, true },  { 0555, true },
            { 0644, false }, { 0200, false }, { 0464, false }, { 0446, false },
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
        EXPECT_FALSE (EntryPaths::isReadOnly (file.getSiblingFile ("does-not-exist")));
    }

    TEST (Replace, MovesTheCompleteFileOverTheTarget)
    {
        // TemporaryFile only supplies an unused name here, which is then made into a folder.
        const TemporaryFile folderHolder;
        const auto folder = folderHolder.getFile();
        ASSERT_TRUE (folder.createDirectory().wasOk());
        const auto target   = folder.getChildFile ("target.txt");
        const auto complete = folder.getChildFile (".target_temp");
        ASSERT_TRUE (target.replaceWithText ("old"));
        ASSERT_TRUE (complete.replaceWithText ("new"));

        EXPECT_TRUE (EntryPaths::replaceWith (complete, target));
        EXPECT_EQ (target.loadFileAsString(), "new");
        EXPECT_FALSE (complete.exists());

        // A replacement that cannot be made returns false and leaves the target's content as it
        // was.
        EXPECT_FALSE (EntryPaths::replaceWith (folder.getChildFile ("missing"), target));
        EXPECT_EQ (target.loadFileAsString(), "new");
        // TemporaryFile removes its own name but not what lies below it, so the folder has to go
        // with its content first.
        folder.deleteRecursively();
    }

    TEST_F (Writing, TargetStateIsTakenFromTheNameItselfNotThroughALink)
    {
        const auto file = folder.getChildFile ("file.bin");
        writeAll (file, "1234");
        const auto link = folder.getChildFile ("link.bin");
        ASSERT_TRUE (file.createSymbolicLink (link, true));
        using Kind = EntryPaths::TargetState::Kind;

        const auto regular = EntryPaths::stateOf (file);
        EXPECT_EQ (regular.kind, Kind::regularFile);
        EXPECT_EQ (regular.size, 4);
        EXPECT_FALSE (regular.readOnly);
        // The link points to a regular file, so following it would give regularFile.
        EXPECT_EQ (EntryPaths::stateOf (link).kind, Kind::other);
        EXPECT_EQ (EntryPaths::stateOf (folder).kind, Kind::other);
        EXPECT_EQ (EntryPaths::stateOf (folder.getChildFile ("missing")).kind, Kind::absent);
        // A missing parent folder counts as absent, just like a missing file.
        EXPECT_EQ (EntryPaths::stateOf (folder.getChildFile ("missing/below")).kind, Kind::absent);

        // stateOf and isReadOnly each give an answer for the same mode, and the two must agree.
        for (const auto mode : { 0444, 0400, 0000, 0200, 0644 })
        {
            ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), (mode_t) mode), 0);
            EXPECT_EQ (EntryPaths::stateOf (file).readOnly, EntryPaths::isReadOnly (file)) << std::oct << mode;
        }
    }

}
