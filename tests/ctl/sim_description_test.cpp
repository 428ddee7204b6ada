// The --sim FILE format, mapped onto the instrument's description.
#include <gtest/gtest.h>

#include "session.h"
#include "sim_description.h"

namespace corvane::ctl {
namespace {

using instrument::Role;

// A file without settings yields the default instrument, apart from its name. That is built from
// the second argument, the same text that error messages put in front of the line number.
TEST(SimDescription, AnEmptyFileIsTheDefaultInstrument)
{
    const auto description = parseSimulatedDevice("# nothing\n", "empty.sim");
    const auto standard = instrument::defaultInstrument();
    EXPECT_EQ(description.speed, instrument::Speed::High);
    EXPECT_EQ(description.configDescriptor, standard.configDescriptor);
    EXPECT_EQ(description.deviceDescriptor, standard.deviceDescriptor);
    EXPECT_EQ(description.roleOf(0x81), Role::LoopbackIn);
    EXPECT_EQ(description.name, "instrument described in empty.sim");
}

// Settings change single values on top of the chosen base. The input also mixes hex and decimal
// numbers, puts a comment behind a setting and doubles the spaces in the name, which come out as
// single ones.
TEST(SimDescription, BasedOnFullSpeedWithSettings)
{
    const auto description = parseSimulatedDevice(
        "based-on fullspeed   # the 64-byte variant\n"
        "name  my  device\n"
        "vendor-id 0x1234\n"
        "product-id 4660\n"
        "first-frame 70000\n"
        "memory-size 256\n"
        "event-every-frames 2\n"
        "vendor-read-request 0x10\n",
        "f.sim");
    EXPECT_EQ(description.speed, instrument::Speed::Full);
    EXPECT_EQ(description.name, "my device");
    EXPECT_EQ(description.firstFrame, 70000u);
    EXPECT_EQ(description.memorySize, 256u);
    EXPECT_EQ(description.eventEveryFrames, 2u);
    EXPECT_EQ(description.vendorReadRequest, 0x10);
    // Bytes 8 to 11 of a device descriptor hold the vendor and product id, low byte first. 4660 is
    // 0x1234, so both ids appear as 34 12, whether written in hex or decimal.
    ASSERT_GE(description.deviceDescriptor.size(), 12u);
    EXPECT_EQ(description.deviceDescriptor[8], 0x34);
    EXPECT_EQ(description.deviceDescriptor[9], 0x12);
    EXPECT_EQ(description.deviceDescriptor[10], 0x34);
    EXPECT_EQ(description.deviceDescriptor[11], 0x12);
    // The settings above touch the device descriptor and the behaviour, so the configuration must
    // still equal that of the base.
    EXPECT_EQ(description.configDescriptor, instrument::fullSpeedInstrument().configDescriptor);
}

// Naming an endpoint drops the default instrument's own endpoints. No interface line is given, but
// the endpoints still end up in one interface, so the block is a configuration header, one
// interface and two endpoints.
TEST(SimDescription, InterfacesAndEndpointsReplaceTheStandardOnes)
{
    const auto description = parseSimulatedDevice(
        "remote-wake no\n"
        "endpoint 0x81 interrupt 8 interval 2\n"
        "endpoint 0x05 isochronous 1024 interval 1 role sink\n"
        "role 0x81 event-reports\n",
        "e.sim");
    const auto& block = description.configDescriptor;
    // 32 bytes. The parts start at 0, 9, 18 and 25, which are the offsets used below.
    ASSERT_EQ(block.size(), 9u + 9u + 7u + 7u);
    // The low byte of wTotalLength is enough to compare, as 32 fits in it.
    EXPECT_EQ(block[2], block.size());
    EXPECT_EQ(block[7] & 0x20, 0);  // no remote wake
    EXPECT_EQ(block[9 + 4], 2);     // bNumEndpoints
    EXPECT_EQ(block[18 + 2], 0x81);
    EXPECT_EQ(block[18 + 3], 3);  // interrupt
    EXPECT_EQ(block[18 + 4], 8);
    EXPECT_EQ(block[18 + 6], 2);
    EXPECT_EQ(block[25 + 2], 0x05);
    EXPECT_EQ(block[25 + 3], 1);  // isochronous
    // The packet size is stored low byte first: 00 04 is 0x0400, or 1024.
    EXPECT_EQ(block[25 + 4] | block[25 + 5] << 8, 1024);
    // This role comes from the separate role line; that of 0x05 was given on its endpoint line.
    EXPECT_EQ(description.roleOf(0x81), Role::EventReports);
    EXPECT_EQ(description.roleOf(0x05), Role::Sink);
}

// The bytes are taken as they stand. This header announces one interface and then ends after its
// own 9 bytes, a contradiction that the parser lets through, so a device with a broken
// configuration can be described.
TEST(SimDescription, RawDescriptorsForOddDevices)
{
    const auto description = parseSimulatedDevice("config-descriptor 0902090001010080fa\n", "raw.sim");
    EXPECT_EQ(description.configDescriptor,
              (std::vector<uint8_t>{0x09, 0x02, 0x09, 0x00, 0x01, 0x01, 0x00, 0x80, 0xFA}));
}

TEST(SimDescription, MistakesNameTheLine)
{
    const struct {
        const char* text;
        const char* message;
    } table[] = {
        {"speed medium\n", "x.sim: line 1: speed takes high or full"},
        {"\nbased-on fast\n", "x.sim: line 2: based-on takes default or fullspeed"},
        {"name a\nbased-on default\n", "line 2: based-on must come before every other setting"},
        {"endpoint 0x81 bulk\n", "line 1: endpoint: expected endpoint ADDRESS TYPE PACKET-SIZE"},
        {"endpoint 0x181 bulk 64\n", "endpoint address '0x181' is not a number from 0 to 255"},
        {"endpoint 0x81 bulk 64 role loud\n", "unknown role 'loud'"},
        {"endpoint 0x81 bulk 64 speed 3\n", "unknown field 'speed'"},
        {"interface 0 colour 3\n", "unknown field 'colour'"},
        {"remote-wake maybe\n", "remote-wake takes yes or no"},
        {"frobs 3\n", "unknown setting 'frobs'"},
        {"config-descriptor 123\n", "odd number of digits"},
    };
    for (const auto& entry : table) {
        try {
            parseSimulatedDevice(entry.text, "x.sim");
            // Reached only if parsing did not throw. It records a failure and lets the loop go on
            // with the next entry.
            ADD_FAILURE() << "accepted: " << entry.text;
        } catch (const CtlError& error) {
            EXPECT_NE(std::string(error.what()).find(entry.message), std::string::npos)
                << entry.text << " -> " << error.what();
        }
    }
}

}  // namespace
}  // namespace corvane::ctl
