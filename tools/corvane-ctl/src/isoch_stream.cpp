#include "isoch_stream.h"

#include <sstream>

#include "protocol.h"

namespace corvane::ctl {

uint64_t IsochGeometry::largestLength() const
{
    if (framesPerSub > 1) return CORVANE_ISOCH_MAX_RECORD_READ_LENGTH(uint64_t(packetSize), packetsPerFrame);
    if (recordBytes != 0) return CORVANE_ISOCH_MAX_RECORD_WRITE_LENGTH(uint64_t(packetSize), packetsPerFrame);
    return CORVANE_ISOCH_MAX_LENGTH(uint64_t(packetSize), packetsPerFrame);
}
namespace {

constexpr uint32_t kUnfinished = 0xFFFFFFFF;

bool allZero(const uint8_t* at, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (at[i] != 0) return false;
    return true;
}

// A packet's frame must follow the previous one by step; anything else is a
// gap (a late packet has no frame and does not break the sequence). Returns
// whether it was one.
bool followFrame(StreamStats& stats, uint32_t frame, uint32_t step)
{
    bool gap = false;
    if (!stats.firstFrame) stats.firstFrame = frame;
    if (stats.lastFrame) {
        const uint32_t expected = *stats.lastFrame + step;
        if (frame != expected) {
            gap = true;
            ++stats.frameGaps;
            const uint32_t ahead = frame - expected;
            if (static_cast<int32_t>(ahead) > 0) stats.framesMissing += ahead / step;
        }
    }
    stats.lastFrame = frame;
    return gap;
}

void followTimestamp(StreamStats& stats, int64_t timestamp)
{
    if (stats.lastTimestamp) {
        const int64_t spacing = timestamp - *stats.lastTimestamp;
        if (stats.spacings == 0 || spacing < stats.spacingMin) stats.spacingMin = spacing;
        if (stats.spacings == 0 || spacing > stats.spacingMax) stats.spacingMax = spacing;
        stats.spacingSum += spacing;
        ++stats.spacings;
    }
    stats.lastTimestamp = timestamp;
}

}  // namespace

std::optional<IsochGeometry> isochGeometry(bool highSpeed, uint32_t packetSize, uint32_t interval, bool records,
                                           bool read)
{
    IsochGeometry geometry;
    geometry.highSpeed = highSpeed;
    geometry.packetSize = packetSize;
    // The driver's own rule (corvane_public.h): no packets per frame, no request.
    geometry.packetsPerFrame = CORVANE_ISOCH_PACKETS_PER_FRAME(highSpeed, interval);
    if (geometry.packetsPerFrame == 0) return std::nullopt;
    geometry.framesPerSub = CORVANE_ISOCH_UNIT_FRAMES(records, read);
    geometry.recordBytes = records ? static_cast<uint32_t>(kPacketRecordSize) : 0;
    if (geometry.packetSize + geometry.recordBytes == 0) return std::nullopt;
    return geometry;
}

void addStreamRead(StreamStats& stats, const IsochGeometry& geometry, const Bytes& buffer, uint64_t information,
                   bool failed)
{
    ++stats.requests;
    if (failed) ++stats.failedRequests;
    stats.bytes += information;
    const uint64_t packets = geometry.packetsIn(buffer.size());
    stats.packets += packets;
    const size_t dataStart = static_cast<size_t>(packets * geometry.recordBytes);
    // Frames a packet's counter advances by: records count every packet as one
    // (micro)frame; the data carries the bus's own (micro)frame number.
    const uint32_t dataStep = geometry.highSpeed ? 8 / geometry.packetsPerFrame : 1;
    // The records' own step from one packet to the next, seen in the first
    // two records (1 when they cannot tell).
    uint32_t recordStep = 1;
    if (geometry.recordBytes && packets >= 2) {
        const PacketRecord first = readPacketRecord(buffer.data());
        const PacketRecord second = readPacketRecord(buffer.data() + geometry.recordBytes);
        const uint32_t step = second.frameNumber - first.frameNumber;
        if (first.packetLength != kUnfinished && second.packetLength != kUnfinished && step >= 1 && step <= 8)
            recordStep = step;
    }
    // The first packet of the read that carries a frame: a gap there is a restart.
    bool first = true;
    auto follow = [&](uint32_t frame, uint32_t step) {
        if (followFrame(stats, frame, step) && first) ++stats.restarts;
        first = false;
    };
    for (uint64_t k = 0; k < packets; ++k) {
        const uint8_t* slot = buffer.data() + dataStart + k * geometry.packetSize;
        if (geometry.recordBytes) {
            const PacketRecord record = readPacketRecord(buffer.data() + k * geometry.recordBytes);
            if (record.packetLength == kUnfinished) {
                ++stats.unfinishedRecords;
                continue;
            }
            if (record.packetLength == 0) ++stats.latePackets;
            follow(record.frameNumber, recordStep);
            followTimestamp(stats, record.timestampUs);
            continue;
        }
        if (geometry.packetSize < 4 || allZero(slot, geometry.packetSize)) {
            // A late packet has no frame of its own; it takes the place of
            // the one expected, so it does not count as a gap as well.
            ++stats.latePackets;
            if (stats.lastFrame) *stats.lastFrame += dataStep;
            continue;
        }
        follow(readLe32(slot), dataStep);
    }
}

std::string describeStream(const StreamStats& stats, bool records)
{
    std::ostringstream out;
    out << stats.requests << " requests (" << stats.failedRequests << " failed), " << stats.packets << " packets, "
        << stats.bytes << " bytes, " << stats.latePackets << " late packets, " << stats.frameGaps << " frame gaps";
    if (stats.framesMissing) out << " (" << stats.framesMissing << " frames missed)";
    out << ", " << stats.restarts << (stats.restarts == 1 ? " restart" : " restarts");
    if (stats.firstFrame && stats.lastFrame)
        out << ", frames " << *stats.firstFrame << " to " << *stats.lastFrame
            << (records ? " (from the records)" : " (from the data)");
    out << '\n';
    if (records) {
        if (stats.spacings) {
            out << "timestamp spacing: min " << stats.spacingMin << " us, mean "
                << (stats.spacingSum / static_cast<int64_t>(stats.spacings)) << " us, max " << stats.spacingMax
                << " us over " << stats.spacings << " steps\n";
        }
        if (stats.unfinishedRecords) out << stats.unfinishedRecords << " records never completed\n";
    }
    return out.str();
}

}  // namespace corvane::ctl
