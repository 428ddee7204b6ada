// velmoor.exe under Wine: what only the Windows program can show. The shared
// cases of tests/unpacker/e2e run against it too; these add the window as
// Win32 sees it, the second instance, the read-only attribute and the three
// file times, read and set through Win32 calls (tests/wine/wine-file.sh).
#include "Harness.h"
#include "Win32Files.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <signal.h>

namespace velmoor_e2e
{
    namespace
    {

        const DosTime entryTime { 2021, 6, 7, 8, 9, 10 };
        const DosTime laterTime { 2024, 10, 11, 12, 13, 14 };

        bool hasReadOnlyAttribute (const fs::path& path)
        {
            const auto [status, output] = askWin32 ("attributes", path.string());
            EXPECT_EQ (status, 0) << output;
            return output.find ("readonly=1") != std::string::npos;
        }

        struct Area
        {
            int x = 0, y = 0, width = 0, height = 0;
        };
        struct WindowArea
        {
            Area client, frame;
        };

        std::optional<WindowArea> visibleWindow (const std::string& title)
        {
            const auto [status, output] = askWin32 ("window", title);
            WindowArea w;
            if (status != 0
                || std::sscanf (output.c_str(),
                                "%d %d %d %d %d %d %d %d",
                                &w.client.x,
                                &w.client.y,
                                &w.client.width,
                                &w.client.height,
                                &w.frame.x,
                                &w.frame.y,
                                &w.frame.width,
                                &w.frame.height)
                       != 8)
                return std::nullopt;
            return w;
        }

        /** The screen's pixels in an area, 8-bit RGB, row by row; none, with
            what failed in `failure`, when the screen could not be read (xwd fails
            when a window goes away while it reads, as the program's does when
            it ends). */
        std::optional<std::string> grabScreen (const Area& a, const fs::path& png, std::string& failure)
        {
            const auto geometry = std::to_string (a.width) + "x" + std::to_string (a.height) + "+"
                                  + std::to_string (a.x) + "+" + std::to_string (a.y);
            const auto [grabbed, grabOutput] = capture ("xwd -root -silent | convert xwd:- -crop " + geometry
                                                        + " +repage png:" + shellQuoted (png.string()));
            if (grabbed != 0)
            {
                failure = grabOutput;
                return std::nullopt;
            }
            const auto [read, pixels] = capture ("convert " + shellQuoted (png.string()) + " -depth 8 rgb:-");
            EXPECT_EQ (read, 0);
            return pixels;
        }

        class OnWindows : public UnpackerTree
        {
        public:
            void SetUp() override
            {
                if (! platform().windows || fileTool().empty())
                    GTEST_SKIP() << "needs VELMOOR_PLATFORM=windows and VELMOOR_FILE_TOOL";
                UnpackerTree::SetUp();
            }

            /** Entries that keep the program busy for seconds under Wine: many empty
        files in Slow/, each a round of file calls. Nothing else holds a run
        in place there (Wine does not block on a FIFO), so the cases that need
        a running program wait for it to be seen working instead. */
            static void appendSlowEntries (std::vector<ZipEntrySpec>& entries, int files)
            {
                for (int i = 0; i < files; ++i)
                    entries.push_back ({ "Slow/f" + std::to_string (i) + ".txt", "", entryTime });
            }

            void addSlowArchive (const std::string& name, int files) const
            {
                std::vector<ZipEntrySpec> entries;
                appendSlowEntries (entries, files);
                addArchive (name, entries);
            }

            bool waitUntilWorking (Process& program) const
            {
                while (! program.hasEnded())
                {
                    if (fs::exists (base / "Slow"))
                        return true;
                    std::this_thread::sleep_for (std::chrono::milliseconds (20));
                }
                return false;
            }

            /** The program's window, once it is visible; none if the program ends first. */
            static std::optional<WindowArea> waitForWindow (Process& program)
            {
                std::optional<WindowArea> area;
                while (! area && ! program.hasEnded())
                    area = visibleWindow ("Velmoor");
                return area;
            }

            /** How long a run lasts depends on the machine: the attempt, given how
            many slow entries to use, says whether it caught the program at work,
            and one that did not is made again with four times as many. False
            when even the slowest archive ended too soon. */
            static bool untilCaughtWorking (const std::function<bool (int files)>& attempt)
            {
                for (int files = slowFiles; files <= slowFiles * 64; files *= 4)
                    if (attempt (files))
                        return true;
                return false;
            }

            /** The regular files in Base itself (not in its folders). */
            int regularFilesInBase() const
            {
                int files = 0;
                std::error_code ignored;
                for (const auto& entry : fs::directory_iterator (base, ignored))
                    files += entry.is_regular_file (ignored) ? 1 : 0;
                return files;
            }

            static constexpr size_t halfBytes = 100000;

            /** Waits until a file of Base holds the first half's bytes. */
            bool waitUntilFirstHalfIsWritten (Process& program) const
            {
                while (! program.hasEnded())
                {
                    std::error_code ignored;
                    for (const auto& entry : fs::directory_iterator (base, ignored))
                        if (entry.is_regular_file (ignored) && entry.file_size (ignored) == halfBytes)
                            return true;
                    std::this_thread::sleep_for (std::chrono::milliseconds (20));
                }
                return false;
            }

            static constexpr const char* endedTooSoon
                = "the program ended too soon even with the slowest archive: the case proves nothing";

            static constexpr int slowFiles = 600;
        };

        TEST_F (OnWindows, WindowIsOpenWithAClientAreaOf400By90WhileItWorks)
        {
            writeManifest ("Slow.zip");

            const bool caught = untilCaughtWorking ([&] (int files) {
                fs::remove_all (base / "Slow");
                addSlowArchive ("Slow.zip", files);

                auto program    = start ({ platform().hostPath (call) });
                const auto area = waitUntilWorking (*program) ? waitForWindow (*program) : std::nullopt;
                EXPECT_EQ (program->wait(), 0);

                if (! area)
                    return false;

                EXPECT_EQ (area->client.width, 400);
                EXPECT_EQ (area->client.height, 90);
                EXPECT_GT (area->frame.height, area->client.height) << "no title bar";
                EXPECT_FALSE (visibleWindow ("Velmoor").has_value());
                return true;
            });
            EXPECT_TRUE (caught) << endedTooSoon;
        }

        // Looks at the window as a person would, and keeps the picture: where
        // VELMOOR_SCREENSHOT says, or beside the tree.
        TEST_F (OnWindows, WindowShowsThePanelWithItsTitleBar)
        {
            // Half the archive's bytes come first, the other half after the slow
            // part: the bar stands near 50 while the picture is taken. One
            // decoder thread, so that the entries are written in that order.
            std::optional<WindowArea> window;
            std::string pixels, grabFailure;
            const char* wanted = std::getenv ("VELMOOR_SCREENSHOT");
            const fs::path png = wanted != nullptr && *wanted != '\0' ? fs::path (wanted) : root / "velmoor-wine.png";
            writeManifest ("Sounds.zip");

            const bool caught = untilCaughtWorking ([&] (int files) {
                for (const auto* name : { "Slow", "first-half.bin", "second-half.bin" })
                    fs::remove_all (base / name);
                std::vector<ZipEntrySpec> entries {
                    { "first-half.bin", std::string (halfBytes, 'a'), entryTime, true }
                };
                appendSlowEntries (entries, files);
                entries.push_back ({ "second-half.bin", std::string (halfBytes, 'b'), entryTime, true });
                addArchive ("Sounds.zip", entries);

                RunOptions inOrder;
                inOrder.environment["VELMOOR_DECODER_THREADS"] = "1";
                auto program                                   = start ({ platform().hostPath (call) }, inOrder);
                window        = waitUntilWorking (*program) ? waitForWindow (*program) : std::nullopt;
                bool pictured = false;

                // The picture counts only if it was taken between the two
                // halves: the first one written whole before it, the second one
                // not begun after it (its file, or its temporary file, would be a
                // second file beside the first).
                if (window && waitUntilFirstHalfIsWritten (*program))
                {
                    // A few timer ticks, so that the panel shows the status line.
                    std::this_thread::sleep_for (std::chrono::milliseconds (600));
                    const auto grabbed = grabScreen (window->frame, png, grabFailure);
                    pictured           = grabbed && ! program->hasEnded() && regularFilesInBase() == 1;
                    pixels             = grabbed.value_or (std::string());
                }
                EXPECT_EQ (program->wait(), 0);
                return pictured;
            });
            ASSERT_TRUE (caught) << endedTooSoon << "\nthe last failed look at the screen: " << grabFailure;
            const auto& frame = window->frame;
            ASSERT_EQ (pixels.size(), size_t (frame.width * frame.height * 3));

            const auto at = [&] (int clientX, int clientY) {
                const auto x = window->client.x - frame.x + clientX, y = window->client.y - frame.y + clientY;
                const auto i = size_t ((y * frame.width + x) * 3);
                return std::array<int, 3> { (unsigned char) pixels[i],
                                            (unsigned char) pixels[i + 1],
                                            (unsigned char) pixels[i + 2] };
            };

            // The white card inside its grey rim, on the gradient that starts black.
            EXPECT_EQ (at (20, 20), (std::array<int, 3> { 255, 255, 255 }));
            EXPECT_EQ (at (380, 75), (std::array<int, 3> { 255, 255, 255 }));
            const auto top = at (200, 1), bottom = at (200, 88);
            EXPECT_LT (top[0], 16);
            EXPECT_GT (bottom[0], top[0] + 64);
            EXPECT_EQ (bottom[0], bottom[1]);
            // The status line: dark text somewhere in the label's row.
            int darkInLabel = 0;
            for (int x = 32; x < 368; ++x)
                for (int y = 24; y < 39; ++y)
                    darkInLabel += at (x, y)[0] < 100 ? 1 : 0;
            EXPECT_GT (darkInLabel, 20) << "no text in the status line";
            // The bar (32, 43, 336, 19) filled up to the middle with its grey
            // (0xff8a8a8a, shaded by the look-and-feel), and empty to the right.
            const auto filled = at (60, 47), empty = at (340, 47);
            EXPECT_EQ (filled[0], filled[2]);
            EXPECT_NEAR (filled[0], 0x8a, 0x20);
            EXPECT_GT (empty[0], 0xe0);
        }

        bool isTemporaryName (const fs::path& path)
        {
            const auto name = path.filename().string();
            return name.size() == 21 && name.rfind (".velmoor-", 0) == 0 && name.compare (17, 4, ".tmp") == 0
                   && name.find_first_not_of ("0123456789abcdef", 9) == 17;
        }

        /** Waits until a temporary file of the program is in the destination;
            false when the program ends first. */
        bool waitUntilATemporaryFileIsThere (Process& program, const fs::path& destination)
        {
            while (! program.hasEnded())
            {
                std::error_code ignored;
                for (fs::recursive_directory_iterator it (destination, ignored), end; it != end; it.increment (ignored))
                    if (isTemporaryName (it->path()))
                        return true;
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
            return false;
        }

        /** Kills at once the Linux process of the Windows program whose command
            line begins with the path, as TerminateProcess does under Wine (its
            server sends SIGKILL); false when there is none. */
        bool killWindowsProgram (const std::string& windowsPath)
        {
            bool killed = false;
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator ("/proc", ignored))
            {
                const auto pid = entry.path().filename().string();
                if (pid.find_first_not_of ("0123456789") != std::string::npos)
                    continue;
                std::ifstream cmdline (entry.path() / "cmdline", std::ios::binary);
                std::string line;
                std::getline (cmdline, line, '\0');
                if (line == windowsPath)
                    killed = ::kill ((pid_t) std::stol (pid), SIGKILL) == 0 || killed;
            }
            return killed;
        }

        // Ended from outside as TerminateProcess ends it while four
        // threads replace large files: every target is its old file or the
        // complete new one, all that is left besides is the program's own
        // temporary files, and the next run clears them up.
        TEST_F (OnWindows, KilledWhileFourThreadsReplaceFilesLeavesOldOrNewFilesAndTheNextRunClearsUp)
        {
            const std::vector<std::string> targets { "one.bin", "two.bin", "Sub/three.bin", "Sub/Deeper/four.bin" };
            std::vector<ZipEntrySpec> entries;
            bool killed = false;

            // Zeros keep the archive small; a machine that writes them all
            // before the kill comes gets them four times as large.
            for (size_t mebibytes = 48; mebibytes <= 192 && ! killed; mebibytes *= 4)
            {
                entries.clear();
                for (const auto& target : targets)
                {
                    writeFile (base / target, "old " + target);
                    entries.push_back ({ target, std::string (mebibytes << 20, '\0') + target, entryTime, true });
                }
                addArchive ("Update.zip", entries);
                writeManifest ("Update.zip");

                RunOptions options;
                options.environment["VELMOOR_DECODER_THREADS"] = "4";
                auto program                                   = start ({ platform().hostPath (call) }, options);
                if (waitUntilATemporaryFileIsThere (*program, base))
                    killed = killWindowsProgram (platform().hostPath (programCopy));
                program->wait();
            }
            ASSERT_TRUE (killed)
                << "the program ended before it was killed even with the largest files: the case proves nothing";

            int oldFiles = 0, temporaryFiles = 0;
            for (size_t i = 0; i < targets.size(); ++i)
            {
                const auto content = readFile (base / targets[i]);
                EXPECT_TRUE (content == "old " + targets[i] || content == entries[i].data)
                    << targets[i] << " is neither its old file nor the whole new one (" << content.size() << " bytes)";
                oldFiles += content == "old " + targets[i] ? 1 : 0;
            }
            for (const auto& path : unpacked())
            {
                EXPECT_TRUE (path.back() == '/' || isTemporaryName (path)
                             || std::find (targets.begin(), targets.end(), path) != targets.end())
                    << path;
                temporaryFiles += isTemporaryName (path) ? 1 : 0;
            }
            std::cout << "[ note     ] killed with " << oldFiles << " of " << targets.size()
                      << " old files still in place and " << temporaryFiles << " temporary files left" << std::endl;

            ASSERT_EQ (runOnCall(), 0);
            for (size_t i = 0; i < targets.size(); ++i)
                EXPECT_TRUE (readFile (base / targets[i]) == entries[i].data) << targets[i];
            for (const auto& path : unpacked())
                EXPECT_FALSE (isTemporaryName (path)) << path;
        }

        TEST_F (OnWindows, SecondStartWhileTheFirstRunsEndsAtOnceAndTheFirstGoesOn)
        {
            addArchive ("Last.zip", { { "last.txt", "last", entryTime } });
            writeManifest ("Slow.zip\r\nLast.zip\r\n");

            const auto secondCall = root / "Second Call";
            fs::create_directories (secondCall / "Resources");
            writeZip (secondCall / "Resources" / "Second.zip", { { "second.txt", "second", entryTime } });
            writeFile (secondCall / "Resources" / "windows.manifest", "Second.zip\r\n");

            // The first run has to outlast the second one's start.
            int files         = 0;
            const bool caught = untilCaughtWorking ([&] (int count) {
                files = count;
                for (const auto* name : { "Slow", "last.txt" })
                    fs::remove_all (base / name);
                addSlowArchive ("Slow.zip", files);

                auto first         = start ({ platform().hostPath (call) });
                const bool working = waitUntilWorking (*first);
                if (working)
                {
                    EXPECT_EQ (run ({ platform().hostPath (secondCall) }), 0);
                    EXPECT_FALSE (fs::exists (base / "second.txt"));
                }
                const bool outlasted = working && ! first->hasEnded();
                EXPECT_EQ (first->wait(), 0);
                return outlasted;
            });
            ASSERT_TRUE (caught) << endedTooSoon;

            EXPECT_EQ (readFile (base / "last.txt"), "last");
            int unpackedFiles = 0;
            for (const auto& entry : fs::directory_iterator (base / "Slow"))
                unpackedFiles += entry.is_regular_file() ? 1 : 0;
            EXPECT_EQ (unpackedFiles, files);
        }

        TEST_F (OnWindows, FileWithTheReadOnlyAttributeIsKept)
        {
            writeFile (base / "locked.txt", "old locked");
            writeFile (base / "Sub" / "locked.bin", "old bin");
            for (const auto* name : { "locked.txt", "Sub/locked.bin" })
            {
                const auto [status, output] = askWin32 ("readonly", (base / name).string());
                ASSERT_EQ (status, 0) << output;
            }
            const auto before = win32TimesOf (base / "locked.txt");

            addArchive ("Lock.zip",
                        {
                            { "locked.txt", "new content", laterTime },
                            { "Sub\\locked.bin", "new bin", laterTime },
                            { "free.txt", "free", laterTime },
                        });
            writeManifest ("Lock.zip");

            ASSERT_EQ (runOnCall(), 0);

            EXPECT_EQ (readFile (base / "locked.txt"), "old locked");
            EXPECT_EQ (readFile (base / "Sub" / "locked.bin"), "old bin");
            EXPECT_TRUE (hasReadOnlyAttribute (base / "locked.txt"));
            EXPECT_TRUE (hasReadOnlyAttribute (base / "Sub" / "locked.bin"));
            EXPECT_EQ (win32TimesOf (base / "locked.txt").modified, before.modified);
            EXPECT_EQ (readFile (base / "free.txt"), "free");
            EXPECT_FALSE (hasReadOnlyAttribute (base / "free.txt"));
            EXPECT_EQ (unpacked(), (std::set<std::string> { "locked.txt", "Sub/", "Sub/locked.bin", "free.txt" }));
        }

        TEST_F (OnWindows, ArchiveThatAnotherProgramHoldsWithoutSharingIsSkipped)
        {
            addArchive ("Held.zip", { { "held.txt", "held", entryTime } });
            addArchive ("A.zip", { { "a.txt", "from A", entryTime } });
            writeManifest ("Held.zip\r\nA.zip\r\n");

            const auto marker = root / "held.marker";
            Process holder ({ fileTool(), "hold", (resources / "Held.zip").string(), marker.string() }, {}, root);
            while (! fs::exists (marker) && ! holder.hasEnded())
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            ASSERT_TRUE (fs::exists (marker)) << "the archive could not be held open";

            EXPECT_EQ (runOnCall(), 0);
            fs::remove (marker);
            EXPECT_EQ (holder.wait(), 0);
            EXPECT_EQ (unpacked(), (std::set<std::string> { "a.txt" }));
        }

        TEST_F (OnWindows, CreationModificationAndAccessTimesAllEqualTheEntryTime)
        {
            // Old files with times of now, replaced: the new files take the entries' times.
            writeFile (base / "replaced.txt", "old");
            writeFile (base / "Deep" / "Er" / "replaced.bin", "old");

            addArchive ("Times.zip",
                        {
                            { "replaced.txt", "new", entryTime },
                            { "Deep/Er/replaced.bin", std::string (50000, 'x'), laterTime, true },
                            { "Fresh\\new.txt", "fresh", laterTime },
                            { "empty.txt", "", entryTime },
                        });
            writeManifest ("Times.zip");

            ASSERT_EQ (runOnCall(), 0);

            const struct
            {
                const char* path;
                DosTime time;
            } files[] {
                { "replaced.txt", entryTime },
                { "Deep/Er/replaced.bin", laterTime },
                { "Fresh/new.txt", laterTime },
                { "empty.txt", entryTime },
            };
            for (const auto& file : files)
            {
                SCOPED_TRACE (file.path);
                const auto times = win32TimesOf (base / file.path);
                EXPECT_EQ (times.created, epochSecondsOf (file.time));
                EXPECT_EQ (times.modified, epochSecondsOf (file.time));
                EXPECT_EQ (times.accessed, epochSecondsOf (file.time));
            }
        }

        // The command line is one raw string: whatever follows the program's quoted
        // name, less leading white space, is the folder, quotes and all, with "\"
        // and "/" both separating folders.
        struct RawLineCase
        {
            const char* name;
            std::string (*tail) (const std::string& folder); // the folder as Windows names it
            bool unpacks;
        };

        void PrintTo (const RawLineCase& c, std::ostream* out) { *out << c.name; }

        std::string swapSeparators (std::string path, bool everyOther)
        {
            bool swap = true;
            for (auto& c : path)
                if (c == '\\')
                {
                    if (swap)
                        c = '/';
                    swap = everyOther ? ! swap : true;
                }
            return path;
        }

        const RawLineCase rawLineCases[] {
            { "UnquotedPathWithSpaces", [] (const std::string& f) { return f; }, true },
            { "QuotedPathWithSpacesNamesNothing", [] (const std::string& f) { return "\"" + f + "\""; }, false },
            { "QuoteAtTheStartOnlyNamesNothing", [] (const std::string& f) { return "\"" + f; }, false },
            { "LeadingWhiteSpaceIsSkipped", [] (const std::string& f) { return " \t  " + f; }, true },
            { "ForwardSlashes", [] (const std::string& f) { return swapSeparators (f, false); }, true },
            { "MixedSeparators", [] (const std::string& f) { return swapSeparators (f, true); }, true },
        };

        class RawCommandLine : public OnWindows, public ::testing::WithParamInterface<RawLineCase>
        {};

        TEST_P (RawCommandLine, NamesTheFolderExactly)
        {
            addArchive ("A.zip", { { "a.txt", "from A", entryTime } });
            writeManifest ("A.zip\r\n");
            const auto folder = root / "My Call  Folder";
            fs::rename (call, folder);

            // One word: wine-launch.sh passes it on as the whole rest of the line.
            ASSERT_EQ (run ({ GetParam().tail (platform().hostPath (folder)) }), 0);

            EXPECT_EQ (unpacked(), GetParam().unpacks ? std::set<std::string> { "a.txt" } : std::set<std::string> {});
        }

        INSTANTIATE_TEST_SUITE_P (Cases, RawCommandLine, ::testing::ValuesIn (rawLineCases), [] (const auto& info) {
            return std::string (info.param.name);
        });

    }
}
