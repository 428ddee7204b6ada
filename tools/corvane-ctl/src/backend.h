// The tool's view of the instrument's driver: what a user-mode program can do
// with it. Two implementations: the Windows one on the real driver, and one on
// the platform substitute with a simulated instrument in the same process.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data_forms.h"

namespace corvane::ctl {

// The outcome of one I/O operation as the I/O manager reports it.
struct IoResult {
    uint32_t status = 0;       // NTSTATUS
    uint32_t win32 = 0;        // the Win32 error the status maps to; 0 on success
    uint64_t information = 0;  // bytes moved, or the control code's information value
    // read: the whole buffer; ioctl: the whole output buffer; write: empty.
    Bytes buffer;

    // The part of the buffer the operation filled: its first information bytes.
    size_t returnedLength() const { return static_cast<size_t>(std::min<uint64_t>(information, buffer.size())); }
    Bytes returned() const
    {
        return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(returnedLength()));
    }
};

using HandleId = uint32_t;
using OpId = uint32_t;

struct OpenResult {
    IoResult result;
    std::optional<HandleId> handle;  // set when the open succeeded
};

class Backend {
public:
    virtual ~Backend() = default;

    // One line saying what the tool talks to.
    virtual std::string describe() const = 0;

    // Interface paths of GUID_DEVINTERFACE_CORVANE, in the system's order.
    virtual std::vector<std::string> devicePaths() = 0;

    // CreateFile on path, that is an interface path and a pipe name.
    virtual OpenResult open(const std::string& path) = 0;
    virtual void close(HandleId handle) = 0;

    // Operations start at once and finish later; wait() collects the result.
    virtual OpId startIoctl(HandleId handle, uint32_t code, const Bytes& input, size_t outputLength) = 0;
    virtual OpId startRead(HandleId handle, size_t length) = 0;
    virtual OpId startWrite(HandleId handle, const Bytes& data) = 0;

    // The operation as it stands, without waiting: status STATUS_PENDING and
    // the buffer so far while it runs, or its final result once it is done.
    virtual IoResult peek(OpId op) = 0;

    // Waits until the operation finishes and returns its result, or nullopt if
    // it cannot finish (the simulated bus has nothing left that could complete
    // it, or the real device did not answer within the back end's time-out);
    // the operation then stays pending.
    virtual std::optional<IoResult> wait(OpId op) = 0;

    // Why wait() gave up, for messages: "... cannot finish: " + this.
    virtual std::string whyUnfinished() const { return "nothing can complete it"; }

    // CancelIoEx for one operation: the status of the cancel call itself
    // (STATUS_NOT_FOUND when there was nothing left to cancel). The
    // operation's own result still comes with wait().
    virtual IoResult cancel(OpId op) = 0;

    // Forgets a finished operation.
    virtual void release(OpId op) = 0;

    // wait(), and release() once the operation finished: its result, or
    // nullopt with the operation still pending.
    virtual std::optional<IoResult> collect(OpId op)
    {
        auto result = wait(op);
        if (result) release(op);
        return result;
    }

    // Cancels the operation and collects what the cancel left of it.
    std::optional<IoResult> takeBack(OpId op)
    {
        cancel(op);
        return collect(op);
    }

    // The simulated instrument only; false elsewhere, and the calls below
    // then do nothing.
    virtual bool simulated() const = 0;
    virtual void runFrames(uint32_t frames) = 0;
    virtual void unplug() = 0;
    // Microseconds of simulated time since the machine started; 0 elsewhere.
    virtual uint64_t virtualTimeUs() = 0;

    // The command is over: what watches the bus (a capture, a trace) stops and
    // is written out. CtlError when that fails.
    virtual void finish() {}
};

}  // namespace corvane::ctl
