#pragma once

// Runs the real unpacker program in a temporary installation tree:
//
//   <root>/Base/Suite/bin/<program>   the program, copied; Base is where it unpacks
//   <root>/Call/Resources/            windows.manifest and the archives
//
// Which program and how it is started come from the environment, so the same
// cases run against the Linux build and against the Windows build under Wine:
//   VELMOOR_PROGRAM    the program to copy and run (required)
//   VELMOOR_LAUNCHER   words put before it, e.g. "wine" (default: none)
//   VELMOOR_PLATFORM   "linux" or "windows": whose behaviour to expect
//                      (default: linux)
//   VELMOOR_STOP_SHIM  the library that holds a Linux program still at a file
//                      operation (StopAtFileOperation.c; default: the one built
//                      beside the harness); only RunOptions::stopBefore needs it
#include "ZipWriter.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmoor_e2e
{

    namespace fs = std::filesystem;

    struct Platform
    {
        fs::path program;
        std::vector<std::string> launcher;
        bool windows = false;

        /** The path as the program under test names it. */
        std::string hostPath (const fs::path&) const;

        static const Platform& current();
    };

    /** Holds the program still (SIGSTOP, every thread) just before its
    operation-th change of a file (a write, sync, rename, link or
    truncation; removals are not counted) whose path holds pathsHolding, counted from 1. Linux only. */
    struct StopBeforeFileOperation
    {
        std::string pathsHolding;
        unsigned long long operation = 1;
    };

    struct RunOptions
    {
        fs::path workingDirectory;                       // default: the tree's root
        bool withoutPermissionOverride = false;          // run without root's power to ignore file modes
        std::optional<unsigned long long> fileSizeLimit; // bytes; a write past it ends the program
        std::map<std::string, std::string> environment;
        std::optional<StopBeforeFileOperation> stopBefore;
    };

    /** A started program. What it writes to stderr is kept in a file and passed
    on once it has ended; an assertion the program logged there (velmoor logs
    them in every build) fails the test. */
    class Process
    {
    public:
        Process (const std::vector<std::string>& command, const RunOptions&, const fs::path& defaultDirectory);
        ~Process();

        Process (const Process&)            = delete;
        Process& operator= (const Process&) = delete;

        /** Waits for the end and returns the exit status; a signal, or no end
        within a generous bound, is reported as a failure. */
        int wait();

        /** Waits until the program is held still (true) or has ended (false). */
        bool waitUntilStopped();

        void signal (int number);
        bool hasEnded();

    private:
        void passOnErrorOutput();

        pid_t pid = -1;
        std::optional<int> status;
        fs::path errorOutput;
    };

    /** Seconds since the epoch of a zip entry time, which the program reads as
    local time (the tests run with TZ=UTC). */
    long long epochSecondsOf (const DosTime&);

    struct FileTimes
    {
        long long modified = 0, accessed = 0;
    };

    class UnpackerTree : public ::testing::Test
    {
    public:
        void SetUp() override;
        void TearDown() override;

        const Platform& platform() const { return Platform::current(); }

        fs::path root, base, bin, call, resources, programCopy;

        void writeFile (const fs::path&, const std::string& content) const;
        static std::string readFile (const fs::path&);
        void writeManifest (const std::string& bytes) const;
        void addArchive (const std::string& manifestName, const std::vector<ZipEntrySpec>&) const;

        /** Every file and folder below a folder, relative to it, folders ending in
        "/"; the program's own folder Suite/ left out. */
        static std::set<std::string> listTree (const fs::path& folder);
        std::set<std::string> unpacked() const { return listTree (base); }
        std::set<std::string> everythingUnderRoot() const;
        static FileTimes timesOf (const fs::path&);

        /** Any command, started as the program is: from the tree's root, with
        the tree's home folder as HOME unless the options give another. */
        std::unique_ptr<Process> startCommand (const std::vector<std::string>& command, const RunOptions& = {}) const;

        /** The command line, given as the words that the launcher passes on. */
        std::unique_ptr<Process> start (const std::vector<std::string>& arguments, const RunOptions& = {}) const;
        int run (const std::vector<std::string>& arguments, const RunOptions& = {}) const;

        /** Runs the usual call to its end and returns how many of the file
        operations that RunOptions::stopBefore counts it made on paths holding
        the text. */
        unsigned long long fileOperationsOfARun (const std::string& pathsHolding,
                                                 const std::map<std::string, std::string>& environment = {}) const;

        /** The usual call: the Call folder's path as the only argument. */
        int runOnCall (const RunOptions& options = {}) const { return run ({ platform().hostPath (call) }, options); }
    };

}
