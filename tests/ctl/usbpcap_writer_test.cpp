// The capture writer on its own: records whole on disk, and written out
// before a run aborts. (tests/ctl/capture_test.cpp reads whole captures back
// with tshark.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "usbpcap_writer.h"

namespace corvane::ctl {
namespace {

std::string scratchFile(const std::string& name)
{
    return ::testing::TempDir() + "corvane-ctl-" + name;
}

std::vector<uint8_t> readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t le32(const std::vector<uint8_t>& bytes, std::size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
}

// The packets' stored lengths, walking the records; fails the test if the
// file does not end exactly at a record's end.
std::vector<uint32_t> storedLengths(const std::vector<uint8_t>& file)
{
    std::vector<uint32_t> lengths;
    EXPECT_GE(file.size(), 24u);
    std::size_t at = 24;
    while (at + 16 <= file.size()) {
        const uint32_t stored = le32(file, at + 8);
        EXPECT_LE(at + 16 + stored, file.size()) << "a record cut short";
        lengths.push_back(stored);
        at += 16 + stored;
    }
    EXPECT_EQ(at, file.size());
    return lengths;
}

fw::UrbEvent bulkIn(const std::vector<uint8_t>& data)
{
    fw::UrbEvent e;
    e.kind = fw::UrbEvent::Kind::Completed;
    e.transfer = fw::UrbEvent::Transfer::Bulk;
    e.function = 0x0009;
    e.endpoint = 0x81;
    e.irp = 7;
    e.data = data.data();
    e.dataLength = data.size();
    return e;
}

TEST(UsbPcapWriter, WritesEveryRecordWholeSmallOrLarge)
{
    const std::string path = scratchFile("whole.pcap");
    const std::vector<uint8_t> small(100, 0x11), large(200 * 1024, 0x22);
    {
        UsbPcapWriter writer(path, std::nullopt);
        for (int i = 0; i < 1000; ++i) writer.write(bulkIn(i % 100 == 0 ? large : small));
        writer.flush();
        EXPECT_EQ(writer.packets(), 1000u);
    }
    const auto file = readAll(path);
    EXPECT_EQ(le32(file, 0), 0xA1B2C3D4u);
    EXPECT_EQ(le32(file, 20), UsbPcapWriter::kLinkType);
    const auto lengths = storedLengths(file);
    ASSERT_EQ(lengths.size(), 1000u);
    for (std::size_t i = 0; i < lengths.size(); ++i)
        EXPECT_EQ(lengths[i], UsbPcapWriter::kHeaderBytes + (i % 100 == 0 ? large.size() : small.size())) << i;
}

TEST(UsbPcapWriter, ADataLimitKeepsTheHeaderAndTheFirstBytes)
{
    const std::string path = scratchFile("limited.pcap");
    const std::vector<uint8_t> data(5000, 0x33);
    {
        UsbPcapWriter writer(path, 16u);
        writer.write(bulkIn(data));
    }
    const auto file = readAll(path);
    ASSERT_EQ(storedLengths(file), (std::vector<uint32_t>{UsbPcapWriter::kHeaderBytes + 16}));
    EXPECT_EQ(le32(file, 24 + 12), UsbPcapWriter::kHeaderBytes + data.size());  // the length on the wire
    EXPECT_EQ(le32(file, 40 + 23), data.size());                                // dataLength
}

// A child that writes a few records (fewer than the buffer holds) and aborts,
// writing out the open captures first or not.
void writeAndAbort(const std::string& path, bool flushFirst)
{
    UsbPcapWriter writer(path, std::nullopt);
    const std::vector<uint8_t> data(64, 0x44);
    for (int i = 0; i < 3; ++i) writer.write(bulkIn(data));
    if (flushFirst) UsbPcapWriter::flushAllOpen();
    std::fprintf(stderr, "aborting\n");
    std::abort();
}

TEST(UsbPcapWriterDeathTest, WhatIsWrittenOutBeforeAnAbortStays)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string flushed = scratchFile("flushed.pcap"), lost = scratchFile("lost.pcap");
    EXPECT_DEATH(writeAndAbort(flushed, true), "aborting");
    EXPECT_DEATH(writeAndAbort(lost, false), "aborting");
    EXPECT_EQ(storedLengths(readAll(flushed)).size(), 3u);
    // Without it the records never leave the buffer: the file is only its header.
    EXPECT_EQ(storedLengths(readAll(lost)).size(), 0u);
}

TEST(UsbPcapWriter, AFileThatCannotBeCreatedIsAnError)
{
    EXPECT_THROW(UsbPcapWriter("/nonexistent-folder/capture.pcap", std::nullopt), std::runtime_error);
}

}  // namespace
}  // namespace corvane::ctl
