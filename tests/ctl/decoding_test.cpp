// Decoding what the driver returns: the configuration descriptor block and
// the isochronous buffers of a stream.
#include <gtest/gtest.h>

#include "config_descriptor.h"
#include "isoch_stream.h"
#include "protocol.h"

namespace corvane::ctl {
namespace {

Bytes configBlock()
{
    return {
        9, 2, 39,   0, 1,    1,    0, 0xA0, 50,  // configuration, 39 bytes, remote wake
        9, 4, 0,    0, 3,    0xFF, 0, 0,    0,   // interface 0, 3 endpoints
        7, 5, 0x81, 2, 0x00, 0x02, 0,            // 0x81 bulk 512
        7, 5, 0x82, 1, 0x00, 0x0A, 1,            // 0x82 isochronous 512 x2 (bits 11-12 = 1)
        7, 5, 0x83, 3, 0x10, 0x00, 4,            // 0x83 interrupt 16 interval 4
    };
}

TEST(ConfigDescriptor, DecodesInterfaceAndEndpoints)
{
    const ConfigInfo config = decodeConfigDescriptor(configBlock());
    EXPECT_TRUE(config.problem.empty()) << config.problem;
    EXPECT_EQ(config.totalLength, 39);
    EXPECT_TRUE(config.remoteWakeup());
    EXPECT_EQ(config.maxPower, 50);
    ASSERT_EQ(config.interfaces.size(), 1u);
    const auto& endpoints = config.interfaces[0].endpoints;
    ASSERT_EQ(endpoints.size(), 3u);
    EXPECT_EQ(endpoints[0].address, 0x81);
    EXPECT_EQ(endpoints[0].type, EndpointType::Bulk);
    EXPECT_EQ(endpoints[0].maxPacketSize, 512);
    EXPECT_EQ(endpoints[1].type, EndpointType::Isochronous);
    EXPECT_EQ(endpoints[1].maxPacketSize, 512);
    EXPECT_EQ(endpoints[1].extraTransactions, 1);
    EXPECT_EQ(endpoints[2].type, EndpointType::Interrupt);
    EXPECT_EQ(endpoints[2].interval, 4);
    const std::string text = describeConfig(config);
    EXPECT_NE(text.find("endpoint 0x83 IN  interrupt, 16-byte packets, interval 4, pipe name \\131"), std::string::npos)
        << text;
    EXPECT_NE(text.find("remote wake-up"), std::string::npos);
}

TEST(ConfigDescriptor, MalformedBlocksKeepWhatCameBefore)
{
    Bytes zeroLength = configBlock();
    zeroLength[32] = 0;  // the third endpoint's bLength
    const ConfigInfo cut = decodeConfigDescriptor(zeroLength);
    EXPECT_NE(cut.problem.find("bad length 0"), std::string::npos) << cut.problem;
    ASSERT_EQ(cut.interfaces.size(), 1u);
    EXPECT_EQ(cut.interfaces[0].endpoints.size(), 2u);

    Bytes shortBlock = configBlock();
    shortBlock.resize(30);
    const ConfigInfo truncated = decodeConfigDescriptor(shortBlock);
    EXPECT_NE(truncated.problem.find("only 30 bytes"), std::string::npos) << truncated.problem;

    EXPECT_FALSE(decodeConfigDescriptor(Bytes{1, 2, 3}).problem.empty());
    EXPECT_FALSE(decodeConfigDescriptor(Bytes{9, 4, 9, 0, 0, 0, 0, 0, 0}).problem.empty());
}

TEST(IsochGeometry, UnitsOfTheDocumentedCases)
{
    const struct {
        bool high;
        uint32_t packet, interval;
        bool records, read;
        uint64_t unit;
        uint32_t perFrame;
    } table[] = {
        {false, 64, 1, false, true, 64, 1},   {true, 512, 1, true, true, 16896, 8},
        {true, 512, 1, true, false, 4224, 8}, {true, 512, 3, false, true, 1024, 2},
        {true, 512, 4, false, true, 512, 1},  {false, 192, 1, true, true, 832, 1},
    };
    for (const auto& entry : table) {
        const auto geometry = isochGeometry(entry.high, entry.packet, entry.interval, entry.records, entry.read);
        ASSERT_TRUE(geometry);
        EXPECT_EQ(geometry->unit(), entry.unit);
        EXPECT_EQ(geometry->packetsPerFrame, entry.perFrame);
    }
    EXPECT_FALSE(isochGeometry(true, 512, 0, false, true));
    EXPECT_FALSE(isochGeometry(true, 512, 5, false, true));
    EXPECT_FALSE(isochGeometry(false, 0, 1, false, true));
}

// A read of n packets in packet-record mode whose records say frame
// first + i, length, and timestamps 125 us apart.
Bytes recordRead(const IsochGeometry& geometry, uint32_t packets, uint32_t first, int64_t time)
{
    Bytes buffer(packets * (geometry.packetSize + geometry.recordBytes), 0);
    for (uint32_t i = 0; i < packets; ++i)
        writePacketRecord(buffer.data() + i * 16, PacketRecord{time + 125 * i, first + i, geometry.packetSize});
    return buffer;
}

TEST(StreamStats, RecordsGiveFramesGapsLateAndSpacing)
{
    const auto geometry = *isochGeometry(true, 512, 1, true, true);
    StreamStats stats;
    addStreamRead(stats, geometry, recordRead(geometry, 32, 8000, 1000), 32 * 512, false);
    // the next read continues at the next microframe: no gap
    addStreamRead(stats, geometry, recordRead(geometry, 32, 8032, 1000 + 32 * 125), 32 * 512, false);
    EXPECT_EQ(stats.frameGaps, 0u);
    // one that skipped 8 microframes, with one late packet and one record never completed
    Bytes third = recordRead(geometry, 32, 8072, 1000 + 72 * 125);
    writePacketRecord(third.data() + 5 * 16, PacketRecord{1000 + 77 * 125, 8077, 0});
    writePacketRecord(third.data() + 31 * 16, PacketRecord{0, 0, 0xFFFFFFFF});
    addStreamRead(stats, geometry, third, 30 * 512, false);
    EXPECT_EQ(stats.requests, 3u);
    EXPECT_EQ(stats.packets, 96u);
    EXPECT_EQ(stats.bytes, (32u + 32u + 30u) * 512u);
    EXPECT_EQ(stats.frameGaps, 1u);
    EXPECT_EQ(stats.framesMissing, 8u);
    EXPECT_EQ(stats.restarts, 1u);  // the gap is where the third read began
    EXPECT_EQ(stats.latePackets, 1u);
    EXPECT_EQ(stats.unfinishedRecords, 1u);
    EXPECT_EQ(stats.spacingMin, 125);
    EXPECT_EQ(stats.spacingMax, 125 * 9);
    EXPECT_EQ(*stats.firstFrame, 8000u);
    EXPECT_EQ(*stats.lastFrame, 8102u);
}

// A restart is a break where a read begins; a break inside a read is only a gap.
TEST(StreamStats, ARestartIsAGapWhereAReadBegins)
{
    const auto geometry = *isochGeometry(true, 512, 1, true, true);
    const struct {
        const char* what;
        uint32_t secondStart;  // the first read covers 8000 to 8031
        int breakAt;           // packet of the second read whose record jumps by 5 (-1: none)
        uint64_t gaps, restarts;
    } cases[] = {
        {"continues", 8032, -1, 0, 0},
        {"starts late", 8040, -1, 1, 1},
        {"starts early", 8020, -1, 1, 1},
        {"breaks inside", 8032, 10, 1, 0},
        {"starts late and breaks inside", 8040, 10, 2, 1},
    };
    for (const auto& c : cases) {
        StreamStats stats;
        addStreamRead(stats, geometry, recordRead(geometry, 32, 8000, 0), 32 * 512, false);
        Bytes second = recordRead(geometry, 32, c.secondStart, 32 * 125);
        if (c.breakAt >= 0)
            for (uint32_t i = static_cast<uint32_t>(c.breakAt); i < 32; ++i)
                writePacketRecord(second.data() + i * 16, PacketRecord{(32 + i) * 125, c.secondStart + i + 5, 512});
        addStreamRead(stats, geometry, second, 32 * 512, false);
        EXPECT_EQ(stats.frameGaps, c.gaps) << c.what;
        EXPECT_EQ(stats.restarts, c.restarts) << c.what;
        EXPECT_NE(describeStream(stats, true).find(std::to_string(c.restarts) + " restart"), std::string::npos)
            << c.what;
    }
}

TEST(StreamStats, WithoutRecordsTheFrameComesFromTheCounterInTheData)
{
    const auto geometry = *isochGeometry(true, 512, 2, false, true);  // 4 packets a frame, every 2nd microframe
    Bytes buffer(8 * 512, 0);
    const uint32_t frames[8] = {800, 802, 804, 806, 808, 810, 0 /* late */, 814};
    for (int k = 0; k < 8; ++k)
        if (frames[k])
            for (int i = 0; i < 512; i += 4)
                for (int b = 0; b < 4; ++b) buffer[k * 512 + i + b] = static_cast<uint8_t>(frames[k] >> (8 * b));
    StreamStats stats;
    addStreamRead(stats, geometry, buffer, 7 * 512, false);
    EXPECT_EQ(stats.packets, 8u);
    EXPECT_EQ(stats.latePackets, 1u);
    EXPECT_EQ(stats.frameGaps, 0u);  // a late packet does not break the sequence it skips
    EXPECT_EQ(*stats.lastFrame, 814u);
    EXPECT_EQ(stats.spacings, 0u);
}

}  // namespace
}  // namespace corvane::ctl
