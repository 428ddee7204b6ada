// corvane-ctl --capture: USBPcap captures of the simulated bus, read back by
// tshark, Wireshark's own dissector, and compared with what the tool did.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "tool_runner.h"

namespace ctltest {
namespace {

using Row = std::vector<std::string>;

// Keeps empty parts, since a missing field must still hold its column. An empty text gives no
// parts at all, not one empty part.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // std::getline doesn't deliver an empty part after a final separator, so it is added here.
    // "a,b," gives "a", "b" and "", three parts instead of two.
    if (!text.empty() && text.back() == separator) parts.push_back("");
    return parts;
}

// Creates the file empty and returns its path, so the name exists before the tool or tshark writes
// to it.
std::string capturePath(const std::string& name)
{
    return writeTempFile(name, "");
}

struct Tshark {
    // Stays -1 for a run that did not exit normally, which no real exit status can be.
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Runs tshark through the shell and waits for it, with both output streams sent to files that are
// read back afterwards. Every argument is put in single quotes, so filters may hold spaces, && and
// >=, but an argument must not itself contain a single quote.
Tshark tshark(const std::vector<std::string>& args)
{
    // Numbers the runs within the process, so that each has output files of its own.
    static int counter = 0;
    const std::string out = capturePath("tshark" + std::to_string(++counter) + ".out");
    const std::string err = out + ".err";
    std::string command = "tshark";
    for (const auto& arg : args) command += " '" + arg + "'";
    command += " >'" + out + "' 2>'" + err + "'";
    const int status = std::system(command.c_str());
    Tshark run;
    // The value from std::system is a wait status, not an exit code, and has to be unpacked. A run
    // ended by a signal becomes -1.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream o(out), e(err);
    std::ostringstream ot, et;
    ot << o.rdbuf();
    et << e.rdbuf();
    run.out = ot.str();
    run.err = et.str();
    return run;
}

// What tshark finds wrong with a capture: its complaints and every packet it
// marks malformed or warns about; empty for a file it reads cleanly.
std::string problems(const std::string& file)
{
    const Tshark run = tshark({"-r", file, "-Y", "_ws.malformed or _ws.expert.severity >= 0x00600000"});
    // Three signs of trouble are joined into one text: selected packets, messages on the error
    // stream and a nonzero exit. A test comparing it with "" therefore prints the cause when it
    // fails.
    std::string found = run.out;
    for (const auto& line : split(run.err, '\n'))
        if (!line.empty() && !contains(line, "Running as user")) found += line + "\n";
    if (run.exitStatus != 0) found += "tshark exited with " + std::to_string(run.exitStatus) + "\n";
    return found;
}

// The fields of every packet the filter selects, in capture order.
std::vector<Row> fields(const std::string& file, const std::string& filter, const std::vector<std::string>& names)
{
    // Tabs separate the columns because tshark puts commas between the repeated values of one
    // field, as the isochronous fields below need.
    std::vector<std::string> args = {"-r", file, "-Y", filter, "-T", "fields", "-E", "separator=/t"};
    for (const auto& name : names) args.insert(args.end(), {"-e", name});
    const Tshark run = tshark(args);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    std::vector<Row> rows;
    // The output ends in a newline, which split turns into a final empty part, so empty lines are
    // skipped. Ask for at least two fields: with just one, a packet lacking it would print an
    // empty line and be lost.
    for (const auto& line : split(run.out, '\n'))
        if (!line.empty()) rows.push_back(split(line, '\t'));
    return rows;
}

// Base 0 takes both spellings tshark uses, so "0x10" and "16" both give 16. An empty field throws,
// so this is only for fields that must be present.
unsigned long long number(const std::string& text)
{
    return std::stoull(text, nullptr, 0);
}

Row col(const std::vector<Row>& rows, std::size_t i)
{
    Row column;
    for (const auto& row : rows) column.push_back(i < row.size() ? row[i] : "");
    return column;
}

// Gives a missing tshark a test of its own with a clear message. The shell then returns a nonzero
// status, which is what the assertion catches.
TEST(Capture, TsharkIsThere)
{
    const Tshark run = tshark({"--version"});
    ASSERT_EQ(run.exitStatus, 0) << "tshark (Debian's package, in scripts/deps/ctl.txt) runs the capture tests\n"
                                 << run.err;
}

// Writes four bytes and reads them back, then checks the four packets this makes: a submission and
// a completion for each request.
TEST(Capture, AControlRequestCarriesItsSetupPacketAndItsData)
{
    const std::string file = capturePath("control.pcap");
    // Four bytes into the device memory at 16, and read back.
    const ToolRun run = runScript(
        "open dev\n"
        "ioctl dev VENDOR_REQUEST_OUT in=00000200000010000400a1b2c3d4\n"
        "ioctl dev VENDOR_REQUEST_IN in=00000100000010000400 out=4\n",
        {"--sim", "default", "--capture", file});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ASSERT_EQ(problems(file), "");
    const auto lines = run.jsonLines();
    // One JSON line for each of the three script commands, so index 2 is the read.
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(lines[2]["data"], "a1b2c3d4");

    const auto rows =
        fields(file, "usb.function == 0x0008",
               {"usb.irp_info.direction", "usb.control_stage", "usb.endpoint_address", "usb.bmRequestType",
                "usb.setup.bRequest", "usb.setup.wIndex", "usb.setup.wLength", "usb.data_len", "usb.data_fragment",
                "usb.control.Response", "usb.usbd_status", "usb.irp_id"});
    ASSERT_EQ(rows.size(), 4u);
    // The lengths show where the data travels. The OUT submission has 12 bytes, 8 of setup and 4
    // of data, and its completion has none. The IN submission has only the 8 setup bytes, and the
    // 4 data bytes come with its completion.
    const Row expected[] = {
        {"0x00", "0", "0x00", "0x40", "2", "16", "4", "12", "a1b2c3d4", "", "0x00000000"},
        {"0x01", "3", "0x00", "", "", "", "", "0", "", "", "0x00000000"},
        {"0x00", "0", "0x80", "0xc0", "1", "16", "4", "8", "", "", "0x00000000"},
        {"0x01", "3", "0x80", "", "", "", "", "4", "", "a1b2c3d4", "0x00000000"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The last column is the IRP id, which differs from run to run, so it is left out here and
        // compared between packets below.
        EXPECT_EQ(Row(rows[i].begin(), rows[i].end() - 1), expected[i]) << "packet " << i;
    }
    // A submission and its completion share the IRP id.
    EXPECT_EQ(rows[0].back(), rows[1].back());
    EXPECT_EQ(rows[2].back(), rows[3].back());
    // Two separate requests must not share an id, or a reader could not pair their packets.
    EXPECT_NE(rows[0].back(), rows[2].back());
}

TEST(Capture, ABulkLoopbackCarriesEveryByteBothWays)
{
    const std::string file = capturePath("loopback.pcap");
    const ToolRun run = runTool({"--sim", "default", "--capture", file, "loopback", "1000", "--chunk", "1000"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ASSERT_TRUE(contains(run.out, "loopback: 1000 bytes written to \\1 and read back from \\129")) << run.out;
    ASSERT_EQ(problems(file), "");

    std::vector<uint8_t> pattern(1000);
    // The period of 251 doesn't divide the 256-byte stages, so each stage begins with a different
    // value: 0, 5, 10 and 15. A stage that is repeated or out of order would therefore change the
    // joined bytes.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i % 251);
    const std::vector<std::string> names = {"usb.endpoint_address", "usb.irp_info.direction", "usb.data_len",
                                            "usb.capdata", "usb.usbd_status"};
    // OUT data goes with the submissions on 0x01, IN data with the completions on 0x81.
    struct Way {
        // Selects the packets that must carry the data in this direction, while noData selects
        // their counterparts, which must be empty.
        const char* filter;
        const char* noData;
    } ways[] = {
        {"usb.transfer_type == 3 && usb.endpoint_address == 0x01 && usb.irp_info.direction == 0",
         "usb.transfer_type == 3 && usb.endpoint_address == 0x01 && usb.irp_info.direction == 1"},
        {"usb.transfer_type == 3 && usb.endpoint_address == 0x81 && usb.irp_info.direction == 1",
         "usb.transfer_type == 3 && usb.endpoint_address == 0x81 && usb.irp_info.direction == 0"},
    };
    for (const auto& way : ways) {
        const auto carrying = fields(file, way.filter, names);
        const auto bare = fields(file, way.noData, names);
        // The driver moves bulk data in 256-byte stages: four transfers each way.
        ASSERT_EQ(carrying.size(), 4u) << way.filter;
        ASSERT_EQ(bare.size(), 4u) << way.noData;
        std::string bytes;
        unsigned long long length = 0;
        // The four payloads are joined in capture order. 1000 bytes make three stages of 256 and a
        // last one of 232, so both the total and the order are tested.
        for (const auto& row : carrying) {
            length += number(row[2]);
            bytes += row[3];
            EXPECT_EQ(row[4], "0x00000000");
        }
        EXPECT_EQ(length, 1000u);
        EXPECT_EQ(bytes, hexOf(pattern)) << way.filter;
        for (const auto& row : bare) EXPECT_EQ(row[2], "0") << way.noData;
    }
}

// Compares the bytes the tool printed with those in the capture, since the report's content isn't
// known beforehand.
TEST(Capture, AnInterruptReadCarriesTheEventReport)
{
    const std::string file = capturePath("interrupt.pcap");
    const ToolRun run = runTool({"--sim", "default", "--capture", file, "read", "131", "16"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ASSERT_EQ(problems(file), "");
    // The tool's dump: "  000000  00 00 ..." -> the 16 bytes it read.
    std::smatch dump;
    // The pattern demands sixteen groups of a space and two hex digits after the offset, so a
    // short read fails here and not in the comparison below.
    ASSERT_TRUE(std::regex_search(run.out, dump, std::regex("000000 ((?: [0-9a-f]{2}){16})"))) << run.out;
    std::string read = dump[1];
    // tshark prints the data without spaces, so the 48 matched characters are reduced to 32
    // digits.
    read.erase(std::remove(read.begin(), read.end(), ' '), read.end());

    const auto rows = fields(file, "usb.transfer_type == 1",
                             {"usb.endpoint_address", "usb.irp_info.direction", "usb.data_len", "usb.capdata",
                              "usb.function", "usb.usbd_status"});
    ASSERT_EQ(rows.size(), 2u);
    // Pipe 131 is endpoint 0x83. The submission is empty, and the 16 bytes appear only in the
    // completion.
    EXPECT_EQ(rows[0], (Row{"0x83", "0x00", "0", "", "0x0009", "0x00000000"}));
    EXPECT_EQ(rows[1], (Row{"0x83", "0x01", "16", read, "0x0009", "0x00000000"}));
}

// A stream's isochronous URBs as tshark reads them.
struct IsochUrb {
    unsigned long long startFrame = 0;
    unsigned long long packets = 0;
    unsigned long long errors = 0;
    // These three lists and data run in parallel, one entry per packet, so index j means the same
    // packet in each.
    std::vector<unsigned long long> offsets, lengths, statuses;
    std::vector<std::string> data;  // each packet's bytes, as far as captured
    unsigned long long dataLength = 0;
};

// Only completions on the IN endpoint 0x82 are read, because that is where the packets' results
// and data are. Each row is one URB, and its per-packet fields arrive as comma-separated lists.
std::vector<IsochUrb> isochCompletions(const std::string& file)
{
    const auto rows =
        fields(file, "usb.transfer_type == 0 && usb.irp_info.direction == 1 && usb.endpoint_address == 0x82",
               {"usb.win32.iso_frame", "usb.win32.iso_num_packets", "usb.win32.iso_error_count", "usb.win32.iso_offset",
                "usb.win32.iso_data_len", "usb.win32.iso_status", "usb.iso.data", "usb.data_len"});
    std::vector<IsochUrb> urbs;
    for (const auto& row : rows) {
        IsochUrb urb;
        urb.startFrame = number(row[0]);
        urb.packets = number(row[1]);
        urb.errors = number(row[2]);
        for (const auto& v : split(row[3], ',')) urb.offsets.push_back(number(v));
        for (const auto& v : split(row[4], ',')) urb.lengths.push_back(number(v));
        for (const auto& v : split(row[5], ',')) urb.statuses.push_back(number(v));
        urb.data = split(row[6], ',');
        urb.dataLength = number(row[7]);
        urbs.push_back(urb);
    }
    return urbs;
}

// Reads the first four bytes of a hex string, lowest byte first, by starting at the last of them.
// "e8030000" gives 0x3e8, which is 1000. The text must have at least eight digits.
unsigned long long le32(const std::string& hex)
{
    unsigned long long value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | std::stoul(hex.substr(2 * i, 2), nullptr, 16);
    return value;
}

// Follows one running microframe count through all the URBs and compares it with the start frames,
// with the number inside each packet and with the range the tool printed.
TEST(Capture, AnIsochronousStreamWithRecordsShowsEveryPacket)
{
    const std::string file = capturePath("stream.pcap");
    const ToolRun run = runTool({"--sim", "default", "--capture", file, "stream", "--records", "--requests", "3"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ASSERT_EQ(problems(file), "");
    std::smatch summary;
    // The pattern fixes the failures, late packets, gaps and restarts at 0. The checks below
    // depend on that, because they expect an unbroken sequence.
    ASSERT_TRUE(
        std::regex_search(run.out, summary,
                          std::regex("3 requests \\(0 failed\\), (\\d+) packets, (\\d+) bytes, 0 late packets, 0 "
                                     "frame gaps, 0 restarts, frames (\\d+) to (\\d+)")))
        << run.out;
    const unsigned long long packets = number(summary[1]), bytes = number(summary[2]), first = number(summary[3]),
                             last = number(summary[4]);

    const auto urbs = isochCompletions(file);
    const auto submissions =
        fields(file, "usb.transfer_type == 0 && usb.irp_info.direction == 0", {"usb.data_len", "usb.win32.iso_frame"});
    // Submissions and completions are paired by index below, so their numbers must match first.
    // The check for an empty list keeps the loop from passing without testing anything.
    ASSERT_EQ(submissions.size(), urbs.size());
    ASSERT_FALSE(urbs.empty());
    unsigned long long seenPackets = 0, seenBytes = 0;
    // A frame has eight microframes, so a URB starting in frame 10 must find this at 80. After
    // eight packets it is 88, which is frame 11.
    unsigned long long next = first;  // the microframe the next packet moves in
    for (std::size_t u = 0; u < urbs.size(); ++u) {
        const IsochUrb& urb = urbs[u];
        EXPECT_EQ(number(submissions[u][0]), 0u) << "an IN submission carries no data";
        EXPECT_EQ(number(submissions[u][1]), urb.startFrame);
        // The lists must be as long as the packet count before they are indexed by packet.
        ASSERT_EQ(urb.offsets.size(), urb.packets);
        ASSERT_EQ(urb.data.size(), urb.packets);
        EXPECT_EQ(urb.errors, 0u);
        // Each packet moves in its own microframe from the start frame on, and says so in its data.
        EXPECT_EQ(urb.startFrame * 8, next) << "URB " << u;
        unsigned long long end = 0;
        for (std::size_t j = 0; j < urb.packets; ++j) {
            EXPECT_EQ(urb.statuses[j], 0u);
            EXPECT_EQ(urb.lengths[j], 512u);
            EXPECT_EQ(urb.offsets[j], 512u * j);
            // 512 bytes are 1024 hex digits. This must hold before le32 reads the record number
            // from the front.
            ASSERT_EQ(urb.data[j].size(), 1024u);
            EXPECT_EQ(le32(urb.data[j]), next) << "URB " << u << " packet " << j;
            ++next;
            seenBytes += urb.lengths[j];
            // The data length should reach to the end of the furthest packet. With eight full
            // packets that is 3584 + 512 = 4096.
            end = std::max(end, urb.offsets[j] + urb.lengths[j]);
        }
        EXPECT_EQ(urb.dataLength, end);
        seenPackets += urb.packets;
    }
    EXPECT_EQ(seenPackets, packets);
    EXPECT_EQ(seenBytes, bytes);
    // The count has already moved past the last packet, hence the one less.
    EXPECT_EQ(next - 1, last);
}

// Makes the same stream twice, once without a bound and once keeping 20 bytes, and compares the
// captures packet by packet.
TEST(Capture, CaptureBytesBoundsTheDataKeptOfEachPacket)
{
    const std::string whole = capturePath("whole.pcap"), small = capturePath("small.pcap");
    const std::vector<std::string> stream = {"stream", "--records", "--requests", "2"};
    std::vector<std::string> a = {"--sim", "default", "--capture", whole},
                             b = {"--sim", "default", "--capture", small, "--capture-bytes", "20"};
    a.insert(a.end(), stream.begin(), stream.end());
    b.insert(b.end(), stream.begin(), stream.end());
    ASSERT_EQ(runTool(a).exitStatus, 0);
    ASSERT_EQ(runTool(b).exitStatus, 0);
    ASSERT_EQ(problems(small), "");
    const std::vector<std::string> names = {"frame.len",    "frame.cap_len", "usb.usbpcap_header_len",
                                            "usb.data_len", "usb.function",  "usb.irp_info.direction"};
    const auto full = fields(whole, "usb", names), bounded = fields(small, "usb", names);
    // The comparison goes by index, so it needs the same number of packets in both captures.
    ASSERT_EQ(full.size(), bounded.size());
    ASSERT_FALSE(full.empty());
    for (std::size_t i = 0; i < full.size(); ++i) {
        // The same packets, the same lengths on the wire; only the data kept differs.
        EXPECT_EQ(bounded[i][0], full[i][0]);
        // Everything from the third column on must be equal. The second column, the captured
        // length, is left out because it is the one allowed to differ.
        EXPECT_EQ(Row(bounded[i].begin() + 2, bounded[i].end()), Row(full[i].begin() + 2, full[i].end()));
        const unsigned long long header = number(full[i][2]), data = number(full[i][3]);
        // Without the option nothing may be cut, so the captured length is the header and all the
        // data.
        EXPECT_EQ(number(full[i][1]), header + data);
        // A setup packet is kept whole: the bound is on the data behind it.
        const bool setup = full[i][4] != "0x0009" && full[i][4] != "0x000a" && full[i][5] == "0x00" && data >= 8;
        // With the bound of 20, a data packet of 4096 bytes keeps 20. A control submission keeps
        // its 8 setup bytes and up to 20 more, so one with 12 bytes is kept whole and one with 50
        // keeps 28.
        EXPECT_EQ(number(bounded[i][1]), header + std::min<unsigned long long>(data, setup ? 8 + 20 : 20)) << i;
    }
}

// The capture must remain readable when the tool gives up early, and must also show how the
// pending read ended.
TEST(Capture, ARunThatFailsLeavesAValidCaptureOfWhatHappened)
{
    const std::string file = capturePath("failed.pcap");
    // A read left pending, then a line that cannot be carried out.
    const ToolRun run =
        runScript("open in \\129\nread in 16 as=r\nwait nothing\n", {"--sim", "default", "--capture", file});
    // The failure is required, since a script that succeeded would not test this path.
    ASSERT_EQ(run.exitStatus, 1) << run.out << run.err;
    ASSERT_EQ(problems(file), "");
    // The read reached the pipe; the script's end cancelled it.
    const auto rows = fields(file, "usb.endpoint_address == 0x81 && usb.transfer_type == 3",
                             {"usb.irp_info.direction", "usb.usbd_status"});
    // Exactly two packets: a missing second one would mean that the cancelled read never had its
    // completion recorded.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (Row{"0x00", "0x00000000"}));
    EXPECT_EQ(rows[1], (Row{"0x01", "0xc0010000"}));  // USBD_STATUS_CANCELED
}

}  // namespace
}  // namespace ctltest
