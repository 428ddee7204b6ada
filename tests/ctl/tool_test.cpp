// Every command of the real corvane-ctl program on the simulated instrument.
#include <gtest/gtest.h>

#include <regex>

#include "tool_runner.h"

namespace ctltest {
namespace {

// Puts --sim in front of the command, where the global options belong. args is a copy, so the
// tables that pass their own vectors are not changed.
ToolRun sim(std::vector<std::string> args, const std::string& device = "default")
{
    args.insert(args.begin(), {"--sim", device});
    return runTool(args);
}

TEST(Tool, ListFindsTheOneSimulatedInstrument)
{
    const ToolRun run = sim({"list"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "1 instrument (simulated default instrument (high speed)):")) << run.out;
    EXPECT_TRUE(contains(run.out, "  0: ")) << run.out;
}

// Checks separate pieces of the output, so their order and the text between them are free. The
// pipe name is the endpoint address in decimal: 0x83 is \131 and 0x82 is \130.
TEST(Tool, InfoDecodesTheDefaultInstrument)
{
    const ToolRun run = sim({"info"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    for (const char* line : {
             "driver:  1.0.10",
             "speed:   high",
             "remote wake-up",
             "endpoint 0x01 OUT bulk, 512-byte packets",
             "endpoint 0x81 IN  bulk, 512-byte packets",
             "endpoint 0x83 IN  interrupt, 16-byte packets, interval 4, pipe name \\131",
             "endpoint 0x82 IN  isochronous, 512-byte packets, interval 1, pipe name \\130",
             "endpoint 0x03 OUT isochronous, 512-byte packets, interval 1, pipe name \\3",
         })
        EXPECT_TRUE(contains(run.out, line)) << line << "\n" << run.out;
}

// The same endpoint addresses as on the default instrument, with the smaller packets of full
// speed: 64 bytes for bulk and 192 for isochronous.
TEST(Tool, InfoOnTheFullSpeedVariant)
{
    const ToolRun run = sim({"info"}, "fullspeed");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    for (const char* line : {"speed:   full", "endpoint 0x81 IN  bulk, 64-byte packets",
                             "endpoint 0x83 IN  interrupt, 16-byte packets, interval 1",
                             "endpoint 0x82 IN  isochronous, 192-byte packets"})
        EXPECT_TRUE(contains(run.out, line)) << line << "\n" << run.out;
}

// Single commands turn a failed status into exit status 1, unlike a script, where it is just a
// result. The table also covers the ways to name a pipe: decimal, hex and with a backslash.
TEST(Tool, IoctlVendorReadWriteAndResets)
{
    // The two isochronous reads differ in their length: 4096 bytes are 8 whole packets of 512,
    // while 100 bytes are no whole number of packets and are refused.
    const struct {
        std::vector<std::string> args;
        int exitStatus;
        const char* output;
    } table[] = {
        {{"ioctl", "GET_DRIVER_VERSION", "out=32"}, 0, "information 7"},
        {{"ioctl", "GET_DRIVER_VERSION", "out=31"}, 1, "STATUS_BUFFER_TOO_SMALL (0xC0000023), win32 122"},
        {{"ioctl", "GET_HIGH_SPEED", "out=4"}, 0, "01 00 00 00"},
        {{"ioctl", "--pipe", "129", "ENABLE_PACKET_RECORDS"}, 0, "ENABLE_PACKET_RECORDS: STATUS_SUCCESS"},
        {{"ioctl", "0x220020"}, 1, "STATUS_INVALID_DEVICE_REQUEST"},
        {{"vendor-in", "1", "0", "0", "8"}, 0, "information 8"},
        {{"vendor-in", "5", "0", "0", "8"}, 1, "VENDOR_REQUEST_IN"},
        {{"vendor-out", "2", "0", "100", "0102030405"}, 0, "information 5"},
        {{"write", "1", "pattern:1000"}, 0, "information 1000"},
        {{"write", "\\1", "zeros:65537"}, 1, "STATUS_INVALID_PARAMETER"},
        {{"read", "131", "16"}, 0, "information 16"},
        {{"read", "0x82", "4096"}, 0, "information 4096"},
        {{"read", "130", "100"}, 1, "STATUS_INVALID_PARAMETER"},
        {{"reset-pipe", "129"}, 0, "RESET_PIPE \\129: STATUS_SUCCESS"},
        {{"reset-device"}, 0, "RESET_DEVICE: STATUS_SUCCESS"},
    };
    for (const auto& entry : table) {
        const ToolRun run = sim(entry.args);
        std::string shown;
        for (const auto& arg : entry.args) shown += arg + " ";
        EXPECT_EQ(run.exitStatus, entry.exitStatus) << shown << "\n" << run.out << run.err;
        // Both streams are searched, so an entry need not say on which one its text appears.
        EXPECT_TRUE(contains(run.out + run.err, entry.output)) << shown << "\n" << run.out << run.err;
    }
}

// Nothing was written to the loopback in this process, and each run has a fresh instrument, so no
// data can arrive. The tool must end with an error instead of hanging.
TEST(Tool, ReadOfAnEmptyLoopbackCannotFinishAndSaysSo)
{
    const ToolRun run = sim({"read", "129", "64"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(contains(run.err, "cannot finish")) << run.err;
}

// The chunks follow the transfer limit: 200000 bytes are three chunks of 65536 and one of 3392.
// With a limit of 1000, 2500 bytes become 1000, 1000 and 500.
TEST(Tool, LoopbackVerifiesWhatComesBack)
{
    const ToolRun run = sim({"loopback", "200000"});
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_TRUE(contains(
        run.out,
        "loopback: 200000 bytes written to \\1 and read back from \\129 in 4 chunks of up to 65536 bytes: verified"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "(wall clock)"));
    EXPECT_TRUE(contains(run.out, "(simulated bus time)"));

    const ToolRun small = runTool({"--sim", "fullspeed", "--max-transfer", "1000", "loopback", "2500"});
    ASSERT_EQ(small.exitStatus, 0) << small.out << small.err;
    EXPECT_TRUE(contains(small.out, "in 3 chunks of up to 1000 bytes: verified")) << small.out;

    // An explicit --chunk is not cut down to the limit. 1001 bytes go to the driver as asked, and
    // its refusal is what the tool reports.
    const ToolRun tooLarge =
        runTool({"--sim", "default", "--max-transfer", "1000", "loopback", "2500", "--chunk", "1001"});
    EXPECT_EQ(tooLarge.exitStatus, 1);
    EXPECT_TRUE(contains(tooLarge.err, "STATUS_INVALID_PARAMETER")) << tooLarge.err;
}

// Without records the frame check relies on the counter that the instrument puts in the data. The
// totals follow from the request size: 6 x 64 = 384 packets, and 384 x 512 = 196608 bytes.
TEST(Tool, StreamWithoutRecordsFollowsTheCounterInTheData)
{
    const ToolRun run = sim({"stream", "--requests", "6", "--pending", "3"});
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    // 8 frames of 8 packets a request
    EXPECT_TRUE(contains(run.out, "6 reads of 32768 bytes (64 packets of 512 bytes), 3 pending at a time")) << run.out;
    EXPECT_TRUE(contains(run.out, "6 requests (0 failed), 384 packets, 196608 bytes, 0 late packets, 0 frame gaps"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "(from the data)"));
}

// Records add 16 bytes a packet to the read: 32768 + 64 x 16 = 33792. The total counts data alone,
// 320 x 512 = 163840.
TEST(Tool, StreamWithPacketRecords)
{
    const ToolRun run = sim({"stream", "--records", "--requests", "5"});
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "5 reads of 33792 bytes (64 packets of 512 bytes, with packet records)")) << run.out;
    EXPECT_TRUE(contains(run.out, "5 requests (0 failed), 320 packets, 163840 bytes, 0 late packets, 0 frame gaps"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "(from the records)"));
    EXPECT_TRUE(contains(run.out, "timestamp spacing: min 125 us")) << run.out;

    // At full speed there is one packet per 1 ms frame, so 8 frames are 8 packets and a read is 8
    // x (192 + 16) = 1664 bytes. The spacing grows from the 125 us of a microframe to 1000 us.
    const ToolRun full = sim({"stream", "--records", "--requests", "3", "--pending", "1"}, "fullspeed");
    ASSERT_EQ(full.exitStatus, 0) << full.out << full.err;
    EXPECT_TRUE(contains(full.out, "3 reads of 1664 bytes (8 packets of 192 bytes, with packet records)")) << full.out;
    EXPECT_TRUE(contains(full.out, "timestamp spacing: min 1000 us")) << full.out;
}

// The simulated bus time of a stream and the pipe's capacity over it: packet size times packets
// per 1-ms frame times the frames that passed.
TEST(Tool, ASimulatedStreamSaysHowMuchOfThePipeItCarried)
{
    // 12 requests of 8 frames are 96 frames: 96 x 4096 = 393216 bytes at high speed and 96 x 192 =
    // 18432 at full speed.
    const struct {
        const char* device;
        double bytesPerMs;
        const char* bytes;
    } cases[] = {{"default", 512 * 8, "393216"}, {"fullspeed", 192, "18432"}};
    for (const auto& c : cases) {
        const ToolRun run = sim({"stream", "--requests", "12", "--pending", "4"}, c.device);
        ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
        // The leading comma and space keep the number from matching the tail of a longer one.
        EXPECT_TRUE(contains(run.out, std::string(", ") + c.bytes + " bytes, 0 late packets, 0 frame gaps, 0 restarts"))
            << run.out;
        // Captures the simulated milliseconds, the bytes carried, the capacity and the percentage.
        // The wall clock figures have to be there but are not captured, as they vary from run to
        // run.
        const std::regex line(R"(simulated bus time: ([0-9.]+) ms in [0-9.]+ s of wall clock \([0-9.]+x real time\); )"
                              R"(([0-9]+) of the ([0-9]+) bytes the pipe carries in that time \(([0-9.]+)%\))");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(run.out, m, line)) << run.out;
        const double ms = std::stod(m[1]);
        EXPECT_EQ(m[2].str(), c.bytes) << c.device;
        // Recomputes the capacity from the printed time, with one byte allowed for rounding.
        EXPECT_NEAR(std::stod(m[3]), ms * c.bytesPerMs, 1) << c.device;
        // 96 frames of data; the rest is the lead before the first one and the last completion.
        const double share = std::stod(m[4]);
        // 96 frames at 80 percent would be 120 ms, so the lead and the completion together must
        // stay under about 24 ms. More than 100 would mean that the time or the bytes are counted
        // wrongly.
        EXPECT_GT(share, 80.0) << run.out;
        EXPECT_LE(share, 100.0) << run.out;
    }
}

// More pending than the window holds: the reads beyond it wait and follow on, so the stream
// stays whole; the tool says how long a read may be, and one longer is refused by the driver.
TEST(Tool, ADeepStreamStaysWholeAndTheToolSaysWhatMayBeQueued)
{
    // 65280 bytes are 340 packets of 192, one a frame. Three pending reads span 1020 frames, just
    // one more than the 1019 that a single read may cover, so the window is exceeded by the
    // smallest amount. In total 6 x 340 = 2040 packets.
    const ToolRun deep = sim({"stream", "--requests", "6", "--pending", "3", "--length", "65280"}, "fullspeed");
    ASSERT_EQ(deep.exitStatus, 0) << deep.out << deep.err;
    EXPECT_TRUE(contains(deep.out, "a read may be up to 195648 bytes (1019 frames); any number may be pending"))
        << deep.out;
    EXPECT_TRUE(contains(deep.out,
                         "6 requests (0 failed), 2040 packets, 391680 bytes, 0 late packets, 0 frame gaps, "
                         "0 restarts"))
        << deep.out;

    const ToolRun records = sim({"stream", "--records", "--requests", "1"});
    // With records a high-speed frame takes 8 x (512 + 16) = 4224 bytes in the buffer, and 1020 of
    // them make 4308480.
    EXPECT_TRUE(contains(records.out, "a read may be up to 4308480 bytes (1020 frames)")) << records.out;

    // 195840 bytes are 1020 frames of 192, one frame above the limit printed for this device. The
    // length is still a whole number of frames, so the tool passes it on and the refusal is the
    // driver's.
    const ToolRun tooLong = sim({"stream", "--requests", "1", "--length", "195840"}, "fullspeed");
    EXPECT_EQ(tooLong.exitStatus, 1) << tooLong.out << tooLong.err;
    EXPECT_TRUE(contains(tooLong.out, "STATUS_INVALID_BUFFER_SIZE")) << tooLong.out;
}

TEST(Tool, StreamWithOneReadAtATimeLosesPacketsAndCountsThemLate)
{
    // Each read is built only after the one before it finished: its first
    // microframe has passed by then, and that packet is not moved.
    for (const char* records : {"", "--records"}) {
        std::vector<std::string> args = {"stream", "--requests", "4", "--pending", "1"};
        // The empty string stands for the run without records. It must not be passed on, since the
        // tool would see an empty argument.
        if (*records) args.push_back(records);
        const ToolRun run = sim(args);
        ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
        // The search text stops before the byte total, which is not fixed here. The position is
        // kept so that the checks below look at the summary and not at earlier lines.
        const auto summary = run.out.find("4 requests (0 failed), 256 packets, ");
        ASSERT_NE(summary, std::string::npos) << run.out;
        // The comma and space matter: without them a count such as 10 late packets would also
        // match.
        EXPECT_FALSE(contains(run.out.substr(summary), ", 0 late packets")) << run.out;
        EXPECT_TRUE(contains(run.out.substr(summary), ", 0 frame gaps")) << run.out;
    }
}

// The frame unit at high speed is 8 x 512 = 4096 bytes. A length off that unit is a usage mistake
// with exit status 2; a pipe that the device lacks or that does not suit gives 1.
TEST(Tool, StreamRefusesALengthOffTheFrameUnitAndPipesThatAreNotIsochronous)
{
    const ToolRun run = sim({"stream", "--length", "1000"});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_TRUE(contains(run.err, "multiple of the frame unit, 4096 bytes")) << run.err;
    const ToolRun bulk = sim({"stream", "--pipe", "129"});
    EXPECT_EQ(bulk.exitStatus, 1);
    EXPECT_TRUE(contains(bulk.err, "endpoint 0x81 is bulk, not isochronous")) << bulk.err;
    const ToolRun none = sim({"stream", "--pipe", "0x84"});
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_TRUE(contains(none.err, "the device has no endpoint \\132")) << none.err;
    // Pipe 3 is isochronous and so passes the type check; it is refused for its direction, before
    // a first request is made.
    const ToolRun out = sim({"stream", "--pipe", "3"});
    EXPECT_EQ(out.exitStatus, 1);
    EXPECT_TRUE(contains(out.err, "endpoint 0x03 is OUT; a stream reads from an IN endpoint")) << out.err;
    EXPECT_FALSE(contains(out.out, "request 1:")) << out.out;
}

// demo judges its own steps, so the test relies on its exit status and closing line and also makes
// sure that no single step was marked as failed.
TEST(Tool, DemoPassesItsOwnChecks)
{
    for (const char* device : {"default", "fullspeed"}) {
        const ToolRun run = sim({"demo"}, device);
        ASSERT_EQ(run.exitStatus, 0) << device << "\n" << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "demo done: all checks passed")) << run.out;
        EXPECT_FALSE(contains(run.out, "NOT OK")) << run.out;
        EXPECT_TRUE(contains(run.out, "ok: it then completes with STATUS_CANCELLED, Win32 error 995")) << run.out;
    }
}

// These are found in the arguments themselves and give exit status 2, while a refused request
// gives 1. A vendor request carries its length in 16 bits, hence the limit of 65535.
TEST(Tool, UsageMistakesExitWithTwo)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } table[] = {
        {{"--sim", "default", "frobnicate"}, "unknown command 'frobnicate'"},
        {{"--sim", "default", "read", "129"}, "read: missing LENGTH"},
        {{"--sim", "default", "write", "1", "xyzw"}, "neither hex bytes"},
        {{"--sim", "default", "vendor-in", "1", "0", "0", "70000"}, "LENGTH '70000' is not a number from 0 to 65535"},
        {{"--sim", "default", "list", "extra"}, "list: unexpected 'extra'"},
        {{"--nope", "list"}, "unknown option --nope"},
    };
    for (const auto& entry : table) {
        const ToolRun run = runTool(entry.args);
        EXPECT_EQ(run.exitStatus, 2) << entry.message;
        EXPECT_TRUE(contains(run.err, entry.message)) << run.err;
    }
}

// Without the C++ escapes the path is \\?\nothing. The tool appends the pipe name to it and opens
// the result directly, so a wrong path shows up as a failed open that names the full path.
TEST(Tool, APathGivenInsteadOfTheLookup)
{
    const ToolRun run = runTool({"--sim", "default", "--path", "\\\\?\\nothing", "read", "129", "4"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(contains(run.err, "cannot open \\\\?\\nothing\\129: STATUS_OBJECT_NAME_NOT_FOUND")) << run.err;
}

// With no simulated device chosen the command fails, and the message must point the user to the
// option that helps.
TEST(Tool, WithoutSimThereIsNothingToTalkTo)
{
    const ToolRun run = runTool({"list"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(contains(run.err, "--sim default")) << run.err;
}

// Moves the pipes to other addresses to show that the tool goes by the descriptors and not by the
// standard layout. The endpoint lines replace the base's endpoints, so info must count three.
TEST(Tool, ADeviceDescribedInAFile)
{
    const std::string file = writeTempFile("odd.sim",
                                           "# a full-speed device with its pipes moved\n"
                                           "based-on fullspeed\n"
                                           "name odd instrument\n"
                                           "remote-wake no\n"
                                           "interface 0 class 0xFF\n"
                                           "endpoint 0x02 bulk 64 role loopback-out\n"
                                           "endpoint 0x84 bulk 64 role loopback-in\n"
                                           "endpoint 0x85 isochronous 128 interval 1 role iso-counter\n");
    const ToolRun info = runTool({"--sim", file, "info"});
    ASSERT_EQ(info.exitStatus, 0) << info.out << info.err;
    EXPECT_TRUE(contains(info.out, "speed:   full")) << info.out;
    EXPECT_TRUE(contains(info.out, "no remote wake-up")) << info.out;
    EXPECT_TRUE(contains(info.out, "3 endpoints")) << info.out;
    EXPECT_TRUE(contains(info.out, "endpoint 0x85 IN  isochronous, 128-byte packets, interval 1, pipe name \\133"))
        << info.out;
    EXPECT_TRUE(contains(runTool({"--sim", file, "list"}).out, "simulated odd instrument"));

    // The loopback command uses \1 and \129 unless told otherwise, so both moved pipes are named.
    // The stream below is given no pipe and has to find the isochronous IN endpoint 0x85 by
    // itself.
    const ToolRun loop = runTool({"--sim", file, "loopback", "5000", "--out-pipe", "2", "--in-pipe", "0x84"});
    ASSERT_EQ(loop.exitStatus, 0) << loop.out << loop.err;
    EXPECT_TRUE(contains(loop.out, "verified"));
    const ToolRun stream = runTool({"--sim", file, "stream", "--requests", "3"});
    ASSERT_EQ(stream.exitStatus, 0) << stream.out << stream.err;
    EXPECT_TRUE(contains(stream.out, "0 late packets, 0 frame gaps")) << stream.out;
    // the old addresses are gone
    EXPECT_EQ(runTool({"--sim", file, "write", "1", "00"}).exitStatus, 1);
}

TEST(Tool, ADeviceTheDriverDoesNotStartIsReportedAndNotListed)
{
    // a configuration with no interface at all
    const std::string file = writeTempFile("empty-config.sim", "config-descriptor 0902090000010080fa\n");
    // An empty list is a valid answer and exits with 0, with the reason on standard error. info
    // needs a device to describe, so the same situation gives 1 there.
    const ToolRun run = runTool({"--sim", file, "list"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "no instrument found")) << run.out;
    EXPECT_TRUE(contains(run.err, "the driver did not start instrument described in")) << run.err;
    const ToolRun info = runTool({"--sim", file, "info"});
    EXPECT_EQ(info.exitStatus, 1);
    EXPECT_TRUE(contains(info.err, "no instrument found")) << info.err;
}

TEST(Tool, ABadDescriptionFileNamesItsLine)
{
    const std::string file = writeTempFile("bad.sim", "speed high\n\nendpoint 0x81 bluk 512\n");
    const ToolRun run = runTool({"--sim", file, "list"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(contains(run.err, "bad.sim: line 3: unknown endpoint type 'bluk'")) << run.err;
    const ToolRun missing = runTool({"--sim", file + ".none", "list"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_TRUE(contains(missing.err, "is neither default, fullspeed nor a readable file")) << missing.err;
}

}  // namespace
}  // namespace ctltest
