/*
 * Carries out parsed script lines one after another on a Backend and prints their results. Names
 * from the script lead to back-end ids through two maps: open adds to handles_ and close removes
 * from it, an I/O line with as= adds to pending_ and wait removes from it. An operation that
 * completes with a failure status is a result like any other and the run goes on; a LineError,
 * thrown when a line cannot be carried out, stops it. At the end cleanUp takes back the operations
 * left and closes the handles left.
 */
#include "script_runner.h"

#include <nlohmann/json.hpp>

#include <ostream>

#include "protocol.h"
#include "session.h"
#include "status.h"

namespace corvane::ctl {

// What one executed line prints.
struct ScriptRunner::Printed {
    // A reference, so the line must outlive this; in run() it belongs to the caller's vector.
    const ScriptLine& line;
    IoResult result;
    // Members with an initializer of their own may be left out of a Printed{...}.
    std::string data{};  // hex
    bool pending = false;
    std::optional<std::string> of{};   // wait: the operation that finished
    std::optional<uint64_t> timeUs{};  // frames: simulated time afterwards
    std::optional<std::string> error{};
};

namespace {

// Bytes of a result worth showing: for a control code the information bytes
// of the output, for a read the whole buffer.
std::string dataOf(ScriptOp kind, const IoResult& result)
{
    if (kind == ScriptOp::Read) return toHex(result.buffer);
    if (kind == ScriptOp::Ioctl) return toHex(result.buffer.data(), result.returnedLength());
    return "";
}

IoResult success()
{
    return IoResult{};
}

// A bare endpoint address names its pipe as on the command line (129 and 0x81
// are \129): appended as it stands it would run into the interface path. Any
// other name is appended exactly as written, for trying the driver's parsing.
std::string pipeOf(const std::optional<std::string>& pipe)
{
    if (!pipe) return "";
    // Only a bare number goes through pipeName: 0x81 becomes \129, but \0x81 stays as written,
    // whereas pipeName would turn that into \129 too.
    if (!pipe->empty() && (*pipe)[0] != '\\' && parseNumber(*pipe, UINT32_MAX)) return pipeName(*pipe);
    return *pipe;
}

// Shortens long data for the human-readable form.
std::string shortData(const std::string& hex)
{
    constexpr size_t kShown = 128;  // 64 bytes
    if (hex.size() <= kShown) return hex;
    // There are two digits a byte: 200 digits print as the first 128 and "... (100 bytes)".
    return hex.substr(0, kShown) + "... (" + std::to_string(hex.size() / 2) + " bytes)";
}

}  // namespace

ScriptRunner::ScriptRunner(Backend& backend, ScriptOptions options, std::ostream& out, std::ostream& err)
    : backend_(backend), options_(options), out_(out), err_(err)
{}

// Finds nothing to do after a normal run(), which has emptied both maps. It matters when an
// exception other than LineError leaves run(). The back end and the error stream must therefore
// outlive the runner.
ScriptRunner::~ScriptRunner()
{
    cleanUp();
}

int ScriptRunner::run(const std::vector<ScriptLine>& lines)
{
    for (const auto& line : lines) {
        try {
            execute(line);
        } catch (const LineError& error) {
            printError(line, error);
            cleanUp();
            return 1;
        }
    }
    cleanUp();
    return 0;
}

void ScriptRunner::execute(const ScriptLine& line)
{
    switch (line.op) {
    case ScriptOp::Open: return executeOpen(line);
    case ScriptOp::Close: return executeClose(line);
    case ScriptOp::Ioctl:
    case ScriptOp::Read:
    case ScriptOp::Write: return executeIo(line);
    case ScriptOp::Wait: return executeWait(line);
    case ScriptOp::Cancel: return executeCancel(line);
    case ScriptOp::Frames: return executeFrames(line);
    case ScriptOp::Unplug: return executeUnplug(line);
    }
}

const std::string& ScriptRunner::devicePath()
{
    if (!devicePath_) {
        // Kept for the whole script: an open after an unplug goes to the same
        // path and reports what the system says about it.
        try {
            devicePath_ = Session(backend_, options_.deviceIndex, options_.path).devicePath();
        } catch (const CtlError& error) {
            throw LineError{error.what(), std::nullopt};
        }
    }
    return *devicePath_;
}

void ScriptRunner::executeOpen(const ScriptLine& line)
{
    // Checked before the back end is asked: a second id under the same name would replace the
    // first in the map, and the first would never be closed.
    if (handles_.count(line.handle)) throw LineError{"handle " + line.handle + " is already open", std::nullopt};
    auto opened = backend_.open(devicePath() + pipeOf(line.pipe));
    // A failed open is printed but not stored, so the name stays free, and a later I/O or close
    // line that uses it stops the script with "is not open".
    if (opened.handle) handles_[line.handle] = *opened.handle;
    print(Printed{line, opened.result});
}

void ScriptRunner::executeClose(const ScriptLine& line)
{
    const HandleId handle = handleFor(line);
    backend_.close(handle);
    // Frees the name for another open. Operations started on the handle stay in pending_ under
    // their own names.
    handles_.erase(line.handle);
    print(Printed{line, success()});
}

HandleId ScriptRunner::handleFor(const ScriptLine& line) const
{
    const auto found = handles_.find(line.handle);
    if (found == handles_.end()) throw LineError{"handle " + line.handle + " is not open", std::nullopt};
    return found->second;
}

OpId ScriptRunner::start(const ScriptLine& line, HandleId handle)
{
    switch (line.op) {
    case ScriptOp::Ioctl: return backend_.startIoctl(handle, line.code, line.input, line.outputLength);
    case ScriptOp::Read: return backend_.startRead(handle, line.length);
    default: return backend_.startWrite(handle, line.data);
    }
}

void ScriptRunner::executeIo(const ScriptLine& line)
{
    const HandleId handle = handleFor(line);
    // Must come before start(): an operation started under a taken name would overwrite the older
    // entry, whose id would be lost to wait and cleanUp.
    if (line.as && pending_.count(*line.as))
        throw LineError{"operation " + *line.as + " is already pending", std::nullopt};
    const OpId op = start(line, handle);
    if (line.as) {
        pending_[*line.as] = Pending{op, line.op, line.handle, line.line};
        // Shows the state just after the start. The entry stays in pending_ whatever that state
        // is, and a wait line collects the result.
        const IoResult now = backend_.peek(op);
        print(Printed{line, now, dataOf(line.op, now), true});
        return;
    }
    // No value means that the operation cannot finish. The message is built before takeBack runs,
    // because a braced list is evaluated from left to right.
    auto result = backend_.collect(op);
    if (!result) {
        // Nothing can complete it: take it back so the tool does not hang.
        throw LineError{std::string(scriptOpName(line.op)) + " on " + line.handle +
                            " cannot finish: " + backend_.whyUnfinished() + "; cancelled",
                        backend_.takeBack(op)};
    }
    print(Printed{line, *result, dataOf(line.op, *result)});
}

void ScriptRunner::executeWait(const ScriptLine& line)
{
    const auto found = pending_.find(line.target);
    if (found == pending_.end()) throw LineError{"no pending operation " + line.target, std::nullopt};
    // A copy, because erasing the entry below ends the life of what found refers to, while
    // pending.kind is still needed for printing.
    const Pending pending = found->second;
    auto result = backend_.collect(pending.op);
    // The entry stays in pending_, so cleanUp takes the operation back once this error has stopped
    // the script.
    if (!result)
        throw LineError{"operation " + line.target + " (line " + std::to_string(pending.line) +
                            ") cannot finish: " + backend_.whyUnfinished() + "; cancel it first",
                        std::nullopt};
    pending_.erase(found);
    print(Printed{line, *result, dataOf(pending.kind, *result), false, std::string(scriptOpName(pending.kind))});
}

void ScriptRunner::executeCancel(const ScriptLine& line)
{
    const auto found = pending_.find(line.target);
    if (found == pending_.end()) throw LineError{"no pending operation " + line.target, std::nullopt};
    // The entry is kept, so a later wait can collect the operation; without one, cleanUp takes it
    // back.
    const IoResult result = backend_.cancel(found->second.op);
    print(Printed{line, result});
}

void ScriptRunner::needSimulation(const ScriptLine& line) const
{
    if (!backend_.simulated())
        throw LineError{std::string(scriptOpName(line.op)) + " needs the simulated instrument (--sim)", std::nullopt};
}

void ScriptRunner::executeFrames(const ScriptLine& line)
{
    needSimulation(line);
    backend_.runFrames(line.frames);
    print(Printed{line, success(), "", false, std::nullopt, backend_.virtualTimeUs()});
}

void ScriptRunner::executeUnplug(const ScriptLine& line)
{
    needSimulation(line);
    backend_.unplug();
    print(Printed{line, success()});
}

void ScriptRunner::print(const Printed& printed)
{
    const ScriptLine& line = printed.line;
    const IoResult& result = printed.result;
    const bool hasHandle = line.op == ScriptOp::Open || line.op == ScriptOp::Close || line.op == ScriptOp::Ioctl ||
                           line.op == ScriptOp::Read || line.op == ScriptOp::Write;
    if (options_.json) {
        // ordered_json keeps the members in the order they are added here. Data goes in full,
        // while the text form below shortens it.
        nlohmann::ordered_json object;
        object["line"] = line.line;
        object["op"] = scriptOpName(line.op);
        if (hasHandle) object["handle"] = line.handle;
        if (line.op == ScriptOp::Ioctl) object["code"] = statusHex(line.code);
        if (line.as) object["as"] = *line.as;
        if (line.op == ScriptOp::Wait || line.op == ScriptOp::Cancel) object["operation"] = line.target;
        if (printed.of) object["of"] = *printed.of;
        object["status"] = statusHex(result.status);
        object["name"] = statusName(result.status);
        object["win32"] = result.win32;
        object["information"] = result.information;
        object["data"] = printed.data;
        object["pending"] = printed.pending;
        if (printed.timeUs) object["time_us"] = *printed.timeUs;
        if (printed.error) object["error"] = *printed.error;
        // One object a line, flushed at once so that a program reading the output sees each result
        // before the next line runs.
        out_ << object.dump() << '\n';
        out_.flush();
        return;
    }
    out_ << "line " << line.line << ": " << scriptOpName(line.op);
    if (hasHandle) out_ << ' ' << line.handle;
    if (line.op == ScriptOp::Ioctl) out_ << ' ' << controlCodeName(line.code);
    if (line.op == ScriptOp::Wait || line.op == ScriptOp::Cancel) out_ << ' ' << line.target;
    if (printed.of) out_ << " (" << *printed.of << ')';
    out_ << " -> " << statusName(result.status) << " (" << statusHex(result.status) << "), win32 " << result.win32
         << ", information " << result.information;
    if (printed.pending) out_ << ", pending as " << line.as.value_or("");
    if (printed.timeUs) out_ << ", simulated time " << *printed.timeUs << " us";
    if (!printed.data.empty()) out_ << "\n    data " << shortData(printed.data);
    out_ << '\n';
    out_.flush();
}

void ScriptRunner::printError(const ScriptLine& line, const LineError& error)
{
    err_ << "corvane-ctl: line " << line.line << ": " << error.message << '\n';
    // Set only for an operation that executeIo took back. In JSON the message joins the result in
    // one object; without a result, the object below has just line, op and error.
    if (error.result) {
        // The text form has the message on standard error only.
        Printed printed{line, *error.result, dataOf(line.op, *error.result)};
        if (options_.json) printed.error = error.message;
        print(printed);
        return;
    }
    if (!options_.json) return;
    nlohmann::ordered_json object;
    object["line"] = line.line;
    object["op"] = scriptOpName(line.op);
    object["error"] = error.message;
    out_ << object.dump() << '\n';
    out_.flush();
}

void ScriptRunner::cleanUp()
{
    // Operations go before handles, so that no handle is closed here with a named operation still
    // outstanding on it. Both maps end up empty, so a second call from the destructor has nothing
    // left to do.
    for (auto& [name, pending] : pending_) {
        err_ << "corvane-ctl: operation " << name << " (line " << pending.line
             << ") was still pending at the end; cancelled\n";
        backend_.takeBack(pending.op);
    }
    pending_.clear();
    for (auto& [name, handle] : handles_) backend_.close(handle);
    handles_.clear();
}

}  // namespace corvane::ctl
