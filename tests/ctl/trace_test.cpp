// corvane-ctl --trace: each request's steps through the framework and the
// bus, line by line.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>

#include "tool_runner.h"

namespace ctltest {
namespace {

std::vector<std::string> traceLines(const std::string& err)
{
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("trace ", 0) == 0) lines.push_back(line);
    return lines;
}

// Checks the lines against patterns, one each, in order. {S} in a pattern
// stands for the start frame the isochronous URB names, {S+1} for the frame
// after it.
void expectLines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns)
{
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    ASSERT_EQ(lines.size(), patterns.size()) << all;
    std::optional<unsigned long> start;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string pattern = patterns[i];
        const bool names = pattern.find("{S}") != std::string::npos;
        const bool follows = pattern.find("{S+1}") != std::string::npos;
        for (const std::string mark : {"{S}", "{S+1}"})
            for (auto at = pattern.find(mark); at != std::string::npos; at = pattern.find(mark))
                pattern.replace(at, mark.size(), "(\\d+)");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, std::regex(pattern))) << "line " << i + 1 << ":\n"
                                                                            << lines[i] << "\nis not\n"
                                                                            << patterns[i] << "\n\n"
                                                                            << all;
        if (names) start = std::stoul(match[1]);
        if (follows) {
            ASSERT_TRUE(start);
            EXPECT_EQ(std::stoul(match[1]), *start + 1) << lines[i];
        }
    }
}

// What the framework does when the instrument is plugged in, before any request.
const std::vector<std::string> kStartUp = {
    R"(trace    6000\.0  -       URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE submitted on the default pipe: setup 80 06 0100 0000 0012, 18 bytes)",
    R"(trace    6000\.0  -       URB completed: USBD_STATUS_SUCCESS, 18 bytes)",
    R"(trace    6000\.0  -       URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE submitted on the default pipe: setup 80 06 0200 0000 0009, 9 bytes)",
    R"(trace    6000\.0  -       URB completed: USBD_STATUS_SUCCESS, 9 bytes)",
    R"(trace    6000\.0  -       URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE submitted on the default pipe: setup 80 06 0200 0000 0035, 53 bytes)",
    R"(trace    6000\.0  -       URB completed: USBD_STATUS_SUCCESS, 53 bytes)",
    R"(trace    6000\.0  -       URB_FUNCTION_SELECT_CONFIGURATION submitted on the default pipe: setup 00 09 0001 0000 0000, 0 bytes)",
    R"(trace    6000\.0  -       URB completed: USBD_STATUS_SUCCESS, 0 bytes)",
};

// The start-up, then the open of a handle on one pipe, which resets the pipe
// (request #1), then `lines`.
std::vector<std::string> afterOpening(const std::string& pipe, const std::string& endpoint,
                                      std::vector<std::string> lines)
{
    std::vector<std::string> all = kStartUp;
    for (const std::string& line : {
             R"(trace    6000\.0  #1      create "\\)" + pipe + R"(" arrives \(EvtDeviceFileCreate\))",
             R"(trace    6000\.0  #1      URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL submitted on )" + endpoint,
             std::string(R"(trace    6000\.0  #1      URB completed: USBD_STATUS_SUCCESS)"),
             std::string(R"(trace    6000\.0  #1      completed: STATUS_SUCCESS, information 0)"),
         })
        all.push_back(line);
    all.insert(all.end(), lines.begin(), lines.end());
    return all;
}

TEST(Trace, OneIsochronousRead)
{
    const ToolRun run = runTool({"--sim", "default", "--trace", "read", "130", "4096"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "read \\130: STATUS_SUCCESS")) << run.out;
    expectLines(
        traceLines(run.err),
        afterOpening(
            "130", "0x82 IN",
            {
                // The read: routed to the handle's isochronous queue, one sub-request of one frame.
                R"(trace    6000\.0  #2      read of 4096 bytes on "\\130" arrives at the default queue \(default, parallel, passive\))",
                R"(trace    6000\.0  #2      presented by the default queue \(EvtIoRead\))",
                R"(trace    6000\.0  #2      forwarded to queue 2 \(parallel, synchronized\))",
                R"(trace    6000\.0  #2      presented by queue 2 \(EvtIoRead\))",
                R"(trace    6000\.0  #2\.1    sent to pipe 0x82)",
                R"(trace    6000\.0  #2\.1    URB_FUNCTION_ISOCH_TRANSFER submitted on 0x82 IN: start frame {S}, 8 packets, 4096 bytes)",
                // Eight packets in the eight microframes of the start frame; done when it ends.
                R"(trace +{S+1}\.0  #2\.1    URB completed: USBD_STATUS_SUCCESS, 4096 bytes, 0 of 8 packets failed)",
                R"(trace +{S+1}\.0  #2\.1    back from pipe 0x82: STATUS_SUCCESS \(EvtRequestCompletionRoutine\))",
                R"(trace +{S+1}\.0  #2      completed: STATUS_SUCCESS, information 4096)",
            }));
}

TEST(Trace, ACancelledBulkRead)
{
    const ToolRun run = runTool({"--sim", "default", "--trace", "script", "-"},
                                "open in \\129\nread in 16 as=r\nframes 2\ncancel r\nwait r\n");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "wait r (read) -> STATUS_CANCELLED")) << run.out;
    expectLines(
        traceLines(run.err),
        afterOpening(
            "129", "0x81 IN",
            {
                R"(trace    6000\.0  #2      read of 16 bytes on "\\129" arrives at the default queue \(default, parallel, passive\))",
                R"(trace    6000\.0  #2      presented by the default queue \(EvtIoRead\))",
                // The bulk engine sends the caller's own request; the empty loopback holds it.
                R"(trace    6000\.0  #2      sent to pipe 0x81)",
                R"(trace    6000\.0  #2      URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER submitted on 0x81 IN: 16 bytes)",
                // Two frames later the user cancels it: the framework cancels it at the pipe.
                R"(trace    6002\.0  #2      cancel requested \(CancelIoEx\))",
                R"(trace    6002\.0  #2      cancelled at pipe 0x81)",
                R"(trace    6002\.0  #2      URB completed: USBD_STATUS_CANCELED, 0 bytes)",
                R"(trace    6002\.0  #2      back from pipe 0x81: STATUS_CANCELLED \(EvtRequestCompletionRoutine\))",
                R"(trace    6002\.0  #2      completed: STATUS_CANCELLED, information 0)",
            }));
}

TEST(Trace, OffByDefault)
{
    const ToolRun run = runTool({"--sim", "default", "read", "130", "4096"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(traceLines(run.err + run.out).empty()) << run.err;
}

}  // namespace
}  // namespace ctltest
