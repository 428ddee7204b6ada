/*
 * Runs the corvane-ctl program as a separate process and hands back its exit status and both
 * output streams. runScript adds the script options and passes on to runTool, which writes the
 * input to a file, builds a quoted shell command with redirections, runs it to the end and reads
 * the output files back. Those files and the ones made by writeTempFile share one scratch folder,
 * created on first use and removed when the test program exits. ToolRun::jsonLines then turns the
 * captured output into objects for the tests.
 */
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ctltest {
namespace {

// Wraps the text in single quotes, inside which the shell changes nothing, so pipe names such as
// \129 arrive intact. A single quote has to close the string, appear escaped and open it again:
// it's becomes 'it'\''s'.
std::string quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Binary mode keeps the bytes as the tool wrote them. A file that cannot be opened gives an empty
// string, not an error.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One scratch folder per test program.
const std::filesystem::path& scratch()
{
    static const std::filesystem::path folder = [] {
        // mkdtemp replaces the six X characters in place, so the template must be a writable
        // string and the path is taken from it after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-ctl-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return std::filesystem::path(pattern);
    }();
    // Constructed after folder and therefore destroyed before it, so the path is still valid in
    // the destructor. The error_code form of remove_all is used because an exception leaving a
    // destructor would end the program.
    static const struct Remover {
        ~Remover()
        {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } remover;
    return folder;
}

}  // namespace

// A line that does not parse is recorded as a test failure and left out, which moves later lines
// to lower indexes. Callers should check the number of lines before they index.
std::vector<nlohmann::json> ToolRun::jsonLines() const
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        try {
            lines.push_back(nlohmann::json::parse(line));
        } catch (const std::exception& error) {
            ADD_FAILURE() << "not a JSON line: " << line << " (" << error.what() << ")";
        }
    }
    return lines;
}

std::string writeTempFile(const std::string& name, const std::string& text)
{
    const auto path = scratch() / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Using a name twice overwrites the earlier file.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

ToolRun runTool(const std::vector<std::string>& args, const std::string& input)
{
    // Gives each run its own three files, run1.in, run1.out, run1.err and so on, so an earlier
    // run's output is not overwritten.
    static int counter = 0;
    const std::string stem = "run" + std::to_string(++counter);
    const auto in = scratch() / (stem + ".in");
    const auto out = scratch() / (stem + ".out");
    const auto err = scratch() / (stem + ".err");
    std::ofstream(in, std::ios::binary) << input;
    std::string command = quote(CORVANE_CTL_EXE);
    for (const auto& arg : args) command += " " + quote(arg);
    // The redirection signs stay outside the quotes so that the shell acts on them; just the paths
    // are quoted.
    command += " <" + quote(in.string()) + " >" + quote(out.string()) + " 2>" + quote(err.string());
    const int status = std::system(command.c_str());
    ToolRun run;
    // A normal exit gives its own code. Death by a signal is mapped to 128 plus the signal number,
    // as shells do, so signal 11 gives 139 and cannot be mistaken for the tool's own 0, 1 or 2.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

ToolRun runScript(const std::string& script, const std::vector<std::string>& options)
{
    std::vector<std::string> args = options;
    // The options come first because --sim and its like belong in front of the command; the final
    // - makes the tool read the script from standard input.
    args.insert(args.end(), {"--json", "script", "-"});
    return runTool(args, script);
}

// High half of the byte first: 0xA5 gives digits[10] and digits[5], "a5". Small values keep their
// leading zero, so offset n is at character 2n.
std::string hexOf(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace ctltest
