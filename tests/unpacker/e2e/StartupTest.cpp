// Start-up: which command lines and folder layouts lead to work.
#include "Harness.h"

#include <functional>

namespace velmoor_e2e
{
    namespace
    {

        // Runs the program once for each row of a table and checks whether the single entry of one
        // archive arrives in the destination. The test body writes the archive and the manifest
        // first, then calls the row's prepare function, which may rename or damage the tree and
        // returns the arguments and the working directory for the run. Rows that must not unpack
        // still expect exit code 0, together with an empty destination.
        struct Invocation
        {
            std::vector<std::string> arguments;
            // Stays empty unless a row sets it; the two relative-path rows do, as their arguments
            // only make sense from a known folder.
            fs::path workingDirectory;
        };

        struct StartupCase
        {
            const char* name;
            // Called after the archive and manifest exist, so it can move or delete them.
            std::function<Invocation (UnpackerTree&)> prepare;
            bool unpacks;
            bool linuxOnly = false; // Linux hands over argv, not a raw command line
        };

        // GoogleTest finds this by argument-dependent lookup and prints the row's name in messages
        // instead of its raw bytes.
        void PrintTo (const StartupCase& c, std::ostream* os) { *os << c.name; }

        // A path with spaces in the words a launcher would pass it as.
        std::vector<std::string> splitAtSpaces (const std::string& text)
        {
            // Starts with one empty piece, so back() is valid at once and an empty text still
            // gives one argument.
            std::vector<std::string> pieces { "" };
            for (char c : text)
            {
                // Two spaces in a row leave an empty piece between them: "My  Call" gives "My", ""
                // and "Call", which single spaces join back to the same text.
                if (c == ' ')
                    pieces.emplace_back();
                else
                    pieces.back().push_back (c);
            }
            return pieces;
        }

        // Only the folder on disk moves; t.call keeps the old path, so callers must use the
        // returned one.
        fs::path moveCallTo (UnpackerTree& t, const std::string& name)
        {
            const auto moved = t.root / name;
            fs::rename (t.call, moved);
            return moved;
        }

        const StartupCase startupCases[] {
            { "AbsolutePath",
              [] (UnpackerTree& t) { return Invocation { { t.platform().hostPath (t.call) } }; },
              true },
            { "RelativePath",
              [] (UnpackerTree& t) {
                  return Invocation { { "Call" }, t.root };
              },
              true },
            { "RelativePathWithDots",
              [] (UnpackerTree& t) {
                  // Starts in "home", so the dots have to climb back to the root before "Call" can
                  // be found.
                  return Invocation { { t.platform().hostPath ("../Call") }, t.root / "home" };
              },
              true },
            { "PathWithSpacesInWords",
              [] (UnpackerTree& t) {
                  return Invocation { splitAtSpaces (t.platform().hostPath (moveCallTo (t, "My Call Folder"))) };
              },
              true },
            { "DoubleSpacesSurviveTheJoin",
              [] (UnpackerTree& t) { return Invocation { splitAtSpaces (moveCallTo (t, "My  Call").string()) }; },
              true,
              true },
            { "PathWithSpacesInOneArgument",
              [] (UnpackerTree& t) { return Invocation { { moveCallTo (t, "My Call").string() } }; },
              true,
              true },
            { "LeadingWhiteSpaceIsSkipped",
              [] (UnpackerTree& t) {
                  // The empty first argument adds one more leading space once the arguments are
                  // joined by spaces.
                  return Invocation { { "", " \t " + t.call.string() } };
              },
              true,
              true },
            { "TrailingWhiteSpaceStays",
              [] (UnpackerTree& t) { return Invocation { { t.call.string() + " " } }; },
              false,
              true },
            { "QuotedPathNamesNothing",
              [] (UnpackerTree& t) { return Invocation { { "\"" + t.call.string() + "\"" } }; },
              false,
              true },
            { "QuotedPathWithSpacesNamesNothing",
              [] (UnpackerTree& t) { return Invocation { { "\"" + moveCallTo (t, "My Call").string() + "\"" } }; },
              false,
              true },
            { "EmptyCommandLine", [] (UnpackerTree&) { return Invocation { {} }; }, false },
            { "NoResourcesFolder",
              [] (UnpackerTree& t) {
                  fs::remove_all (t.resources);
                  return Invocation { { t.platform().hostPath (t.call) } };
              },
              false },
            { "ResourcesIsAFile",
              [] (UnpackerTree& t) {
                  fs::remove_all (t.resources);
                  // The folder had to go first, because a file cannot be written where a folder
                  // has the same name.
                  t.writeFile (t.resources, "not a folder");
                  return Invocation { { t.platform().hostPath (t.call) } };
              },
              false },
            { "ManifestIsAFolder",
              [] (UnpackerTree& t) {
                  fs::remove (t.resources / "windows.manifest");
                  // The name still exists, so a mere existence check would be passed; only the
                  // kind of the entry is wrong.
                  fs::create_directories (t.resources / "windows.manifest");
                  return Invocation { { t.platform().hostPath (t.call) } };
              },
              false },
            { "NoManifest",
              [] (UnpackerTree& t) {
                  fs::remove (t.resources / "windows.manifest");
                  return Invocation { { t.platform().hostPath (t.call) } };
              },
              false },
        };

        class Startup : public UnpackerTree, public ::testing::WithParamInterface<StartupCase>
        {};

        TEST_P (Startup, FindsTheResourcesOrEndsQuietly)
        {
            // GTEST_SKIP returns from the test body, so nothing is written or run for such a row.
            if (GetParam().linuxOnly && platform().windows)
                GTEST_SKIP() << "the Windows command line is one raw string";

            addArchive ("A.zip", { { "a.txt", "from A", { 2022, 1, 2, 3, 4, 6 } } });
            writeManifest ("A.zip\n");
            // Must stay between the writes above and the run below: rows rename or remove what was
            // just written.
            const auto invocation = GetParam().prepare (*this);

            RunOptions options;
            options.workingDirectory = invocation.workingDirectory;
            ASSERT_EQ (run (invocation.arguments, options), 0);

            EXPECT_EQ (unpacked(), GetParam().unpacks ? std::set<std::string> { "a.txt" } : std::set<std::string> {});
        }

        // The row names become part of the test names, so they must be unique and free of spaces
        // and punctuation.
        INSTANTIATE_TEST_SUITE_P (Cases, Startup, ::testing::ValuesIn (startupCases), [] (const auto& info) {
            return std::string (info.param.name);
        });

    }
}
