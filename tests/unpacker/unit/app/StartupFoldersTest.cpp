// The folders of a run: from its command line and from where the program is.
#include "app/StartupFolders.h"

#include <gtest/gtest.h>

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
        // An empty argument still brings its separator, so "/a", "", "b" become "/a  b" with two
        // spaces. Leading blanks and tabs go ("" and " \t/x" give "/x"), while a trailing space
        // stays.
        const CommandLineCase cases[] {
            { { "/a/b" }, "/a/b" },        { { "/a b/c" }, "/a b/c" },
            { { "/a", "b/c" }, "/a b/c" }, { { "/a", "", "b" }, "/a  b" },
            { { "", " \t/x" }, "/x" },     { { "\"/q r\"" }, "\"/q r\"" },
            { { "/x " }, "/x " },          { {}, "" },
        };

        for (const auto& c : cases)
            EXPECT_EQ (StartupFolders::commandLineText ("\"ignored\" as JUCE quotes it", c.arguments),
                       String (c.expected))
                << c.arguments.joinIntoString ("|");
    }

    TEST (CommandLine, RelativeFoldersAreTakenFromTheWorkingDirectory)
    {
        const auto cwd = File::getCurrentWorkingDirectory();
        EXPECT_EQ (StartupFolders::commandLineFolder ("rel/dir"), cwd.getChildFile ("rel").getChildFile ("dir"));
        EXPECT_EQ (StartupFolders::commandLineFolder ("../up"), cwd.getParentDirectory().getChildFile ("up"));
        EXPECT_EQ (StartupFolders::commandLineFolder ("/abs/dir"), File ("/abs/dir"));
        EXPECT_EQ (StartupFolders::resourcesFolder (File ("/abs/dir")), File ("/abs/dir/Resources"));
        EXPECT_EQ (StartupFolders::manifestFile (File ("/abs/dir/Resources")),
                   File ("/abs/dir/Resources/windows.manifest"));
        // Empty text does not stand for the working directory: the folder made from it leads to
        // "/Resources".
        EXPECT_EQ (StartupFolders::resourcesFolder (StartupFolders::commandLineFolder ("")), File ("/Resources"));
    }

    TEST (Destination, TwoLevelsAboveTheProgramsFolderAfterFollowingALink)
    {
        // The program's folder is bin, and two levels above it is Base. Nothing has to exist at
        // this path.
        EXPECT_EQ (StartupFolders::destinationFolder (File ("/Base/Suite/bin/velmoor")), File ("/Base"));

        const TemporaryFile tree;
        const auto root    = tree.getFile();
        const auto program = root.getChildFile ("Base/Suite/bin/velmoor");
        ASSERT_TRUE (program.create().wasOk());
        // Two levels above the link's own folder x is root itself, so root/Base comes out only if
        // the link is followed to the program first.
        const auto link = root.getChildFile ("elsewhere/x/velmoor");
        ASSERT_TRUE (link.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (program.createSymbolicLink (link, false));

        EXPECT_EQ (StartupFolders::destinationFolder (link), root.getChildFile ("Base"));
        // The holder's destructor can delete a file or an empty folder at its path, so the filled
        // tree has to go here.
        root.deleteRecursively();
    }

}
