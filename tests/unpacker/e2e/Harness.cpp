/*
 * Builds a temporary installation tree for each test, starts the program under test there as a
 * child process and follows it to its end. SetUp copies the program that the environment names
 * into the tree; run then goes through start and startCommand to a Process, which spawns the child
 * and polls for its end. Once the child's end has been collected, its raw status is kept, and from
 * then on its pid is neither waited for nor signalled. At that same moment its stderr file is
 * passed on and deleted.
 */
#include "Harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velmoor_e2e
{

    namespace
    {

        // Splits at white space and knows no quoting, so a launcher's path cannot contain a space.
        // An empty text gives no words, hence no launcher.
        std::vector<std::string> words (const std::string& text)
        {
            std::istringstream in (text);
            std::vector<std::string> result;
            for (std::string word; in >> word;)
                result.push_back (word);
            return result;
        }

        // A variable that is set but empty counts as unset.
        std::string environmentOr (const char* name, const std::string& fallback)
        {
            const char* value = std::getenv (name);
            return value != nullptr && *value != '\0' ? value : fallback;
        }

        // Long enough for a slow, shared machine; only a hung program reaches it.
        constexpr auto endOfRunBound = std::chrono::seconds (180);

        /** The settings of StopAtFileOperation.c, preloaded into a Linux program. */
        void preloadFileOperationStop (std::map<std::string, std::string>& env, const std::string& pathsHolding)
        {
#ifdef VELMOOR_STOP_SHIM_BUILT
            const auto library = environmentOr ("VELMOOR_STOP_SHIM", VELMOOR_STOP_SHIM_BUILT);
#else
            // Without a library from the build the variable has to be set, or the check below
            // throws.
            const auto library = environmentOr ("VELMOOR_STOP_SHIM", "");
#endif
            if (library.empty() || ! fs::is_regular_file (library))
                throw std::runtime_error (
                    "VELMOOR_STOP_SHIM must name the library that stops a program at a file operation");

            // Takes the place of an LD_PRELOAD that the map already holds.
            env["LD_PRELOAD"]         = library;
            env["VELMOOR_STOP_PATHS"] = pathsHolding;
        }

    } // namespace

    const Platform& Platform::current()
    {
        // Set up on the first call and shared by all tests of the process. If the setup throws,
        // the variable stays uninitialised and the next call tries again, so each test that asks
        // for the platform fails with the same message.
        static const Platform platform = [] {
            Platform p;
            p.program  = environmentOr ("VELMOOR_PROGRAM", "");
            p.launcher = words (environmentOr ("VELMOOR_LAUNCHER", ""));
            p.windows  = environmentOr ("VELMOOR_PLATFORM", "linux") == "windows";

            if (p.program.empty() || ! fs::is_regular_file (p.program))
                throw std::runtime_error ("VELMOOR_PROGRAM must name the program under test");

            return p;
        }();

        return platform;
    }

    // For Windows, /tmp/x/Call becomes Z:\tmp\x\Call, and a relative a/b becomes a\b without a
    // drive.
    std::string Platform::hostPath (const fs::path& path) const
    {
        if (! windows)
            return path.string();

        // Wine shows the Linux root as drive Z:.
        auto text = (path.is_absolute() ? "Z:" : "") + path.string();
        std::replace (text.begin(), text.end(), '/', '\\');
        return text;
    }

    Process::Process (const std::vector<std::string>& command,
                      const RunOptions& options,
                      const fs::path& defaultDirectory)
    {
        std::vector<std::string> full;

        // Root passes over file modes by means of these capabilities. Dropped from the bounding
        // set, they are gone once the next program is executed. Another user does not need this
        // step.
        if (options.withoutPermissionOverride && geteuid() == 0)
            full = { "setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--" };

        // The wrappers stand in front of the command and each executes the next one in its own
        // place, so pid ends up as that of the command itself. The "--" keeps the words that
        // follow from being read as the wrapper's options.
        if (options.fileSizeLimit.has_value())
            full.insert (full.end(), { "prlimit", "--fsize=" + std::to_string (*options.fileSizeLimit), "--" });

        full.insert (full.end(), command.begin(), command.end());

        // These pointers lead into the strings of full, which must not change from here until the
        // spawn.
        std::vector<char*> argv;
        for (auto& word : full)
            argv.push_back (const_cast<char*> (word.c_str()));
        argv.push_back (nullptr);

        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);
            // Split at the first equals sign, so A=b=c gives A the value b=c.
            const auto eq = entry.find ('=');
            if (eq != std::string::npos)
                env[entry.substr (0, eq)] = entry.substr (eq + 1);
        }
        // Zip times are read as local time, and epochSecondsOf expects UTC. This replaces the
        // machine's own zone.
        env["TZ"] = "UTC";
        if (options.stopBefore.has_value())
        {
            preloadFileOperationStop (env, options.stopBefore->pathsHolding);
            env["VELMOOR_STOP_AT"] = std::to_string (options.stopBefore->operation);
        }
        // Applied last, so a test's own settings win over the inherited ones, TZ and the preloaded
        // library.
        for (const auto& [name, value] : options.environment)
            env[name] = value;

        // All strings are in place before envp takes their addresses, since a growing vector may
        // move them.
        std::vector<std::string> envStrings;
        for (const auto& [name, value] : env)
            envStrings.push_back (name + "=" + value);
        std::vector<char*> envp;
        for (auto& s : envStrings)
            envp.push_back (s.data());
        envp.push_back (nullptr);

        const auto directory = options.workingDirectory.empty() ? defaultDirectory : options.workingDirectory;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        // Changes the folder in the child only; the test program stays where it is.
        posix_spawn_file_actions_addchdir_np (&actions, directory.c_str());
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);

        // A file, not a pipe: Wine's server, which the program may start, keeps
        // it open long after the program's end.
        std::string errorPattern = (fs::temp_directory_path() / "velmoor-e2e-stderr.XXXXXX").string();
        // mkstemp puts the unique name into the pattern. The descriptor is not needed, as the
        // child opens the file by that name. Its stdout is not redirected and stays that of the
        // test program.
        const int errorFile      = ::mkstemp (errorPattern.data());
        if (errorFile < 0)
            throw std::runtime_error ("cannot make a file for the program's stderr");
        ::close (errorFile);
        errorOutput = errorPattern;
        posix_spawn_file_actions_addopen (&actions, 2, errorOutput.c_str(), O_WRONLY | O_APPEND, 0);

        // Looks the first word up on the PATH, as setpriv, prlimit or a launcher may come without
        // a folder. The error is the return value, not errno.
        const int error = posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy (&actions);

        if (error != 0)
        {
            // The destructor does not run for an object whose constructor throws, so the file has
            // to be removed here.
            fs::remove (errorOutput);
            throw std::runtime_error ("cannot start " + full.front() + ": " + std::strerror (error));
        }
    }

    Process::~Process()
    {
        // A child whose end was never collected is killed, which works on a stopped one too, and
        // then waited for so that no zombie is left.
        if (! status.has_value() && pid > 0)
        {
            ::kill (pid, SIGKILL);
            int ignored = 0;
            ::waitpid (pid, &ignored, 0);
            passOnErrorOutput();
        }
    }

    void Process::passOnErrorOutput()
    {
        std::ifstream in (errorOutput, std::ios::binary);

        for (std::string line; std::getline (in, line);)
        {
            std::cerr << line << '\n';

            if (line.find ("JUCE Assertion failure") != std::string::npos)
                ADD_FAILURE() << "the program logged: " << line;
        }

        // The form with an error code does not throw, which matters because the destructor comes
        // through here.
        std::error_code ignored;
        fs::remove (errorOutput, ignored);
    }

    bool Process::hasEnded()
    {
        if (status.has_value())
            return true;

        int raw = 0;
        // Gives 0 while the child runs and -1 on an error. Both count as not ended, so wait goes
        // on until its bound.
        if (::waitpid (pid, &raw, WNOHANG) != pid)
            return false;

        status = raw;
        passOnErrorOutput();
        return true;
    }

    // Polls instead of blocking, so that the bound can be kept. A program held still has not
    // ended: after waitUntilStopped it has to be continued or killed through signal, or this runs
    // into the bound. A return of -1 comes with a failure already reported.
    int Process::wait()
    {
        const auto deadline = std::chrono::steady_clock::now() + endOfRunBound;

        while (! hasEnded())
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ADD_FAILURE() << "the program did not end";
                ::kill (pid, SIGKILL);
                int raw = 0;
                ::waitpid (pid, &raw, 0);
                // Tells the destructor and later calls that the child has been collected.
                status = raw;
                passOnErrorOutput();
                return -1;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

        if (WIFSIGNALED (*status))
        {
            ADD_FAILURE() << "the program was ended by signal " << WTERMSIG (*status);
            return -1;
        }

        return WEXITSTATUS (*status);
    }

    bool Process::waitUntilStopped()
    {
        const auto deadline = std::chrono::steady_clock::now() + endOfRunBound;

        while (! status.has_value())
        {
            int raw            = 0;
            // WUNTRACED makes waitpid report a stop as well as an end. Each stop is reported once,
            // so a second call without continuing the program finds no change and waits on.
            const auto changed = ::waitpid (pid, &raw, WNOHANG | WUNTRACED);

            if (changed == pid && WIFSTOPPED (raw))
                return true;

            if (changed == pid)
            {
                // The child ended without stopping. Its status is kept, so that a later wait can
                // still return it.
                status = raw;
                passOnErrorOutput();
                break;
            }

            if (std::chrono::steady_clock::now() > deadline)
            {
                ADD_FAILURE() << "the program neither stopped nor ended";
                ::kill (pid, SIGKILL);
                ::waitpid (pid, &raw, 0);
                status = raw;
                passOnErrorOutput();
                break;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        return false;
    }

    void Process::signal (int number)
    {
        // After the end has been collected the system may give the pid to another process, which
        // must not get the signal.
        if (! status.has_value())
            ::kill (pid, number);
    }

    long long epochSecondsOf (const DosTime& t)
    {
        std::tm tm {};
        tm.tm_year = t.year - 1900;
        tm.tm_mon  = t.month - 1;
        tm.tm_mday = t.day;
        tm.tm_hour = t.hour;
        tm.tm_min  = t.minute;
        // Zip times count seconds in steps of two, so 5 becomes 4.
        tm.tm_sec  = t.second / 2 * 2;
        // Reads the fields as UTC whatever the zone of the test program, to match the TZ given to
        // the child.
        return (long long) timegm (&tm);
    }

    void UnpackerTree::SetUp()
    {
        std::string pattern = (fs::temp_directory_path() / "velmoor-e2e.XXXXXX").string();

        if (::mkdtemp (pattern.data()) == nullptr)
            throw std::runtime_error ("cannot make a temporary folder");

        // Readable by all: some cases run the program without root's overrides.
        root = pattern;
        fs::permissions (root, fs::perms (0755));
        base      = root / "Base";
        bin       = base / "Suite" / "bin";
        call      = root / "Call";
        resources = call / "Resources";
        fs::create_directories (bin);
        fs::create_directories (resources);
        fs::create_directories (root / "home");

        programCopy = bin / platform().program.filename();
        fs::copy_file (platform().program, programCopy, fs::copy_options::overwrite_existing);
        // Makes the copy runnable whatever the mode of the source file.
        fs::permissions (programCopy, fs::perms (0755));
    }

    void UnpackerTree::TearDown()
    {
        std::error_code ignored;

        // A test may leave folders without access rights, and remove_all could not empty those.
        // The rights are added before the iterator moves on, which is when it opens the folder.
        // Links are left out, since the change would reach the folder they point to, perhaps
        // outside the tree.
        for (auto it = fs::recursive_directory_iterator (root, ignored); it != fs::recursive_directory_iterator();
             it.increment (ignored))
            if (it->is_directory (ignored) && ! it->is_symlink (ignored))
                fs::permissions (it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);

        fs::remove_all (root, ignored);
    }

    void UnpackerTree::writeFile (const fs::path& path, const std::string& content) const
    {
        fs::create_directories (path.parent_path());
        std::ofstream out (path, std::ios::binary | std::ios::trunc);
        out << content;

        if (! out)
            throw std::runtime_error ("cannot write " + path.string());
    }

    std::string UnpackerTree::readFile (const fs::path& path)
    {
        // A missing file reads as empty text, so a test for an empty file has to check that it
        // exists as well.
        std::ifstream in (path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

    void UnpackerTree::writeManifest (const std::string& bytes) const
    {
        writeFile (resources / "windows.manifest", bytes);
    }

    void UnpackerTree::addArchive (const std::string& manifestName, const std::vector<ZipEntrySpec>& entries) const
    {
        // The name may contain folders, which are then made below Resources.
        auto path = resources / manifestName;
        fs::create_directories (path.parent_path());
        writeZip (path, entries);
    }

    std::set<std::string> UnpackerTree::listTree (const fs::path& folder)
    {
        std::set<std::string> result;

        if (! fs::exists (folder))
            return result;

        for (auto it = fs::recursive_directory_iterator (folder); it != fs::recursive_directory_iterator(); ++it)
        {
            const auto relative = fs::relative (it->path(), folder).generic_string();

            // Leaves out the folder at the top level and what lies in it, but not a name such as
            // Suite2.
            if (relative == "Suite" || relative.rfind ("Suite/", 0) == 0)
                continue;

            // A link to a folder is listed without the slash, and the iterator does not go into
            // it.
            result.insert (it->is_directory() && ! it->is_symlink() ? relative + "/" : relative);
        }

        return result;
    }

    std::set<std::string> UnpackerTree::everythingUnderRoot() const
    {
        auto all = listTree (root);
        std::set<std::string> result;

        for (const auto& path : all)
        {
            // Seen from the root the program's folder is Base/Suite/, which listTree does not
            // leave out. Folders end in a slash, so Call/ and home/ drop out themselves; a tree
            // that nothing has touched gives just Base/.
            const bool ours
                = path.rfind ("Call/", 0) == 0 || path.rfind ("home/", 0) == 0 || path.rfind ("Base/Suite/", 0) == 0;
            if (! ours)
                result.insert (path);
        }

        return result;
    }

    FileTimes UnpackerTree::timesOf (const fs::path& path)
    {
        struct stat info
        {};

        // A path that cannot be read gives zero for both times. Links are followed.
        if (::stat (path.c_str(), &info) != 0)
            return {};

        return { (long long) info.st_mtime, (long long) info.st_atime };
    }

    std::unique_ptr<Process> UnpackerTree::startCommand (const std::vector<std::string>& command,
                                                         const RunOptions& options) const
    {
        auto withHome = options;
        // emplace does nothing if the options already hold a HOME.
        withHome.environment.emplace ("HOME", (root / "home").string());
        return std::make_unique<Process> (command, withHome, root);
    }

    std::unique_ptr<Process> UnpackerTree::start (const std::vector<std::string>& arguments,
                                                  const RunOptions& options) const
    {
        std::vector<std::string> command = platform().launcher;
        command.push_back (programCopy.string());
        command.insert (command.end(), arguments.begin(), arguments.end());
        return startCommand (command, options);
    }

    int UnpackerTree::run (const std::vector<std::string>& arguments, const RunOptions& options) const
    {
        // The Process lives until the end of this statement, so it is destroyed after wait has
        // returned.
        return start (arguments, options)->wait();
    }

    unsigned long long UnpackerTree::fileOperationsOfARun (const std::string& pathsHolding,
                                                           const std::map<std::string, std::string>& environment) const
    {
        const auto countFile = root / "file-operations.count";
        RunOptions options;
        options.environment = environment;
        // The same library as for a stop, but VELMOOR_STOP_AT is not set here and a file for the
        // count is named instead.
        preloadFileOperationStop (options.environment, pathsHolding);
        options.environment["VELMOOR_STOP_COUNT"] = countFile.string();

        // A run that failed may have ended early, and its count would not stand for a full one.
        if (runOnCall (options) != 0)
            throw std::runtime_error ("the counting run did not end with status 0");

        // Stays 0 if no count file was written.
        unsigned long long count = 0;
        std::ifstream (countFile) >> count;
        fs::remove (countFile);
        return count;
    }

}
