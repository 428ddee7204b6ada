// Runs a parsed script on a back end and prints one result per line.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "script.h"

namespace corvane::ctl {

struct ScriptOptions {
    bool json = false;
    size_t deviceIndex = 0;           // which interface path "open" uses
    std::optional<std::string> path;  // a device path given instead of the lookup
};

class ScriptRunner {
public:
    ScriptRunner(Backend& backend, ScriptOptions options, std::ostream& out, std::ostream& err);
    ~ScriptRunner();

    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // Runs the lines in order and stops at the first one that cannot be
    // carried out. Returns 0 when every line ran, 1 otherwise. Whatever is
    // still pending at the end is cancelled and collected, and every handle
    // the script left open is closed.
    int run(const std::vector<ScriptLine>& lines);

private:
    struct Pending {
        OpId op;
        ScriptOp kind;
        std::string handle;
        int line;
    };

    // An error that stops the script; result is printed with it when the
    // line got as far as an I/O result.
    struct LineError {
        std::string message;
        std::optional<IoResult> result;
    };

    void execute(const ScriptLine& line);
    void executeOpen(const ScriptLine& line);
    void executeClose(const ScriptLine& line);
    void executeIo(const ScriptLine& line);
    void executeWait(const ScriptLine& line);
    void executeCancel(const ScriptLine& line);
    void executeFrames(const ScriptLine& line);
    void executeUnplug(const ScriptLine& line);

    OpId start(const ScriptLine& line, HandleId handle);
    HandleId handleFor(const ScriptLine& line) const;
    const std::string& devicePath();
    void needSimulation(const ScriptLine& line) const;

    struct Printed;
    void print(const Printed& printed);
    void printError(const ScriptLine& line, const LineError& error);
    void cleanUp();

    Backend& backend_;
    ScriptOptions options_;
    std::ostream& out_;
    std::ostream& err_;
    std::optional<std::string> devicePath_;
    std::map<std::string, HandleId> handles_;
    std::map<std::string, Pending> pending_;
};

}  // namespace corvane::ctl
