// The script language end to end: the real program, the real driver and the
// simulated instrument, results read back from the --json lines.
#include <gtest/gtest.h>

#include "tool_runner.h"

namespace ctltest {
namespace {

using nlohmann::json;

// Byte i holds i % 251. 251 is prime, so the sequence does not line up with packet or buffer
// sizes: byte 251 is 0 again, but byte 256 is 5 and byte 512 is 10. Data shifted by a packet
// therefore compares unequal. The result has to agree with what pattern:N makes in a script, since
// the pending read test compares the two.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
    return bytes;
}

// What a result line must say. The tests fill this by position, so the order of the fields
// matters: swapping line and win32, say, would still compile. status is the NT status as text with
// upper-case hex digits, win32 the matching Win32 error code.
struct Expected {
    int line;
    const char* op;
    const char* status;
    const char* name;
    unsigned win32;
    uint64_t information;
};

// Compares the fields common to a result line. at() throws when a key is absent, which ends the
// calling test as a failure. The contents of data and the value of pending differ by operation, so
// just their types are checked here and callers look at the values where they matter.
void expectResult(const json& got, const Expected& want)
{
    // Puts the whole JSON line into the message of a failure below, as the comparisons themselves
    // show single fields.
    SCOPED_TRACE(got.dump());
    EXPECT_EQ(got.at("line").get<int>(), want.line);
    EXPECT_EQ(got.at("op").get<std::string>(), want.op);
    EXPECT_EQ(got.at("status").get<std::string>(), want.status);
    EXPECT_EQ(got.at("name").get<std::string>(), want.name);
    EXPECT_EQ(got.at("win32").get<unsigned>(), want.win32);
    EXPECT_EQ(got.at("information").get<uint64_t>(), want.information);
    EXPECT_TRUE(got.at("data").is_string());
    EXPECT_TRUE(got.at("pending").is_boolean());
}

// A status that reports failure is a result, not a mistake in the script. The run goes on after
// it, and the exit status stays 0 although many of these lines fail. One handle on the device
// itself, with no pipe in its name, serves the whole script.
TEST(ScriptTool, ControlCodesAndTheirFailures)
{
    // Line numbers in the results count from 1, so lines[n] below belongs to script line n + 1.
    const ToolRun run = runScript(
        "open dev\n"
        "ioctl dev GET_DRIVER_VERSION out=31\n"
        "ioctl dev GET_DRIVER_VERSION out=32\n"
        "ioctl dev GET_HIGH_SPEED out=4\n"
        "ioctl dev 0x220020\n"
        "ioctl dev RESET_PIPE\n"
        "ioctl dev ENABLE_PACKET_RECORDS\n"
        "ioctl dev GET_CONFIG_DESCRIPTOR out=9\n"
        "read dev 16\n"
        "write dev 00\n"
        "ioctl dev VENDOR_REQUEST_IN in=000001000000 out=4\n"
        "ioctl dev VENDOR_REQUEST_OUT in=000007000000000000\n");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto lines = run.jsonLines();
    // Has to stop the test on a mismatch, because the code below indexes the vector without a
    // check.
    ASSERT_EQ(lines.size(), 12u) << run.out;
    expectResult(lines[0], {1, "open", "0x00000000", "STATUS_SUCCESS", 0, 0});
    // 31 bytes are refused although the answer takes 7: the request is measured against a minimum
    // of 32, not against the length of the string.
    expectResult(lines[1], {2, "ioctl", "0xC0000023", "STATUS_BUFFER_TOO_SMALL", 122, 0});
    EXPECT_EQ(lines[1]["data"], "");
    // information is 7 of the 32 bytes offered, and data shows just those 7 bytes as 14 digits.
    expectResult(lines[2], {3, "ioctl", "0x00000000", "STATUS_SUCCESS", 0, 7});
    EXPECT_EQ(lines[2]["data"], "312e302e313000");  // "1.0.10" and its NUL
    expectResult(lines[3], {4, "ioctl", "0x00000000", "STATUS_SUCCESS", 0, 4});
    // A 32-bit 1, low byte first: the default instrument runs at high speed.
    EXPECT_EQ(lines[3]["data"], "01000000");
    // The control code may also be given as a number. This one is passed on to the driver, which
    // answers with a status, so the tool does not reject it as an unknown name.
    expectResult(lines[4], {5, "ioctl", "0xC0000010", "STATUS_INVALID_DEVICE_REQUEST", 1, 0});
    // RESET_PIPE needs a handle opened on a pipe, and dev names none. The same goes for the read
    // and write further down.
    expectResult(lines[5], {6, "ioctl", "0xC000000D", "STATUS_INVALID_PARAMETER", 87, 0});
    expectResult(lines[6], {7, "ioctl", "0xC0000010", "STATUS_INVALID_DEVICE_REQUEST", 1, 0});
    expectResult(lines[7], {8, "ioctl", "0xC0000023", "STATUS_BUFFER_TOO_SMALL", 122, 0});
    expectResult(lines[8], {9, "read", "0xC000000D", "STATUS_INVALID_PARAMETER", 87, 0});
    EXPECT_EQ(lines[8]["data"], "00000000000000000000000000000000");  // the buffer as it stands
    expectResult(lines[9], {10, "write", "0xC000000D", "STATUS_INVALID_PARAMETER", 87, 0});
    // a vendor header of 6 bytes is below the 10-byte minimum
    expectResult(lines[10], {11, "ioctl", "0xC0000023", "STATUS_BUFFER_TOO_SMALL", 122, 0});
    // request 0x07 is not one the instrument knows: it stalls
    EXPECT_EQ(lines[11]["op"], "ioctl");
    // The exact code of a stall is left open here. It must just be a failure in both the NT and
    // the Win32 form.
    EXPECT_NE(lines[11]["status"], "0x00000000");
    EXPECT_NE(lines[11]["win32"], 0);
}

// Learns the length of the descriptor from one run, then asks again with exactly that many bytes
// and with one byte fewer. This pins the boundary without writing the default instrument's
// descriptor length into the test.
TEST(ScriptTool, ConfigurationDescriptorOfExactlyWTotalLength)
{
    // 4096 is meant as more than enough room, so information gives the real length rather than the
    // size of the buffer.
    const ToolRun first = runScript("open dev\nioctl dev GET_CONFIG_DESCRIPTOR out=4096\n");
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    const auto lines = first.jsonLines();
    ASSERT_EQ(lines.size(), 2u);
    const auto total = lines[1]["information"].get<uint64_t>();
    // Nine bytes is the size of the configuration header itself. The check also keeps total - 1
    // below from wrapping around, since total is unsigned.
    ASSERT_GE(total, 9u);
    const std::string data = lines[1]["data"];
    ASSERT_EQ(data.size(), total * 2);
    EXPECT_EQ(data.substr(0, 4), "0902");  // bLength 9, CONFIGURATION
    const std::string exact = "ioctl dev GET_CONFIG_DESCRIPTOR out=" + std::to_string(total) + "\n";
    const std::string less = "ioctl dev GET_CONFIG_DESCRIPTOR out=" + std::to_string(total - 1) + "\n";
    // A second process with a new simulated instrument. The comparison with data works because
    // both runs start from the same default description.
    const ToolRun second = runScript("open dev\n" + exact + less);
    const auto again = second.jsonLines();
    ASSERT_EQ(again.size(), 3u) << second.out;
    EXPECT_EQ(again[1]["information"], total);
    EXPECT_EQ(again[1]["data"], data);
    // One byte too few gets an error instead of a shortened descriptor.
    EXPECT_EQ(again[2]["name"], "STATUS_BUFFER_TOO_SMALL");
}

// Shows which names select a pipe: digits alone or with other text around them work, while a name
// without digits, with too large a number or with two separate groups of digits does not.
// 3000000000 is above the signed 32-bit limit of 2147483647 but would still fit in an unsigned
// one.
TEST(ScriptTool, OpensByPipeNameAndFailedOpensLeaveNoHandle)
{
    // The doubled backslashes are for the C++ literal; the script itself reads \129, which is
    // endpoint 0x81 in decimal.
    const ToolRun run = runScript(
        "open a \\129\n"
        "open b \\pipe129x\n"
        "open c \\pipe\n"
        "open d \\3000000000\n"
        "open e \\1-29\n"
        "close a\n"
        "read c 16\n");
    // The three failed opens do not cause this, as they are ordinary results. It comes from the
    // last line, which uses a handle name that no successful open has set up.
    EXPECT_EQ(run.exitStatus, 1);
    const auto lines = run.jsonLines();
    ASSERT_EQ(lines.size(), 7u) << run.out;
    expectResult(lines[0], {1, "open", "0x00000000", "STATUS_SUCCESS", 0, 0});
    expectResult(lines[1], {2, "open", "0x00000000", "STATUS_SUCCESS", 0, 0});
    expectResult(lines[2], {3, "open", "0xC0000010", "STATUS_INVALID_DEVICE_REQUEST", 1, 0});
    expectResult(lines[3], {4, "open", "0xC0000010", "STATUS_INVALID_DEVICE_REQUEST", 1, 0});
    expectResult(lines[4], {5, "open", "0xC0000010", "STATUS_INVALID_DEVICE_REQUEST", 1, 0});
    expectResult(lines[5], {6, "close", "0x00000000", "STATUS_SUCCESS", 0, 0});
    // A script mistake also gives a JSON line, but with an error text, so it is checked by its own
    // keys and not through expectResult.
    EXPECT_EQ(lines[6]["line"], 7);
    EXPECT_TRUE(contains(lines[6]["error"], "handle c is not open")) << lines[6].dump();
    EXPECT_TRUE(contains(run.err, "line 7: handle c is not open"));
}

// Follows one overlapped read through its life. It starts on an empty loopback pipe and is
// reported as pending, a write on the other pipe supplies data, and wait collects the final result
// under the name given with as=.
TEST(ScriptTool, PendingReadFinishesWhenDataArrives)
{
    const ToolRun run = runScript(
        "open in \\129\n"
        "open out \\1\n"
        "read in 512 as=r\n"
        "write out pattern:300\n"
        "wait r\n");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto lines = run.jsonLines();
    ASSERT_EQ(lines.size(), 5u) << run.out;
    // 0x103 is STATUS_PENDING and 997 its Win32 form, ERROR_IO_PENDING. It is no failure, so the
    // script continues.
    expectResult(lines[2], {3, "read", "0x00000103", "STATUS_PENDING", 997, 0});
    EXPECT_EQ(lines[2]["pending"], true);
    EXPECT_EQ(lines[2]["as"], "r");
    // The buffer at the moment the read was queued: 512 zero bytes, two digits for each.
    EXPECT_EQ(lines[2]["data"], std::string(1024, '0'));
    expectResult(lines[3], {4, "write", "0x00000000", "STATUS_SUCCESS", 0, 300});
    EXPECT_EQ(lines[3]["pending"], false);
    // 300 bytes are less than one 512-byte packet. Such a short packet ends a bulk transfer, so
    // the read completes without filling its buffer.
    expectResult(lines[4], {5, "wait", "0x00000000", "STATUS_SUCCESS", 0, 300});
    // The line belongs to the wait, so these two keys say what was waited for: the kind of
    // operation and the name it was given.
    EXPECT_EQ(lines[4]["of"], "read");
    EXPECT_EQ(lines[4]["operation"], "r");
    EXPECT_EQ(lines[4]["pending"], false);
    std::vector<uint8_t> expected = pattern(300);
    // data covers the whole 512-byte buffer and not just the 300 bytes received, so the expected
    // bytes need 212 zeros at the end.
    expected.resize(512, 0);
    EXPECT_EQ(lines[4]["data"], hexOf(expected));
}

// Cancelling and collecting are separate steps. cancel reports its own success, the read keeps its
// name until wait fetches the outcome, and after that the name is gone, which is why the second
// cancel is a mistake and the exit status is 1.
TEST(ScriptTool, CancelAPendingReadAndCollectItWithWait)
{
    const ToolRun run = runScript(
        "open in \\129\n"
        "read in 64 as=r\n"
        "frames 4\n"
        "cancel r\n"
        "wait r\n"
        "cancel r\n");
    EXPECT_EQ(run.exitStatus, 1);
    const auto lines = run.jsonLines();
    ASSERT_EQ(lines.size(), 6u) << run.out;
    EXPECT_EQ(lines[1]["pending"], true);
    expectResult(lines[2], {3, "frames", "0x00000000", "STATUS_SUCCESS", 0, 0});
    // Four frames of 1 ms are 4000 us. It is a lower bound because the simulated clock may have
    // moved before the frames command.
    EXPECT_GE(lines[2]["time_us"].get<uint64_t>(), 4000u);
    expectResult(lines[3], {4, "cancel", "0x00000000", "STATUS_SUCCESS", 0, 0});
    // The read's own outcome: STATUS_CANCELLED, which Win32 knows as 995, ERROR_OPERATION_ABORTED.
    expectResult(lines[4], {5, "wait", "0xC0000120", "STATUS_CANCELLED", 995, 0});
    EXPECT_TRUE(contains(lines[5]["error"], "no pending operation r"));
}

// Operations are tracked by their own names, apart from the handles. After close has removed the
// name in, r can still be cancelled and waited for, and the read has not been ended by the close
// itself.
TEST(ScriptTool, APendingReadOutlivesTheCloseOfItsHandle)
{
    // as on Windows: the Wine run of the Windows back end does this on a pipe
    const ToolRun run = runScript(
        "open in \\129\n"
        "read in 16 as=r\n"
        "close in\n"
        "cancel r\n"
        "wait r\n");
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const auto lines = run.jsonLines();
    ASSERT_EQ(lines.size(), 5u) << run.out;
    expectResult(lines[3], {4, "cancel", "0x00000000", "STATUS_SUCCESS", 0, 0});
    expectResult(lines[4], {5, "wait", "0xC0000120", "STATUS_CANCELLED", 995, 0});
    // wait has already collected r, so the clean-up at the end of the script must find nothing
    // left over.
    EXPECT_FALSE(contains(run.err, "still pending")) << run.err;
}

// Without as= the read has to complete before the script moves on. Nothing has been written to the
// loopback, so no amount of simulated time would bring data, and the tool must notice that instead
// of waiting forever.
TEST(ScriptTool, ABlockingOperationThatCannotFinishIsAnErrorNotAHang)
{
    const ToolRun run = runScript(
        "open in \\129\n"
        "read in 512\n"
        "open never\n");
    EXPECT_EQ(run.exitStatus, 1);
    const auto lines = run.jsonLines();
    // Two lines, not three: the script stops at the error, and the open that follows is not run.
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[1]["line"], 2);
    EXPECT_TRUE(contains(lines[1]["error"], "cannot finish")) << lines[1].dump();
    // The error line still carries a status, that of the read, which was cancelled when the tool
    // gave up on it.
    EXPECT_EQ(lines[1]["name"], "STATUS_CANCELLED");
    EXPECT_TRUE(contains(run.err, "line 2:"));
}

// The same dead end reached through wait. Here the read stays pending after the error, so it is
// left to the clean-up at the end, which names the line that started the read (2) and not the line
// of the failed wait (3).
TEST(ScriptTool, WaitingForSomethingNothingCanFinishIsAnError)
{
    const ToolRun run = runScript("open in \\129\nread in 16 as=r\nwait r\n");
    EXPECT_EQ(run.exitStatus, 1);
    const auto lines = run.jsonLines();
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_TRUE(contains(lines[2]["error"], "cannot finish")) << lines[2].dump();
    // the tool cancelled it on the way out
    EXPECT_TRUE(contains(run.err, "operation r (line 2) was still pending at the end; cancelled"));
}

TEST(ScriptTool, ParseErrorsRunNothingAndExitWithTwo)
{
    const ToolRun run = runScript("open dev\nioctl dev GET_HIGH_SPEED out=4\nread dev\n");
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_TRUE(contains(run.err, "line 3: read takes 2 to 3 arguments")) << run.err;
}

TEST(ScriptTool, RuntimeMistakesNameTheirLine)
{
    const struct {
        const char* script;
        const char* message;
    } table[] = {
        {"open h\nopen h\n", "line 2: handle h is already open"},
        {"wait nothing\n", "line 1: no pending operation nothing"},
        {"open h \\129\nread h 8 as=t\nread h 8 as=t\n", "line 3: operation t is already pending"},
        {"close h\n", "line 1: handle h is not open"},
    };
    // Each entry runs in a process of its own, so handles and names from one script cannot affect
    // the next.
    for (const auto& entry : table) {
        const ToolRun run = runScript(entry.script);
        EXPECT_EQ(run.exitStatus, 1) << entry.script;
        EXPECT_TRUE(contains(run.err, entry.message)) << entry.script << " -> " << run.err;
    }
}

// With records enabled the buffer starts with a 16-byte record per packet: 64 x 16 = 1024 bytes,
// followed by 64 x 512 = 32768 bytes of data, together the 33792 asked for.
TEST(ScriptTool, IsochronousReadShowsItsPacketRecords)
{
    // 2 sub-requests of 32 packets: 64 records, then 64 x 512 data bytes
    const ToolRun run = runScript(
        "open iso \\130\n"
        "ioctl iso ENABLE_PACKET_RECORDS\n"
        "read iso 33792\n");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto lines = run.jsonLines();
    ASSERT_EQ(lines.size(), 3u);
    expectResult(lines[1], {2, "ioctl", "0x00000000", "STATUS_SUCCESS", 0, 0});
    // information counts the packet data alone; the 1024 bytes of records are in the buffer but
    // not in this number.
    expectResult(lines[2], {3, "read", "0x00000000", "STATUS_SUCCESS", 0, 32768});
    const std::string data = lines[2]["data"];
    // Guards the offsets below. The last one read is 1024 + 63 * 512 + 3, which lies inside the
    // buffer.
    ASSERT_EQ(data.size(), 33792u * 2);
    // Takes one byte from the hex text: offset 12 is found at characters 24 and 25. The value is
    // an unsigned long, so shifting it by 24 in le32 cannot run into a sign bit.
    auto byteAt = [&](size_t offset) { return std::stoul(data.substr(offset * 2, 2), nullptr, 16); };
    auto le32 = [&](size_t offset) {
        return byteAt(offset) | byteAt(offset + 1) << 8 | byteAt(offset + 2) << 16 | byteAt(offset + 3) << 24;
    };
    // The frame in which the stream starts depends on the bus time, so the first record sets the
    // base and the others are compared with it.
    const unsigned long firstFrame = le32(8);
    // For k = 1 the length is read at byte 28, the frame number at byte 24 and the counter at byte
    // 1536. The record and the data of a packet must name the same microframe, which shows that
    // the two areas are in step.
    for (size_t k = 0; k < 64; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(le32(k * 16 + 12), 512u);               // PacketLength
        EXPECT_EQ(le32(k * 16 + 8), firstFrame + k);      // consecutive microframes
        EXPECT_EQ(le32(1024 + k * 512), firstFrame + k);  // the instrument's counter in the data
    }
}

// Three runs cover the moments at which an unplug can matter: before a request on an open handle,
// during a pending read, and before a new open. In all of them the failures are results, so the
// exit status stays 0.
TEST(ScriptTool, UnplugEndsTheDevice)
{
    const ToolRun run = runScript(
        "open dev\n"
        "unplug\n"
        "ioctl dev GET_HIGH_SPEED out=4\n"
        "close dev\n");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto lines = run.jsonLines();
    ASSERT_EQ(lines.size(), 4u) << run.out;
    expectResult(lines[1], {2, "unplug", "0x00000000", "STATUS_SUCCESS", 0, 0});
    EXPECT_EQ(lines[2]["op"], "ioctl");
    // Any failure will do; the status of a request to a removed device is not pinned down.
    EXPECT_NE(lines[2]["status"], "0x00000000");

    // a read pending across the unplug comes back with a failure
    const ToolRun pending = runScript("open in \\129\nread in 16 as=r\nunplug\nwait r\n");
    ASSERT_EQ(pending.exitStatus, 0) << pending.err;
    const auto waited = pending.jsonLines();
    ASSERT_EQ(waited.size(), 4u) << pending.out;
    EXPECT_EQ(waited[3]["op"], "wait");
    // The two top bits of an NT status give its severity, and a first digit of C means error. This
    // rules out success as well as STATUS_PENDING, 0x00000103.
    EXPECT_EQ(waited[3]["status"].get<std::string>().substr(0, 3), "0xC") << waited[3].dump();
    EXPECT_NE(waited[3]["win32"], 0);

    const ToolRun after = runScript("open dev\nunplug\nopen again\n");
    EXPECT_EQ(after.exitStatus, 0) << after.err;
    const auto reopened = after.jsonLines();
    ASSERT_EQ(reopened.size(), 3u);
    EXPECT_EQ(reopened[2]["op"], "open");
    EXPECT_NE(reopened[2]["status"], "0x00000000");
}

TEST(ScriptTool, ReadsAScriptFileAndPrintsTextWithoutJson)
{
    const std::string file =
        writeTempFile("version.txt", "# driver version\nopen dev\nioctl dev GET_DRIVER_VERSION out=32\n");
    const ToolRun run = runTool({"--sim", "default", "script", file});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(contains(run.out,
                         "line 3: ioctl dev GET_DRIVER_VERSION -> STATUS_SUCCESS (0x00000000), win32 0, information 7"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "data 312e302e313000"));
    // An unreadable script file gives 1, not the 2 used for a script that does not parse.
    const ToolRun missing = runTool({"--sim", "default", "script", file + ".none"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_TRUE(contains(missing.err, "cannot read script"));
}

// The limit is inclusive and belongs to a single transfer: 300 bytes pass and 301 are refused
// before any data moves, with information 0.
TEST(ScriptTool, MaximumTransferSizeFromTheRegistry)
{
    // Passing options replaces the default list of runScript, so --sim default has to be given
    // again here.
    const ToolRun run = runScript("open out \\1\nwrite out zeros:300\nwrite out zeros:301\n",
                                  {"--sim", "default", "--max-transfer", "300"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto lines = run.jsonLines();
    ASSERT_EQ(lines.size(), 3u);
    expectResult(lines[1], {2, "write", "0x00000000", "STATUS_SUCCESS", 0, 300});
    expectResult(lines[2], {3, "write", "0xC000000D", "STATUS_INVALID_PARAMETER", 87, 0});

    // 0, as the installation writes it, stands for 65536
    const ToolRun standard = runScript("open out \\1\nwrite out zeros:65536\nwrite out zeros:65537\n");
    const auto results = standard.jsonLines();
    ASSERT_EQ(results.size(), 3u) << standard.out << standard.err;
    EXPECT_EQ(results[1]["information"], 65536);
    EXPECT_EQ(results[2]["name"], "STATUS_INVALID_PARAMETER");
}

}  // namespace
}  // namespace ctltest
