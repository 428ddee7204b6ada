// The tool's building blocks: numbers and data forms, status names, control
// codes, the vendor header and packet records, and the command line.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cli.h"
#include "data_forms.h"
#include "protocol.h"
#include "host/machine.h"
#include "status/win32_errors.h"
#include "status.h"

namespace corvane::ctl {
namespace {

// The optional second argument is an inclusive limit: 255 passes under a limit of 255 and 256 does
// not. With no limit given, the 64-bit range still bounds the value, and 18446744073709551616 is
// 2^64, one more than fits. The text has to be a number from end to end, so "12a" is refused
// instead of being read as 12, and so are a bare "0x" and a sign.
TEST(Numbers, DecimalAndHexWithinTheirLimit)
{
    EXPECT_EQ(parseNumber("0"), 0u);
    EXPECT_EQ(parseNumber("129"), 129u);
    EXPECT_EQ(parseNumber("0x81"), 0x81u);
    EXPECT_EQ(parseNumber("0XfF"), 255u);
    EXPECT_EQ(parseNumber("255", 255), 255u);
    EXPECT_FALSE(parseNumber("256", 255));
    EXPECT_FALSE(parseNumber("18446744073709551616"));
    EXPECT_FALSE(parseNumber(""));
    EXPECT_FALSE(parseNumber("0x"));
    EXPECT_FALSE(parseNumber("12a"));
    EXPECT_FALSE(parseNumber("-1"));
}

TEST(DataForms, HexZerosAndPattern)
{
    std::string error;
    // Empty text is good input that means no bytes. It yields an engaged optional holding an empty
    // vector, which callers must keep apart from the empty optional of a failed parse.
    EXPECT_EQ(parseData("", error), Bytes{});
    EXPECT_EQ(parseData("00Ff7a", error), (Bytes{0x00, 0xFF, 0x7A}));
    EXPECT_EQ(parseData("zeros:2", error), (Bytes{0, 0}));
    const auto pattern = parseData("pattern:600", error);
    ASSERT_TRUE(pattern);
    ASSERT_EQ(pattern->size(), 600u);
    // The pattern counts from 0 to 250 and starts again, so byte 251 is 0 and byte 599 is 599 - 2
    // * 251 = 97. As 251 shares no factor with 512, neighbouring 512-byte blocks begin with
    // different values: 0, then 512 - 502 = 10.
    for (size_t i = 0; i < pattern->size(); ++i) ASSERT_EQ((*pattern)[i], i % 251) << i;
    EXPECT_FALSE(parseData("pattern:" + std::to_string(kMaxDataLength + 1), error));
    // Hex data takes no prefix, unlike parseNumber: the 'x' is not a hex digit, so the whole text
    // is refused.
    EXPECT_FALSE(parseData("0x00", error));
    EXPECT_EQ(toHex(Bytes{0x00, 0xAB, 0x10}), "00ab10");
}

TEST(StatusNames, KnownValuesByNameUnknownByValue)
{
    const struct {
        uint32_t status;
        const char* name;
    } table[] = {{0x00000000, "STATUS_SUCCESS"},
                 {0x00000103, "STATUS_PENDING"},
                 {0xC0000023, "STATUS_BUFFER_TOO_SMALL"},
                 {0xC000000D, "STATUS_INVALID_PARAMETER"},
                 {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"},
                 {0xC0000120, "STATUS_CANCELLED"},
                 {0xC0000184, "STATUS_INVALID_DEVICE_STATE"},
                 {0xC000009D, "STATUS_DEVICE_NOT_CONNECTED"},
                 {0xC000009E, "STATUS_DEVICE_POWER_FAILURE"},
                 {0xC0001234, "STATUS_0xC0001234"}};
    for (const auto& entry : table) {
        EXPECT_EQ(statusName(entry.status), entry.name);
        // Starts at 1, a value no row of the table has, so a lookup that returned true without
        // writing its result could not pass for STATUS_SUCCESS, which is 0.
        uint32_t back = 1;
        // The last row is a status without a name. Its text is made from the value, so this test
        // checks it in one direction alone.
        if (entry.status != 0xC0001234) {
            ASSERT_TRUE(statusFromName(entry.name, back)) << entry.name;
            EXPECT_EQ(back, entry.status);
        }
    }
    EXPECT_EQ(statusHex(0xC0000023), "0xC0000023");
    EXPECT_EQ(statusHex(0x103), "0x00000103");
    // STATUS_PENDING counts as success because NT marks errors in the top bits. A caller that
    // needs a finished operation has to compare with the pending status as well.
    EXPECT_TRUE(ntSuccess(0x103));
    EXPECT_FALSE(ntSuccess(0xC0000120));
}

// The host's results and the tool's names come from one table: each status
// the host maps is one the tool names, and going back from an error lands on
// a status the host maps to that same error.
TEST(StatusTable, TheHostAndTheToolReadTheSameRows)
{
    // insert() returns false in its second member when the value is already there, which is how a
    // repeated status or name is caught while the table is walked once.
    std::set<uint32_t> statuses;
    std::set<std::string> names;
    for (const auto& row : win32_errors::kTable) {
        EXPECT_TRUE(statuses.insert(row.status).second) << row.name << " twice";
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " twice";
        EXPECT_EQ(host::win32ErrorOf(static_cast<NTSTATUS>(row.status)), row.error) << row.name;
        EXPECT_EQ(statusName(row.status), row.name);
        uint32_t back = 0xFFFFFFFF;
        // Adding 7 moves the pointer past the prefix, so a row's name must be at least that long.
        // The lookup thus accepts both the full name, as tested above, and the short one.
        ASSERT_TRUE(statusFromName(row.name + 7, back)) << row.name;  // without "STATUS_"
        EXPECT_EQ(back, row.status) << row.name;
    }
}

TEST(StatusTable, EveryErrorLeadsBackToOneStatusThatGivesIt)
{
    std::map<uint32_t, int> sources;
    // The sum adds 0 for rows that are not a source, so an error whose rows all lack the mark
    // still gets an entry, with count 0, and fails the check below. Counting the marked rows alone
    // would let it go unnoticed.
    for (const auto& row : win32_errors::kTable) sources[row.error] += row.source ? 1 : 0;
    for (const auto& [error, count] : sources) {
        EXPECT_EQ(count, 1) << "win32 " << error << " has " << count << " source statuses";
        const uint32_t status = statusFromWin32(error);
        // The round trip starts from the error: the chosen status need not be the row being looked
        // at, but the host must map it to the same error.
        EXPECT_EQ(host::win32ErrorOf(static_cast<NTSTATUS>(status)), error)
            << "win32 " << error << " leads back to " << statusName(status);
    }
    // Where statuses share an error, the one a user of the device is likeliest to have met.
    const struct {
        uint32_t error;
        uint32_t status;
    } chosen[] = {
        {2, 0xC0000034},     // STATUS_OBJECT_NAME_NOT_FOUND, not NO_SUCH_DEVICE or NO_SUCH_FILE
        {5, 0xC0000022},     // STATUS_ACCESS_DENIED, not DELETE_PENDING
        {234, 0x80000005},   // STATUS_BUFFER_OVERFLOW, not MORE_ENTRIES
        {1, 0xC0000010},     // STATUS_INVALID_DEVICE_REQUEST, not NOT_IMPLEMENTED
        {1117, 0xC0000185},  // STATUS_IO_DEVICE_ERROR, not DATA_OVERRUN
        // ERROR_DELETE_PENDING: the I/O manager reports a delete-pending status
        // as access denied, so no status leads here.
        {303, nt::Unsuccessful},
        {0xFFFF, nt::Unsuccessful},
    };
    // Errors 303 and 0xFFFF show the fall-back: an error that no status leads back to becomes
    // nt::Unsuccessful instead of a failed lookup.
    for (const auto& c : chosen) EXPECT_EQ(statusFromWin32(c.error), c.status) << "win32 " << c.error;
}

TEST(ControlCodes, TheEightCodesAndTheirNames)
{
    const auto& codes = controlCodes();
    ASSERT_EQ(codes.size(), 8u);
    for (size_t i = 0; i < codes.size(); ++i) {
        // The list's order is part of what is checked: entry i must have the code 0x220000 + 4 *
        // i, so the last, entry 7, is 0x22001C. The step is 4 because the two low bits of a
        // Windows control code hold the transfer method, which is 0 in these codes.
        EXPECT_EQ(codes[i].code, 0x220000u + 4u * i) << codes[i].name;
        EXPECT_EQ(parseControlCode(codes[i].name), codes[i].code);
        EXPECT_EQ(parseControlCode(std::string("IOCTL_CORVANE_") + codes[i].name), codes[i].code);
        EXPECT_EQ(controlCodeName(codes[i].code), codes[i].name);
    }
    // One step past the last entry, 0x220000 + 4 * 8, has no name and is shown as its number.
    EXPECT_EQ(controlCodeName(0x220020), "0x220020");
    // Names are matched with their case, so the lower-case spelling of a known code is refused.
    EXPECT_FALSE(parseControlCode("get_driver_version"));
}

TEST(WireRecords, VendorHeaderAndPacketRecordLayout)
{
    // The header is ten bytes with its 16-bit fields in little-endian order: the request sits at
    // byte 2, 0x1234 becomes 34 12 at byte 4, 0x0010 becomes 10 00 at byte 6, and the length 7
    // ends it at byte 8.
    EXPECT_EQ(vendorRequest(0x01, 0x1234, 0x0010, 7),
              (Bytes{0x00, 0x00, 0x01, 0x00, 0x34, 0x12, 0x10, 0x00, 0x07, 0x00}));
    // Data to be sent follows the header directly, from byte 10 on.
    EXPECT_EQ(vendorRequest(0x02, 0, 0x0102, 2, Bytes{0xAA, 0xBB}),
              (Bytes{0, 0, 0x02, 0, 0, 0, 0x02, 0x01, 0x02, 0x00, 0xAA, 0xBB}));
    uint8_t raw[16];
    // A negative timestamp shows that the 64 bits are signed: -2 is stored as FE followed by seven
    // FF bytes and must come back as -2. The length 0xFFFFFFFF must stay unsigned on the same
    // trip.
    writePacketRecord(raw, PacketRecord{-2, 0x01020304, 0xFFFFFFFF});
    const Bytes expected = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Bytes(raw, raw + 16), expected);
    const PacketRecord back = readPacketRecord(raw);
    EXPECT_EQ(back.timestampUs, -2);
    EXPECT_EQ(back.frameNumber, 0x01020304u);
    EXPECT_EQ(back.packetLength, 0xFFFFFFFFu);
}

TEST(CommandLine, OptionsBeforeTheCommand)
{
    // Option values may follow as the next argument or after '=', and both spellings are mixed
    // here. The first word that is neither an option nor its value is the command, and what
    // follows it lands in args.
    const auto parse = parseCommandLine({"corvane-ctl", "--sim", "fullspeed", "--max-transfer=300", "--json",
                                         "--device", "1", "--seed", "7", "--path", "\\\\.\\X", "script", "-"});
    ASSERT_TRUE(parse.options) << parse.error;
    EXPECT_EQ(parse.options->sim.value_or(""), "fullspeed");
    EXPECT_EQ(parse.options->maxTransfer, 300u);
    EXPECT_TRUE(parse.options->maxTransferGiven);
    EXPECT_TRUE(parse.options->json);
    EXPECT_EQ(parse.options->device, 1u);
    EXPECT_EQ(parse.options->seed, 7u);
    EXPECT_EQ(parse.options->path.value_or(""), "\\\\.\\X");
    EXPECT_EQ(parse.options->command, "script");
    EXPECT_EQ(parse.options->args, std::vector<std::string>{"-"});
}

TEST(CommandLine, DefaultsAndMistakes)
{
    const auto plain = parseCommandLine({"corvane-ctl", "list"});
    ASSERT_TRUE(plain.options);
    EXPECT_FALSE(plain.options->sim);
    // A length of 0 comes with maxTransferGiven false, so code that must know whether the option
    // was there should test the flag and not the number.
    EXPECT_EQ(plain.options->maxTransfer, 0u);
    EXPECT_FALSE(plain.options->maxTransferGiven);
    EXPECT_FALSE(plain.options->json);

    const struct {
        std::vector<std::string> argv;
        const char* error;
    } table[] = {
        {{"corvane-ctl"}, "no command given"},
        {{"corvane-ctl", "--sim"}, "--sim needs"},
        {{"corvane-ctl", "--max-transfer", "x", "list"}, "--max-transfer needs a number"},
        {{"corvane-ctl", "--max-transfer", "4294967296", "list"}, "--max-transfer needs a number"},
        {{"corvane-ctl", "--bogus", "list"}, "unknown option --bogus"},
        {{"corvane-ctl", "info", "--sim", "default"},
         "--sim is an option of corvane-ctl itself: give it before the command info"},
        {{"corvane-ctl", "--sim", "default", "script", "-", "--json"}, "--json is an option of corvane-ctl itself"},
        {{"corvane-ctl", "--sim=default", "read", "129", "4", "--timeout=5"}, "--timeout is an option"},
    };
    // The number 4294967296 is 2^32, one above what a 32-bit length holds. The last three rows put
    // an option after the command, which is an error of its own kind and not an argument passed
    // on.
    for (const auto& entry : table) {
        const auto parse = parseCommandLine(entry.argv);
        EXPECT_FALSE(parse.options);
        EXPECT_NE(parse.error.find(entry.error), std::string::npos) << parse.error;
    }
    // Asking for help gives neither options nor an error text. A caller has to test for the empty
    // error before it treats missing options as a mistake.
    const auto help = parseCommandLine({"corvane-ctl", "--help"});
    EXPECT_FALSE(help.options);
    EXPECT_TRUE(help.error.empty());
}

}  // namespace
}  // namespace corvane::ctl
