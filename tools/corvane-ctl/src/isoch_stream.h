// The isochronous buffer layout as user-mode software sees it, and what a
// stream of reads tells about the bus: packets, bytes, late packets, frame
// gaps and the spacing of the packet timestamps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "data_forms.h"

namespace corvane::ctl {

// The frame geometry of one isochronous pipe for one kind of request.
struct IsochGeometry {
    uint32_t packetSize = 0;       // M
    uint32_t packetsPerFrame = 0;  // K
    uint32_t framesPerSub = 0;     // F
    uint32_t recordBytes = 0;      // R: 16 in packet-record mode, else 0
    bool highSpeed = false;
    uint32_t packetsPerSub() const { return packetsPerFrame * framesPerSub; }
    uint64_t unit() const { return uint64_t(packetSize + recordBytes) * packetsPerSub(); }
    uint64_t packetsIn(uint64_t length) const { return length / (packetSize + recordBytes); }
    // The longest request the driver takes (corvane_public.h): it spans the window the USB
    // stack schedules into from a restart. Any number of requests may be pending besides.
    uint64_t largestLength() const;
    uint64_t largestFrames() const { return largestLength() / unit() * framesPerSub; }
};

// nullopt when the pipe's interval or packet size leaves no usable unit.
std::optional<IsochGeometry> isochGeometry(bool highSpeed, uint32_t packetSize, uint32_t interval, bool records,
                                           bool read);

struct StreamStats {
    uint64_t requests = 0;
    uint64_t failedRequests = 0;
    uint64_t packets = 0;
    uint64_t bytes = 0;              // the requests' information values
    uint64_t latePackets = 0;        // packets that moved no bytes
    uint64_t frameGaps = 0;          // breaks in the frame sequence
    uint64_t framesMissing = 0;      // frames the breaks skipped
    uint64_t restarts = 0;           // breaks where a read began: the stream started over
    uint64_t unfinishedRecords = 0;  // records still marked 0xFFFFFFFF
    // Timestamp spacing of consecutive packets (records only), in microseconds.
    uint64_t spacings = 0;
    int64_t spacingMin = 0;
    int64_t spacingMax = 0;
    int64_t spacingSum = 0;
    std::optional<uint32_t> firstFrame;
    std::optional<uint32_t> lastFrame;
    std::optional<int64_t> lastTimestamp;
};

// Adds one completed read to the statistics. With records the frame numbers,
// lengths and timestamps come from the records; without them the frame of a
// packet is read from its first four data bytes (the instrument's counter
// pattern) and a packet whose slot is still all zeros counts as late.
void addStreamRead(StreamStats& stats, const IsochGeometry& geometry, const Bytes& buffer, uint64_t information,
                   bool failed);

std::string describeStream(const StreamStats& stats, bool records);

}  // namespace corvane::ctl
