// demo: a short tour of the tool on whatever instrument it finds, checking
// as it goes that the driver answers as documented.
#include <ostream>
#include <sstream>

#include "commands.h"
#include "protocol.h"
#include "status.h"

namespace corvane::ctl {
namespace {

// Prints the tour and keeps its score. There are two kinds of failure: expect() counts a failed
// check and lets the tour go on, while fail() throws CtlError and ends it, which the outer
// runCommand turns into exit status 1.
class Tour {
public:
    explicit Tour(CommandContext& context) : context_(context) {}

    // Runs one command as the command line would and expects exit status 0.
    void run(const std::string& title, const std::vector<std::string>& words)
    {
        heading(title);
        std::string shown = "$ corvane-ctl";
        for (const auto& word : words) shown += " " + word;
        context_.out << shown << '\n';
        // A copy of the demo's own options, so the inner command works on the same device with the
        // same settings; only the command and its arguments are replaced. words must not be empty.
        CliOptions options = context_.options;
        options.command = words.front();
        options.args.assign(words.begin() + 1, words.end());
        // Errors inside the command do not arrive here as CtlUsage or CtlError, because runCommand
        // has already printed them and turned them into a status.
        const int status = runCommand(context_.session.backend(), options, context_.out, context_.err);
        if (status != kExitOk) fail(shown + " exited with status " + std::to_string(status));
    }

    void script(const std::string& title, const std::string& text)
    {
        heading(title);
        // text has to end with a newline, or END would be printed on the script's last line.
        context_.out << "$ corvane-ctl script - <<'END'\n" << text << "END\n";
        // In the tour's text form, on the instrument its commands use.
        if (runScriptText(context_, text, "demo script", false) != kExitOk) fail("the demo script stopped");
    }

    void heading(const std::string& title) { context_.out << "\n== " << title << '\n'; }

    void expect(bool condition, const std::string& what)
    {
        context_.out << (condition ? "  ok: " : "  NOT OK: ") << what << '\n';
        if (!condition) ++failures_;
    }

    [[noreturn]] void fail(const std::string& why) { throw CtlError("demo: " + why); }

    int failures() const { return failures_; }

private:
    CommandContext& context_;
    int failures_ = 0;
};

// A read that nothing will complete, cancelled: the documented way to take
// back a pending request.
void checkCancel(Tour& tour, Session& session)
{
    // Pipe 129 is 0x81, the IN side of endpoint 1. The handle is declared before the operation
    // starts, so it outlives the collect() below.
    Handle in = session.open("129");
    Backend& backend = session.backend();
    // Relies on the earlier loopback having left no data behind; with bytes waiting, the read
    // could complete at once and the first check would fail.
    const OpId op = backend.startRead(in.id(), 512);
    // The state has to be sampled before cancel(), since afterwards the read is no longer expected
    // to be pending.
    const IoResult before = backend.peek(op);
    const IoResult cancel = backend.cancel(op);
    const auto result = backend.collect(op);
    tour.expect(before.status == nt::Pending, "a read of \\129 with nothing looped back stays pending");
    tour.expect(ntSuccess(cancel.status), "CancelIoEx finds it");
    tour.expect(result && result->status == nt::Cancelled && result->win32 == win32::OperationAborted,
                "it then completes with STATUS_CANCELLED, Win32 error 995");
}

void checkFacts(Tour& tour, Session& session)
{
    const DeviceFacts facts = readDeviceFacts(session);
    tour.expect(facts.version == CORVANE_DRIVER_VERSION, std::string("driver version is ") + CORVANE_DRIVER_VERSION);
    Handle device = session.open("");
    // One byte less than the size readDeviceFacts uses successfully. The message below spells out
    // 31 bytes, so it must change along with the constant.
    const IoResult small = session.ioctl(device, IOCTL_CORVANE_GET_DRIVER_VERSION, {}, kDriverVersionBufferSize - 1);
    tour.expect(small.status == 0xC0000023 && small.information == 0,
                "a 31-byte buffer for the version gets STATUS_BUFFER_TOO_SMALL");
    // The handle was opened with an empty name and so has no pipe to read from.
    const IoResult unbound = session.read(device, 16);
    tour.expect(unbound.status == 0xC000000D, "a read on a handle with no pipe gets STATUS_INVALID_PARAMETER");
}

void checkVendorMemory(Tour& tour, Session& session)
{
    Handle device = session.open("");
    const Bytes text = {'c', 'o', 'r', 'v', 'a', 'n', 'e'};
    const IoResult written = session.ioctl(device, IOCTL_CORVANE_VENDOR_REQUEST_OUT,
                                           vendorRequest(0x02, 0, 16, static_cast<uint16_t>(text.size()), text), 0);
    // Uses the same index, 16, and the same length as the write. The write's own byte count is
    // checked separately, because the vendor-out command run just before has stored the same seven
    // bytes there.
    const IoResult read = session.ioctl(device, IOCTL_CORVANE_VENDOR_REQUEST_IN,
                                        vendorRequest(0x01, 0, 16, static_cast<uint16_t>(text.size())), text.size());
    tour.expect(ntSuccess(written.status) && written.information == text.size(),
                "vendor request 0x02 wrote 7 bytes at offset 16");
    tour.expect(ntSuccess(read.status) && read.returned() == text, "vendor request 0x01 read \"corvane\" back");
}

}  // namespace

// Runs the steps in a fixed order, as some build on earlier ones. It changes the instrument: seven
// bytes at offset 16 are overwritten and not restored, and a pipe and then the device are reset.
int commandDemo(CommandContext& context, Arguments& args)
{
    args.done();
    Tour tour(context);
    Session& session = context.session;
    context.out << "corvane-ctl demo on " << session.backend().describe() << '\n';

    tour.run("the instruments the system knows", {"list"});
    tour.run("driver version, bus speed and the configuration", {"info"});
    checkFacts(tour, session);

    // The hex data is the ASCII text that checkVendorMemory compares with, seven bytes, which is
    // why the next command reads 7.
    tour.run("vendor request 0x02 writes device memory at wIndex 16", {"vendor-out", "2", "0", "16", "636f7276616e65"});
    tour.run("vendor request 0x01 reads it back", {"vendor-in", "1", "0", "16", "7"});
    checkVendorMemory(tour, session);

    tour.run("bulk loopback: written to \\1, read back from \\129", {"loopback", "65536"});
    tour.run("one 16-byte event report from the interrupt pipe", {"read", "131", "16"});
    tour.run("an isochronous stream, three reads pending at a time", {"stream", "--requests", "4"});
    tour.run("the same with packet records: length, frame and timestamp of every packet",
             {"stream", "--records", "--requests", "4"});

    tour.heading("cancelling a pending read");
    checkCancel(tour, session);
    // as=r names the pending read so that cancel and wait can refer to it. Like checkCancel, this
    // needs pipe \129 to have nothing to deliver.
    tour.script("the script language: pending operations, a cancel, a failed control code",
                "open in \\129\n"
                "open dev\n"
                "read in 64 as=r\n"
                "write dev 00\n"
                "cancel r\n"
                "wait r\n"
                "ioctl dev GET_HIGH_SPEED out=4\n"
                "ioctl dev 0x220020\n"
                "close in\n");

    tour.run("reset one pipe", {"reset-pipe", "129"});
    tour.run("reset the device: every pipe stopped, the port reset, every pipe started", {"reset-device"});

    // Only a simulated instrument can be unplugged by a script. This stays last because the device
    // is gone afterwards and earlier steps could no longer open it.
    if (session.backend().simulated()) {
        tour.script("unplugging the simulated instrument", "open dev\nunplug\nioctl dev GET_HIGH_SPEED out=4\n");
        tour.run("after the unplug", {"list"});
        tour.expect(session.backend().devicePaths().empty(), "the interface is gone");
    }

    context.out << "\ndemo "
                << (tour.failures() ? "found problems: " + std::to_string(tour.failures())
                                    : std::string("done: all checks passed"))
                << '\n';
    // Only expect() failures are counted here; a failed command or script has already left through
    // fail().
    return tour.failures() ? kExitFailed : kExitOk;
}

}  // namespace corvane::ctl
