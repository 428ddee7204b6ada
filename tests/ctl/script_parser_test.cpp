/*
 * Feeds script text to parseScript and checks either the lines it yields or the error it stops at.
 * parsedOk and parsedError each unwrap one side of the result and record a test failure when they
 * meet the other, so a test picks the helper for the outcome it expects. No script is run here, so
 * handles and operation names are just text. Malformed lines go through a parameterized table that
 * puts each one in the same place in a small script, and the last tests cover text encodings and a
 * script without operations.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "protocol.h"
#include "script.h"

namespace corvane::ctl {
namespace {

// ADD_FAILURE records the error but does not leave the test, and the caller then gets an empty
// vector. Callers therefore ASSERT the size before they index into the result.
std::vector<ScriptLine> parsedOk(const std::string& text)
{
    ParsedScript parsed = parseScript(text);
    if (auto* error = std::get_if<ScriptError>(&parsed)) {
        ADD_FAILURE() << "line " << error->line << ": " << error->message;
        return {};
    }
    return std::get<std::vector<ScriptLine>>(parsed);
}

ScriptError parsedError(const std::string& text)
{
    ParsedScript parsed = parseScript(text);
    // get_if returns null when the variant holds the lines instead, and then the test is marked as
    // failed and a default ScriptError goes back.
    if (auto* error = std::get_if<ScriptError>(&parsed)) return *error;
    ADD_FAILURE() << "script parsed: " << text;
    return {};
}

TEST(ScriptParser, SkipsBlankAndCommentLinesAndKeepsLineNumbers)
{
    const auto lines = parsedOk("# a comment\n\n   \n  # indented comment\nopen dev\r\nunplug\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].line, 5);
    EXPECT_EQ(lines[0].op, ScriptOp::Open);
    EXPECT_EQ(lines[0].handle, "dev");
    EXPECT_FALSE(lines[0].pipe);
    EXPECT_EQ(lines[1].line, 6);
    EXPECT_EQ(lines[1].op, ScriptOp::Unplug);
}

TEST(ScriptParser, OpenTakesAnOptionalPipeNameAsWritten)
{
    // In the script itself the names have one backslash. The parser does not judge a pipe name's
    // form, so the odd second one passes through unchanged for the driver to answer.
    const auto lines = parsedOk("open in \\129\nopen odd \\pipe1-29x\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].pipe.value_or(""), "\\129");
    EXPECT_EQ(lines[1].pipe.value_or(""), "\\pipe1-29x");
}

TEST(ScriptParser, IoctlCodesByNameWithOrWithoutPrefixAndByNumber)
{
    // The decimal number 2228236 is 0x220000 + 12, so it means the same code as 0x22000C.
    const auto lines = parsedOk(
        "ioctl h GET_DRIVER_VERSION out=32\n"
        "ioctl h IOCTL_CORVANE_GET_HIGH_SPEED out=4\n"
        "ioctl h 0x220020\n"
        "ioctl h 2228236 in=0000010000000000 out=0x10 as=v\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].code, 0x22001Cu);
    EXPECT_EQ(lines[0].outputLength, 32u);
    EXPECT_EQ(lines[1].code, 0x220014u);
    // A number is taken even though it names none of the known codes, while an unknown name is an
    // error. This lets a script try codes that the driver should refuse.
    EXPECT_EQ(lines[2].code, 0x220020u);
    EXPECT_EQ(lines[2].outputLength, 0u);
    EXPECT_TRUE(lines[2].input.empty());
    EXPECT_EQ(lines[3].code, static_cast<uint32_t>(IOCTL_CORVANE_VENDOR_REQUEST_IN));
    EXPECT_EQ(lines[3].input, (Bytes{0, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(lines[3].outputLength, 16u);
    EXPECT_EQ(lines[3].as.value_or(""), "v");
}

TEST(ScriptParser, ReadWriteAndTheDataForms)
{
    const auto lines = parsedOk(
        "read in 512\n"
        "read in 0x40 as=r1\n"
        "write out 00ff10\n"
        "write out zeros:3\n"
        "write out pattern:253 as=w\n"
        "write out zeros:0\n");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].length, 512u);
    EXPECT_FALSE(lines[0].as);
    EXPECT_EQ(lines[1].length, 64u);
    EXPECT_EQ(lines[1].as.value_or(""), "r1");
    EXPECT_EQ(lines[2].data, (Bytes{0x00, 0xFF, 0x10}));
    EXPECT_EQ(lines[3].data, (Bytes{0, 0, 0}));
    ASSERT_EQ(lines[4].data.size(), 253u);
    EXPECT_EQ(lines[4].data[250], 250);
    // The pattern starts again after 250, so a length of 253 is just enough to show two bytes of
    // the second round.
    EXPECT_EQ(lines[4].data[251], 0);
    EXPECT_EQ(lines[4].data[252], 1);
    // A write of no bytes is a valid line and not a missing argument.
    EXPECT_TRUE(lines[5].data.empty());
}

TEST(ScriptParser, WaitCancelFramesUnplugClose)
{
    const auto lines = parsedOk("wait r\ncancel r\nframes 16\nunplug\nclose h\n");
    ASSERT_EQ(lines.size(), 5u);
    // wait and cancel name an operation started with as=, kept in target, while close names an
    // open handle, kept in handle.
    EXPECT_EQ(lines[0].target, "r");
    EXPECT_EQ(lines[1].op, ScriptOp::Cancel);
    EXPECT_EQ(lines[2].frames, 16u);
    EXPECT_EQ(lines[4].handle, "h");
}

// Both members are plain pointers that own nothing. The table fills them with string literals,
// which live as long as the program.
struct BadLine {
    const char* text;
    const char* messagePart;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadLine. Without it, a failing case would be shown as the raw bytes of the struct.
void PrintTo(const BadLine& bad, std::ostream* out)
{
    *out << '"' << bad.text << '"';
}

class ScriptParserErrors : public ::testing::TestWithParam<BadLine> {};

TEST_P(ScriptParserErrors, NameTheLineAndSayWhat)
{
    const BadLine bad = GetParam();
    // two good lines first, so the error must name line 3
    const ScriptError error = parsedError(std::string("open h\n# fine\n") + bad.text + "\nclose h\n");
    EXPECT_EQ(error.line, 3) << bad.text;
    EXPECT_NE(error.message.find(bad.messagePart), std::string::npos) << bad.text << " -> " << error.message;
}

// Options count as arguments in the ranges of the messages: ioctl takes 2 to 5 because a handle
// and a code may be followed by in=, out= and as=. A new case needs just the part of the message
// that identifies it.
INSTANTIATE_TEST_SUITE_P(
    Table, ScriptParserErrors,
    ::testing::Values(BadLine{"frobnicate h", "unknown operation 'frobnicate'"},
                      BadLine{"open", "open takes 1 to 2 arguments, not 0"},
                      BadLine{"open a b c", "open takes 1 to 2 arguments, not 3"},
                      BadLine{"close", "close takes 1 argument"}, BadLine{"ioctl h", "ioctl takes 2 to 5 arguments"},
                      BadLine{"ioctl h NO_SUCH_CODE", "'NO_SUCH_CODE' is no control code"},
                      BadLine{"ioctl h GET_HIGH_SPEED out=x", "out=x is not a length"},
                      BadLine{"ioctl h GET_HIGH_SPEED in=123", "odd number of digits"},
                      BadLine{"ioctl h GET_HIGH_SPEED in=zz", "neither hex bytes"},
                      BadLine{"ioctl h GET_HIGH_SPEED len=4", "unexpected 'len=4'"},
                      BadLine{"ioctl h GET_HIGH_SPEED out=4 out=8", "out= given twice"},
                      BadLine{"read h", "read takes 2 to 3 arguments"}, BadLine{"read h -1", "read length '-1'"},
                      BadLine{"read h 512 in=00", "unexpected 'in=00'"}, BadLine{"read h 512 as=", "as= is not a name"},
                      BadLine{"write h bytes:4", "unknown data form 'bytes:'"},
                      BadLine{"write h zeros:x", "'x' in zeros:N"}, BadLine{"write h", "write takes 2 to 3 arguments"},
                      BadLine{"wait", "wait takes 1 argument"}, BadLine{"cancel a b", "cancel takes 1 argument"},
                      BadLine{"frames", "frames takes 1 argument"}, BadLine{"frames 2000000", "frames '2000000'"},
                      BadLine{"unplug now", "unplug takes 0 arguments"}, BadLine{"open h=1", "is not a handle name"}),
    [](const ::testing::TestParamInfo<BadLine>& info) {
        // Test names must be unique and hold only letters, digits and underscores. The index keeps
        // two texts apart that become equal once other characters are replaced: "open a b c"
        // becomes "2_open_a_b_c".
        std::string name = std::to_string(info.index) + "_";
        for (const char* c = info.param.text; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// Works for ASCII alone, where the high byte of each unit is zero: 'x' becomes 78 00 in
// little-endian order and 00 78 in big-endian order.
std::string utf16(const std::string& ascii, bool little)
{
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : ascii) {
        out += little ? c : '\0';
        out += little ? '\0' : c;
    }
    return out;
}

TEST(ScriptParser, TextWithAByteOrderMarkReadsAsWithout)
{
    const std::string script = "open in \\129\r\nread in 16 as=r\r\n";
    for (const std::string& text : {"\xEF\xBB\xBF" + script, utf16(script, true), utf16(script, false)}) {
        const auto lines = parsedOk(text);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].op, ScriptOp::Open);
        EXPECT_EQ(lines[0].handle, "in");
        EXPECT_EQ(lines[0].pipe.value_or(""), "\\129");
        EXPECT_EQ(lines[1].as.value_or(""), "r");
    }
    // beyond ASCII: n with tilde (U+00F1) and U+1D11E, a surrogate pair
    const std::string wide = utf16("x", true) + std::string("\xF1\x00\x34\xD8\x1E\xDD \0h\0", 10);
    // The length 10 is given because the literal contains zero bytes, at which a plain conversion
    // would stop. The pair D834 DD1E must be joined into one character, 0x10000 + 0x34 * 0x400 +
    // 0x11E = 0x1D11E, and so appear as four UTF-8 bytes in the message.
    EXPECT_NE(parsedError(wide).message.find("'x\xC3\xB1\xF0\x9D\x84\x9E'"), std::string::npos)
        << parsedError(wide).message;
    const ScriptError odd = parsedError(utf16("open d\n", true) + "x");
    EXPECT_EQ(odd.line, 1);
    EXPECT_NE(odd.message.find("UTF-16"), std::string::npos) << odd.message;
}

TEST(ScriptParser, AnEmptyScriptHasNoLines)
{
    // parsedOk returns an empty vector after a parse error too, but it has recorded a failure by
    // then, so this still tells an empty script from a refused one.
    EXPECT_TRUE(parsedOk("\n# nothing\n").empty());
}

}  // namespace
}  // namespace corvane::ctl
