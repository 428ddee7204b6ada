// Every file the program writes is on the disk before it exits, and a
// replacement's data before it takes the old file's place: read from the
// program's own system calls, as strace records them, while four threads
// write new files and replace old ones.
#include "Harness.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

#include <unistd.h>

namespace velmoor_e2e
{
    namespace
    {

        const DosTime entryTime { 2024, 2, 3, 4, 5, 6 };

        // The calls that change a file or its name, and those that sync, in the
        // order strace saw them: a change counts from the line where it ended,
        // a sync from the line where it began, so that only a sync that began
        // after a change had ended covers it.
        struct Calls
        {
            struct Change
            {
                size_t line;
                std::string path; // for a move or a link, where it goes
                std::string from; // for a move, the file moved
            };

            // A rename is noted in both lists: as a change of the name it goes to, and as a move
            // that also keeps the name it came from.
            std::vector<Change> changes, moves;
            std::vector<size_t> fileSystemSyncs;              // syncfs
            std::map<std::string, std::vector<size_t>> syncs; // fsync, fdatasync, by path

            static Calls read (const fs::path& trace, const std::string& below)
            {
                Calls calls;
                std::ifstream in (trace);
                // Keyed by the id at the start of the line, since a thread can have just one call
                // open at a time while lines of other threads come between.
                std::map<std::string, std::string> pending; // pid -> the start of its unfinished call
                std::map<std::string, size_t> pendingLine;
                const std::regex unfinished (R"(^(\d+) +(.*) <unfinished \.\.\.>$)");
                const std::regex resumed (R"(^(\d+) +<\.\.\. (\w+) resumed>(.*)$)");
                const std::regex whole (R"(^(\d+) +(\w+)\((.*)\) += (-?\d+).*$)");
                size_t number = 0;

                for (std::string line; std::getline (in, line); ++number)
                {
                    std::smatch m;
                    size_t began = number;

                    if (std::regex_match (line, m, unfinished))
                    {
                        // The first half of a split call. A sync is noted here at once, because
                        // this is the line where it began; a change has to wait for the second
                        // half.
                        pending[m[1]]     = m[2];
                        pendingLine[m[1]] = number;
                        calls.noteSync (m[2], number, below);
                        continue;
                    }

                    if (std::regex_match (line, m, resumed))
                    {
                        began = pendingLine[m[1]];
                        line  = m[1].str() + " " + pending[m[1]] + m[3].str();
                    }

                    // Lines that are not finished calls, such as those about signals, drop out
                    // here, and so do calls with a negative result, which count as no change.
                    if (! std::regex_match (line, m, whole) || std::stoll (m[4]) < 0)
                        continue;

                    // A split call has begun on an earlier line and its sync is noted already;
                    // noting it again here would move it to its end, where it could seem to cover
                    // a change that ended while it ran.
                    if (began == number)
                        calls.noteSync (m[2].str() + "(" + m[3].str(), number, below);

                    calls.noteChange (m[2], m[3], number, below);
                }

                return calls;
            }

            // The paths below the destination that the arguments name, as
            // strings or as the files of descriptors.
            static std::vector<std::string> pathsIn (const std::string& arguments, const std::string& below)
            {
                std::vector<std::string> paths;
                // Takes absolute paths from "quoted" strings and from the <path> that strace puts
                // behind a descriptor. As below ends in a slash, a neighbour such as /x/Base2 is
                // not taken for a part of /x/Base.
                const std::regex quoted (R"([<"](/[^>"]*)[>"])");
                for (std::sregex_iterator it (arguments.begin(), arguments.end(), quoted), end; it != end; ++it)
                    if ((*it)[1].str().rfind (below, 0) == 0)
                        paths.push_back ((*it)[1]);
                return paths;
            }

            void
            noteChange (const std::string& call, const std::string& arguments, size_t line, const std::string& below)
            {
                const auto paths = pathsIn (arguments, below);
                if (paths.empty())
                    return;

                if (call == "rename" || call == "renameat" || call == "renameat2" || call == "linkat")
                {
                    // The target is the last path of the call and the source the first. A link
                    // leaves its source in place, so it counts as a change but not as a move.
                    changes.push_back ({ line, paths.back(), {} });
                    if (call != "linkat" && paths.size() >= 2)
                        moves.push_back ({ line, paths.back(), paths.front() });
                }
                else if (call == "write" || call == "pwrite64" || call == "writev" || call == "ftruncate"
                         || call == "utimensat")
                {
                    // The descriptor is the first argument, so its file is the first path; the
                    // quoted data after it might contain a path of its own.
                    changes.push_back ({ line, paths.front(), {} });
                }
            }

            void noteSync (const std::string& started, size_t line, const std::string& below)
            {
                // The text may be cut off before its closing bracket, so the name is what stands
                // before the first bracket and the paths are looked for in the rest.
                const auto open  = started.find ('(');
                const auto call  = started.substr (0, open);
                const auto paths = pathsIn (started.substr (open + 1), below);
                if (paths.empty())
                    return;

                if (call == "syncfs")
                    fileSystemSyncs.push_back (line);
                else if (call == "fsync" || call == "fdatasync")
                    syncs[paths.front()].push_back (line);
            }

            bool anyBetween (const std::vector<size_t>& lines, size_t after, size_t before) const
            {
                return std::any_of (lines.begin(), lines.end(), [&] (size_t l) { return l > after && l < before; });
            }

            bool syncOfBetween (const std::string& path, size_t after, size_t before) const
            {
                // Looked up with find, as the subscript would add an entry and cannot be used on a
                // const map. A path that was never synced gives false.
                const auto own = syncs.find (path);
                return own != syncs.end() && anyBetween (own->second, after, before);
            }

            // The file's data before the line.
            bool dataSyncedBetween (const std::string& path, size_t after, size_t before) const
            {
                return anyBetween (fileSystemSyncs, after, before) || syncOfBetween (path, after, before);
            }

            // The file and the folder that names it, after its last change.
            bool fileAndNameSyncedAfter (const std::string& path, size_t after) const
            {
                const auto folder = fs::path (path).parent_path().string();
                return anyBetween (fileSystemSyncs, after, SIZE_MAX)
                       || (syncOfBetween (path, after, SIZE_MAX) && syncOfBetween (folder, after, SIZE_MAX));
            }

            size_t lastChangeOf (const std::string& path) const
            {
                // Stays 0 for a path without a noted change, which the test takes as never
                // written.
                size_t last = 0;
                for (const auto& c : changes)
                    if (c.path == path)
                        last = std::max (last, c.line);
                return last;
            }
        };

        bool onThePath (const std::string& program)
        {
            const char* path    = std::getenv ("PATH");
            std::string folders = path != nullptr ? path : "";
            for (size_t start = 0; start <= folders.size();)
            {
                // The last folder has no colon after it, so the length of the text stands in for
                // npos. For "/usr/bin:/bin" the pieces are 0 to 8 and 9 to 13, and start becomes
                // 14, which ends the loop. Empty pieces are passed over, so an unset PATH gives
                // false.
                const auto end = std::min (folders.find (':', start), folders.size());
                if (end > start && ::access ((folders.substr (start, end - start) + "/" + program).c_str(), X_OK) == 0)
                    return true;
                start = end + 1;
            }
            return false;
        }

        class Durability : public UnpackerTree
        {};

        TEST_F (Durability, EveryFileIsOnTheDiskBeforeTheEndAndEveryReplacementBeforeItsMove)
        {
            if (platform().windows)
                GTEST_SKIP() << "strace follows a Linux program";
            if (! onThePath ("strace"))
                GTEST_SKIP() << "strace is not installed (scripts/deps/unpacker.txt has it)";

            // Forty files over four folders. Those with i divisible by 5 replace an old file, 8 in
            // all, and the four of 3 MiB (0, 10, 20 and 30) are among them; the rest are new and
            // between 1097 and 4783 bytes long.
            std::vector<ZipEntrySpec> entries;
            std::set<std::string> replaced;

            for (int i = 0; i < 40; ++i)
            {
                const auto name = "Set" + std::to_string (i % 4) + "/file" + std::to_string (i) + ".bin";
                // Some files over a megabyte, whose write-back starts as they are written.
                entries.push_back ({ name,
                                     noisy (i % 10 == 0 ? (size_t) (3 << 20) : (size_t) (1000 + i * 97), (unsigned) i),
                                     entryTime,
                                     i % 2 == 0 });
                if (i % 5 == 0)
                {
                    // Written by the test before strace starts, so these writes are not in the
                    // trace and cannot pass for the program's own.
                    writeFile (base / name, "old " + name);
                    replaced.insert (name);
                }
            }

            addArchive ("Library.zip", entries);
            writeManifest ("Library.zip");

            // Kept outside base, or the trace would turn up among the unpacked files.
            const auto trace = root / "calls.strace";
            RunOptions options;
            options.environment["VELMOOR_DECODER_THREADS"] = "4";
            // The parser depends on these options: -f follows the threads and puts their ids in
            // front of the lines, and -y adds the paths to the descriptors. The list of calls has
            // to contain each name that noteChange and noteSync look for, else such a call never
            // reaches the trace.
            const std::vector<std::string> command { "strace",
                                                     "-f",
                                                     "-qq",
                                                     "-y",
                                                     "-o",
                                                     trace.string(),
                                                     "-e",
                                                     "trace=write,pwrite64,writev,ftruncate,utimensat,rename,renameat,"
                                                     "renameat2,linkat,fsync,fdatasync,syncfs",
                                                     programCopy.string(),
                                                     call.string() };
            ASSERT_EQ (startCommand (command, options)->wait(), 0);

            // strace shows the files of descriptors with symbolic links resolved, so the prefix
            // has to be resolved as well, for instance when the temporary folder is itself reached
            // through a link.
            const auto below = fs::canonical (base).string() + "/";
            const auto calls = Calls::read (trace, below);
            size_t files     = 0;

            for (const auto& path : unpacked())
            {
                if (path.back() == '/')
                    continue;

                ++files;
                const auto full = below + path;
                // For a replaced file this is normally the move itself, which is noted under the
                // new name, so the sync has to follow the move.
                const auto last = calls.lastChangeOf (full);
                EXPECT_GT (last, 0u) << path << ": no call of the run wrote it";
                EXPECT_TRUE (calls.fileAndNameSyncedAfter (full, last))
                    << path << " is not synced after its last change";
            }

            EXPECT_EQ (files, entries.size());

            size_t moves = 0;
            for (const auto& move : calls.moves)
            {
                // The data was written under the source's name, so its last change and its sync
                // are looked up there, and the sync must lie between that change and the move.
                const auto written = calls.lastChangeOf (move.from);
                EXPECT_TRUE (calls.dataSyncedBetween (move.from, written, move.line))
                    << move.path << " took the old file's place before its data was synced";
                // Cutting off the prefix is sound because pathsIn lets through only paths that
                // start with it. Moves to other names are checked for their sync too but not
                // counted.
                moves += replaced.count (move.path.substr (below.size())) != 0 ? 1 : 0;
            }

            EXPECT_EQ (moves, replaced.size()) << "each replacement is one move over its old file";
        }

    }
}
