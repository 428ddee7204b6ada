// The script runner on a back end of the test's own making, so that what the
// runner does with each kind of answer is seen without a driver under it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <sstream>

#include "script_runner.h"
#include "status.h"

namespace corvane::ctl {
namespace {

// A device at one path. Reads on the pipe \129 never finish unless
// cancelled; everything else finishes at once: reads fill 0xAB, writes take
// every byte, control codes echo their input into the output.
class FakeBackend final : public Backend {
public:
    std::string describe() const override { return "fake"; }
    // With a single path, index 0 is the one valid instrument number.
    std::vector<std::string> devicePaths() override { return {"\\\\?\\fake#1"}; }

    OpenResult open(const std::string& path) override
    {
        OpenResult result;
        // A pipe name that begins with "bad" selects the failing open. The handle stays unset and
        // the reason travels in the nested result, as both an NT status and a Win32 error.
        if (path.find("\\bad") != std::string::npos) {
            result.result.status = 0xC0000034;
            result.result.win32 = 2;
            return result;
        }
        const HandleId id = nextHandle_++;
        // What remains after the device path identifies the pipe: "\129" for a pipe, empty for the
        // device itself. The path must begin with the device path, as substr throws when the
        // offset lies beyond the end.
        pipes_[id] = path.substr(devicePaths()[0].size());
        result.handle = id;
        return result;
    }

    // Notes the name and not the number, so tests can look for the pipe they opened. at() throws
    // for a handle that open() never gave out.
    void close(HandleId handle) override { closed.insert(pipes_.at(handle)); }

    OpId startIoctl(HandleId, uint32_t, const Bytes& input, size_t outputLength) override
    {
        Op op;
        op.result.buffer.assign(outputLength, 0);
        // The shorter of the two lengths limits the copy. Two input bytes with out=4 give the
        // buffer 0a 0b 00 00 and an information of 2, so the runner has to choose between buffer
        // size and bytes returned.
        const size_t copied = std::min(input.size(), outputLength);
        std::copy(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(copied), op.result.buffer.begin());
        op.result.information = copied;
        return add(op);
    }

    OpId startRead(HandleId handle, size_t length) override
    {
        Op op;
        if (pipes_.at(handle) == "\\129") {
            // The operation is stored as running with a zeroed buffer of full length, and nothing
            // in this class but cancel() ends it.
            op.running = true;
            op.result.buffer.assign(length, 0);
        } else {
            op.result.buffer.assign(length, 0xAB);
            op.result.information = length;
        }
        return add(op);
    }

    OpId startWrite(HandleId, const Bytes& data) override
    {
        Op op;
        op.result.information = data.size();
        return add(op);
    }

    IoResult peek(OpId id) override
    {
        const Op& op = ops_.at(id);
        if (!op.running) return op.result;
        // The pending status goes into a copy. The stored result keeps the status the operation
        // will finish with, which wait() and later peeks return.
        IoResult running = op.result;
        running.status = nt::Pending;
        running.win32 = win32::IoPending;
        return running;
    }

    std::optional<IoResult> wait(OpId id) override
    {
        const Op& op = ops_.at(id);
        // An empty optional says that the operation cannot finish, where a blocking wait would
        // hang the test. The runner must answer it by cancelling.
        if (op.running) return std::nullopt;
        return op.result;
    }

    IoResult cancel(OpId id) override
    {
        Op& op = ops_.at(id);
        // Two results are in play: this one tells how the cancel request went, while the
        // operation's own result, changed below, tells how the operation ended.
        IoResult result;
        if (!op.running) {
            result.status = nt::NotFound;
            result.win32 = win32::NotFound;
            return result;
        }
        // The operation stays in the map after it is cancelled, so its STATUS_CANCELLED result can
        // still be collected until release() removes it.
        op.running = false;
        op.result.status = nt::Cancelled;
        op.result.win32 = win32::OperationAborted;
        // Counts just the requests that stopped something, since a finished operation has returned
        // above.
        ++cancels;
        return result;
    }

    void release(OpId id) override { ops_.erase(id); }
    // Answering false makes the runner refuse frames and unplug, so the empty bodies below have
    // nothing to do.
    bool simulated() const override { return false; }
    void runFrames(uint32_t) override {}
    void unplug() override {}
    uint64_t virtualTimeUs() override { return 0; }

    std::set<std::string> closed;
    int cancels = 0;
    // Counts operations that were started and not yet released. Zero after a run shows that the
    // runner gave each one back.
    size_t live() const { return ops_.size(); }

private:
    struct Op {
        bool running = false;
        IoResult result;
    };
    OpId add(const Op& op)
    {
        ops_[nextOp_] = op;
        // Numbers go up from 1 and are not used again, so an id kept after release() makes at()
        // throw instead of reaching a newer operation.
        return nextOp_++;
    }
    std::map<HandleId, std::string> pipes_;
    std::map<OpId, Op> ops_;
    HandleId nextHandle_ = 1;
    OpId nextOp_ = 1;
};

struct ScriptRun {
    int exitStatus;
    std::vector<nlohmann::json> lines;
    std::string err;
};

// The backend belongs to the caller so that its counters can be read after the run. A script that
// does not parse marks the test as failed and returns an exit status of 0 with no lines.
ScriptRun runOn(FakeBackend& backend, const std::string& script, size_t deviceIndex = 0)
{
    auto parsed = parseScript(script);
    if (auto* error = std::get_if<ScriptError>(&parsed)) {
        ADD_FAILURE() << error->message;
        return {};
    }
    std::ostringstream out, err;
    ScriptOptions options;
    options.json = true;
    options.deviceIndex = deviceIndex;
    int status;
    {
        // The inner block destroys the runner before the streams are read and before the test
        // looks at the backend, so whatever it does on destruction has happened by then.
        ScriptRunner runner(backend, options, out, err);
        status = runner.run(std::get<std::vector<ScriptLine>>(parsed));
    }
    ScriptRun run{status, {}, err.str()};
    std::istringstream lines(out.str());
    // Each line of output must be a JSON document by itself, since parse() throws on anything
    // else.
    for (std::string line; std::getline(lines, line);) run.lines.push_back(nlohmann::json::parse(line));
    return run;
}

TEST(ScriptRunner, EveryLinePrintsTheResultFields)
{
    FakeBackend backend;
    const ScriptRun run = runOn(backend, "open d\nioctl d 0x22001C in=0a0b out=4\nread d 3\nwrite d 0102\nclose d\n");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 5u);
    for (const auto& line : run.lines) {
        for (const char* field : {"line", "op", "status", "name", "win32", "information", "data", "pending"})
            EXPECT_TRUE(line.contains(field)) << field << " in " << line.dump();
        EXPECT_EQ(line["status"], "0x00000000");
        EXPECT_EQ(line["name"], "STATUS_SUCCESS");
        EXPECT_EQ(line["pending"], false);
    }
    EXPECT_EQ(run.lines[1]["code"], "0x0022001C");
    EXPECT_EQ(run.lines[1]["information"], 2);
    EXPECT_EQ(run.lines[1]["data"], "0a0b");  // only the information bytes of the 4-byte output
    EXPECT_EQ(run.lines[2]["data"], "ababab");
    EXPECT_EQ(run.lines[3]["information"], 2);
    EXPECT_EQ(run.lines[3]["data"], "");
    // An open without a pipe name uses the bare device path, which the back end records as an
    // empty name.
    EXPECT_EQ(backend.closed.count(""), 1u);
}

TEST(ScriptRunner, AFailedOpenReportsItsStatusAndLeavesNoHandle)
{
    FakeBackend backend;
    const ScriptRun run = runOn(backend, "open h \\bad\nread h 4\n");
    EXPECT_EQ(run.exitStatus, 1);
    // The failed open does not end the script: the read still gets its own output line, which
    // reports the missing handle.
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0]["name"], "STATUS_OBJECT_NAME_NOT_FOUND");
    EXPECT_EQ(run.lines[0]["win32"], 2);
    EXPECT_EQ(run.lines[1]["error"], "handle h is not open");
}

TEST(ScriptRunner, AnOperationThatFinishedAtOnceStillWaitsUnderItsName)
{
    FakeBackend backend;
    const ScriptRun run = runOn(backend, "open d\nread d 2 as=r\nwait r\ncancel r\n");
    ASSERT_EQ(run.lines.size(), 4u);
    // pending follows from as= and not from the operation's state: a named operation has to be
    // collected by a wait even when it is done.
    EXPECT_EQ(run.lines[1]["pending"], true);
    EXPECT_EQ(run.lines[1]["name"], "STATUS_SUCCESS");  // it was done when the line printed
    EXPECT_EQ(run.lines[2]["of"], "read");
    EXPECT_EQ(run.lines[2]["data"], "abab");
    // The wait has used up the name r, so the cancel after it finds nothing under that name.
    EXPECT_EQ(run.lines[3]["error"], "no pending operation r");
    EXPECT_EQ(run.exitStatus, 1);
}

TEST(ScriptRunner, CancelOfSomethingAlreadyDoneIsNotFound)
{
    FakeBackend backend;
    const ScriptRun run = runOn(backend, "open d\nwrite d 00 as=w\ncancel w\nwait w\n");
    // The exit status stays 0, so a cancel that comes too late is an answer to print and not a
    // failure of the script. It leaves the operation in place, and the wait still collects its
    // real result.
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[2]["name"], "STATUS_NOT_FOUND");
    EXPECT_EQ(run.lines[2]["win32"], 1168);
    EXPECT_EQ(run.lines[3]["name"], "STATUS_SUCCESS");
}

TEST(ScriptRunner, ABareEndpointAddressNamesItsPipeOtherNamesGoAsWritten)
{
    FakeBackend backend;
    const ScriptRun run = runOn(backend, "open a 130\nopen b 0x83\nopen c \\0129\nopen d \\pipe1-29x\nopen e pipe7\n");
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // Numbers are turned into a backslash and the decimal address, so 0x83 becomes \131. A name
    // with a backslash is not normalized: \0129 keeps its zero. The script closes nothing, so this
    // also shows that the runner closes open handles at the end.
    EXPECT_EQ(backend.closed, (std::set<std::string>{"\\130", "\\131", "\\0129", "\\pipe1-29x", "pipe7"}));
}

TEST(ScriptRunner, ABlockingReadNothingCompletesIsCancelledAndEndsTheScript)
{
    FakeBackend backend;
    const ScriptRun run = runOn(backend, "open in \\129\nread in 4\nclose in\n");
    EXPECT_EQ(run.exitStatus, 1);
    // The close line is never reached: the script stops at the read, whose output line carries
    // both the cancelled result and the explanation.
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[1]["name"], "STATUS_CANCELLED");
    EXPECT_EQ(run.lines[1]["win32"], 995);
    EXPECT_NE(run.lines[1]["error"].get<std::string>().find("cannot finish"), std::string::npos);
    EXPECT_EQ(backend.cancels, 1);
    EXPECT_EQ(backend.closed.count("\\129"), 1u);  // closed on the way out
    EXPECT_EQ(backend.live(), 0u);
}

TEST(ScriptRunner, WhatIsStillPendingAtTheEndIsCancelledAndCollected)
{
    FakeBackend backend;
    const ScriptRun run = runOn(backend, "open in \\129\nread in 4 as=a\nread in 8 as=b\n");
    // Leaving operations pending is no failure, and the clean-up adds no JSON lines: it is told on
    // the error stream instead.
    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[1]["name"], "STATUS_PENDING");
    EXPECT_EQ(run.lines[1]["win32"], 997);
    // While the operation is pending, the line shows its whole buffer, here eight bytes that are
    // still zero.
    EXPECT_EQ(run.lines[2]["data"], "0000000000000000");
    EXPECT_EQ(backend.cancels, 2);
    EXPECT_EQ(backend.live(), 0u);
    EXPECT_NE(run.err.find("operation a (line 2) was still pending at the end; cancelled"), std::string::npos);
}

TEST(ScriptRunner, AnInstrumentNumberBeyondThoseFoundFailsTheOpen)
{
    FakeBackend backend;
    const ScriptRun run = runOn(backend, "open d\n", 1);
    EXPECT_EQ(run.exitStatus, 1);
    ASSERT_EQ(run.lines.size(), 1u);
    // The number asked for counts from 0 and the number found is a total, so 1 asks for a second
    // instrument where there is one.
    EXPECT_EQ(run.lines[0]["error"], "no instrument number 1: found 1");
    EXPECT_TRUE(backend.closed.empty());
}

TEST(ScriptRunner, SimulatorOnlyLinesNeedTheSimulator)
{
    for (const char* script : {"frames 3\n", "unplug\n"}) {
        // A new back end for each script keeps the two runs apart.
        FakeBackend backend;
        const ScriptRun run = runOn(backend, script);
        EXPECT_EQ(run.exitStatus, 1);
        ASSERT_EQ(run.lines.size(), 1u);
        EXPECT_NE(run.lines[0]["error"].get<std::string>().find("needs the simulated instrument"), std::string::npos);
    }
}

}  // namespace
}  // namespace corvane::ctl
