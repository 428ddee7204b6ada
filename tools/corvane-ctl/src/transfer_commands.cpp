// loopback and stream: the commands that move data in volume.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <ostream>

#include "commands.h"
#include "protocol.h"
#include "status.h"

namespace corvane::ctl {
namespace {

std::string perSecond(uint64_t bytes, double seconds)
{
    // Guards the division for runs shorter than the clock can resolve, which is possible in
    // simulated time too.
    if (seconds <= 0) return "too fast to measure";
    char text[48];
    std::snprintf(text, sizeof text, "%.0f bytes per second", static_cast<double>(bytes) / seconds);
    return text;
}

// The largest bulk request the driver takes when the registry value is 0.
constexpr uint64_t kDefaultMaxTransfer = 65536;
// What the default instrument's loopback holds.
constexpr uint64_t kLoopbackCapacity = 1024 * 1024;

// One instant on two clocks. Wall time is steady, so changes to the system time cannot make a span
// negative; virtualUs is put to use when the back end is simulated.
struct Clock {
    std::chrono::steady_clock::time_point wall;
    uint64_t virtualUs;
};

Clock now(Backend& backend)
{
    return Clock{std::chrono::steady_clock::now(), backend.virtualTimeUs()};
}

uint64_t defaultChunk(const CliOptions& options)
{
    // A --max-transfer of 0 means the driver's default, so it falls through to 65536. Larger
    // values are capped at the loopback capacity, because a chunk is written in full before any of
    // it is read back.
    if (options.maxTransferGiven && options.maxTransfer != 0)
        return std::min<uint64_t>(options.maxTransfer, kLoopbackCapacity);
    return kDefaultMaxTransfer;
}

// Stream statistics of one request: the difference of the totals around it.
std::string describeRequest(uint64_t number, const StreamStats& before, const StreamStats& after,
                            const IoResult& result, bool records)
{
    char text[256];
    std::snprintf(text, sizeof text, "request %llu: %s, %llu packets, %llu bytes, %llu late, %llu frame gaps",
                  static_cast<unsigned long long>(number), statusName(result.status).c_str(),
                  static_cast<unsigned long long>(after.packets - before.packets),
                  static_cast<unsigned long long>(after.bytes - before.bytes),
                  static_cast<unsigned long long>(after.latePackets - before.latePackets),
                  static_cast<unsigned long long>(after.frameGaps - before.frameGaps));
    std::string line = text;
    // lastFrame comes from the running totals, so after a request that delivered no packets it can
    // still show the frame of an earlier one.
    if (after.lastFrame) line += ", last frame " + std::to_string(*after.lastFrame);
    // Printed when this request added at least one spacing, which also rules out a division by
    // zero. The mean is a whole number: sums that differ by 1001 us over 8 spacings give 125 us.
    // The signed divisor keeps signed sums from being converted to unsigned.
    if (records && after.spacings > before.spacings) {
        const auto steps = static_cast<int64_t>(after.spacings - before.spacings);
        line += ", mean spacing " + std::to_string((after.spacingSum - before.spacingSum) / steps) + " us";
    }
    return line;
}

// How the stream's simulated bus time compares with its wall-clock time, and
// what share of the pipe's capacity over that time it moved.
std::string describeBusUse(const Clock& start, const Clock& end, const IsochGeometry& geometry, uint64_t bytes)
{
    const uint64_t busUs = end.virtualUs - start.virtualUs;
    const double wallSeconds = std::chrono::duration<double>(end.wall - start.wall).count();
    // packetsPerFrame packets of packetSize bytes in every 1-ms frame.
    const double capacity = static_cast<double>(geometry.packetSize) * geometry.packetsPerFrame * busUs / 1000.0;
    char text[256];
    std::snprintf(text, sizeof text,
                  "simulated bus time: %.3f ms in %.3f s of wall clock (%.1fx real time); %llu of the %.0f bytes "
                  "the pipe carries in that time (%.2f%%)\n",
                  busUs / 1000.0, wallSeconds, wallSeconds > 0 ? busUs / 1e6 / wallSeconds : 0.0,
                  static_cast<unsigned long long>(bytes), capacity, capacity > 0 ? 100.0 * bytes / capacity : 0.0);
    return text;
}

}  // namespace

// Writes a known pattern in chunks and reads each chunk back before writing the next, so at most
// one chunk is in the instrument at a time. The first short transfer, failed status or differing
// byte ends the command with CtlError.
int commandLoopback(CommandContext& context, Arguments& args)
{
    const std::string outPipe = args.value("--out-pipe").value_or("1");
    // 129 is 0x81, the IN endpoint with number 1, matching the default OUT endpoint 1.
    const std::string inPipe = args.value("--in-pipe").value_or("129");
    const auto chunkOption = args.number("--chunk", kLoopbackCapacity);
    // Taken after the named options so that what is left is the positional byte count; done() then
    // closes the argument list.
    const auto totalText = args.nextIfAny();
    args.done();
    uint64_t total = kDefaultMaxTransfer;
    if (totalText) {
        const auto parsed = parseNumber(*totalText, kMaxDataLength);
        if (!parsed || *parsed == 0)
            throw CtlUsage("loopback: N '" + *totalText + "' is not a byte count from 1 to " +
                           std::to_string(kMaxDataLength));
        total = *parsed;
    }
    const uint64_t chunk = chunkOption ? *chunkOption : defaultChunk(context.options);
    // A chunk of 0 would never advance the offset in the loop below.
    if (chunk == 0) throw CtlUsage("loopback: --chunk must be at least 1");

    Session& session = context.session;
    Handle out = session.open(outPipe);
    Handle in = session.open(inPipe);
    const Bytes data = patternBytes(static_cast<size_t>(total));
    // Taken after the handles are open and the pattern is made, so the rates cover the transfers
    // and the comparison, not the setup.
    const Clock start = now(session.backend());
    uint64_t chunks = 0;
    for (uint64_t offset = 0; offset < total; offset += chunk, ++chunks) {
        // The last chunk takes what remains: 150000 bytes in chunks of 65536 become 65536, 65536
        // and 18928.
        const auto length = static_cast<size_t>(std::min(chunk, total - offset));
        const Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(offset),
                          data.begin() + static_cast<std::ptrdiff_t>(offset + length));
        const IoResult written = session.write(out, piece);
        // A success status alone is not enough, since a transfer may complete short; the byte
        // count has to match as well.
        if (!ntSuccess(written.status) || written.information != length)
            throw CtlError("loopback: write of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                           " on " + out.path() + ": " + describeResult(written));
        const IoResult read = session.read(in, length);
        if (!ntSuccess(read.status) || read.information != length)
            throw CtlError("loopback: read of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                           " on " + in.path() + ": " + describeResult(read));
        // Compares over the length of piece, which relies on the read having been checked for its
        // full length just above.
        const auto mismatch = std::mismatch(piece.begin(), piece.end(), read.buffer.begin());
        if (mismatch.first != piece.end()) {
            // Reported as a position in the whole transfer, not in the chunk: index 10 of the
            // second 65536-byte chunk is byte 65546.
            const auto at = offset + static_cast<uint64_t>(mismatch.first - piece.begin());
            char text[96];
            std::snprintf(text, sizeof text, "loopback: byte %llu came back as 0x%02x, written 0x%02x",
                          static_cast<unsigned long long>(at), *mismatch.second, *mismatch.first);
            throw CtlError(text);
        }
    }
    const Clock end = now(session.backend());
    const double wallSeconds = std::chrono::duration<double>(end.wall - start.wall).count();
    context.out << "loopback: " << total << " bytes written to " << pipeName(outPipe) << " and read back from "
                << pipeName(inPipe) << " in " << chunks << " chunk" << (chunks == 1 ? "" : "s") << " of up to " << chunk
                << " bytes: verified\n";
    context.out << "  " << perSecond(total, wallSeconds) << " (wall clock)\n";
    if (session.backend().simulated())
        context.out << "  " << perSecond(total, static_cast<double>(end.virtualUs - start.virtualUs) / 1e6)
                    << " (simulated bus time)\n";
    return kExitOk;
}

// Keeps a number of reads pending on an isochronous IN endpoint and collects them in the order
// they were started. The arguments, endpoint and length are checked before the handle is opened. A
// read that completes with an error is counted and the stream goes on; one that cannot complete
// ends the command.
int commandStream(CommandContext& context, Arguments& args)
{
    const auto pipeOption = args.value("--pipe");
    const bool records = args.flag("--records");
    const uint64_t requests = args.number("--requests", 100000).value_or(12);
    const uint64_t pendingMost = args.number("--pending", 64).value_or(3);
    const auto lengthOption = args.number("--length", kMaxDataLength);
    args.done();
    // With either at 0, no read would be started and the loop would end without streaming
    // anything.
    if (requests == 0 || pendingMost == 0) throw CtlUsage("stream: --requests and --pending must be at least 1");

    Session& session = context.session;
    const DeviceFacts facts = readDeviceFacts(session);
    const EndpointInfo* endpoint = nullptr;
    if (pipeOption) {
        const std::string name = pipeName(*pipeOption);
        // Drops the first character of the normalised pipe name and parses the rest as the
        // endpoint address. A name that is not a number leaves endpoint null and gets the same
        // error as an absent endpoint.
        const auto address = parseNumber(name.substr(1), 0xFF);
        if (address) endpoint = facts.endpoint(static_cast<uint8_t>(*address));
        if (!endpoint) throw CtlError("stream: the device has no endpoint " + name);
    } else {
        endpoint = facts.firstEndpoint(EndpointType::Isochronous, true);
        if (!endpoint) throw CtlError("stream: the device has no isochronous IN endpoint");
    }
    if (endpoint->type != EndpointType::Isochronous) {
        char text[80];
        std::snprintf(text, sizeof text, "stream: endpoint 0x%02X is %s, not isochronous", endpoint->address,
                      endpointTypeName(endpoint->type));
        throw CtlError(text);
    }
    if (!endpoint->in()) {
        // The driver would send the reads to the OUT pipe, where each one fails.
        char text[80];
        std::snprintf(text, sizeof text, "stream: endpoint 0x%02X is OUT; a stream reads from an IN endpoint",
                      endpoint->address);
        throw CtlError(text);
    }
    // records takes part in the geometry, so the frame unit, and with it the valid lengths, can
    // depend on whether packet records are requested.
    const auto geometry = isochGeometry(facts.highSpeed, endpoint->maxPacketSize, endpoint->interval, records, true);
    if (!geometry) throw CtlError("stream: endpoint's packet size and interval give no frame unit");
    // Eight frames a request unless told otherwise.
    const uint64_t length = lengthOption ? *lengthOption : geometry->unit() * (8 / geometry->framesPerSub);
    // Checked for the default as well as for --length, before any request is sent. Zero is tested
    // separately because it is a multiple of every unit.
    if (length == 0 || length % geometry->unit() != 0)
        throw CtlUsage("stream: --length must be a multiple of the frame unit, " + std::to_string(geometry->unit()) +
                       " bytes");

    // The address is written in decimal after a backslash, so endpoint 0x81 is opened as \129.
    Handle handle = session.open("\\" + std::to_string(endpoint->address));
    if (records) {
        // Sent before the first read is started, so that every read of this stream is queued with
        // records already enabled.
        const IoResult enabled = session.ioctl(handle, IOCTL_CORVANE_ENABLE_PACKET_RECORDS, {}, 0);
        if (!ntSuccess(enabled.status)) throw CtlError("stream: ENABLE_PACKET_RECORDS: " + describeResult(enabled));
    }
    context.out << "stream on " << handle.path() << ": " << requests << " reads of " << length << " bytes ("
                << geometry->packetsIn(length) << " packets of " << geometry->packetSize << " bytes"
                << (records ? ", with packet records" : "") << "), " << pendingMost << " pending at a time\n";
    context.out << "  a read may be up to " << geometry->largestLength() << " bytes (" << geometry->largestFrames()
                << " frames); any number may be pending, and those beyond the bus's 1024-frame window wait for "
                   "the ones before them\n";

    Backend& backend = session.backend();
    // Oldest read at the front. Collecting from the front and adding at the back keeps the
    // statistics in stream order.
    std::deque<OpId> inFlight;
    uint64_t started = 0;
    // Tops the queue up to pendingMost without exceeding requests in total. With 12 requests and 3
    // pending, the first call starts 3 and each later call starts one until 12 are started.
    auto fill = [&] {
        while (started < requests && inFlight.size() < pendingMost) {
            inFlight.push_back(backend.startRead(handle.id(), static_cast<size_t>(length)));
            ++started;
        }
    };
    StreamStats stats;
    const Clock start = now(backend);
    fill();
    // Ends once the queue is empty, which happens after the last read because fill() adds nothing
    // beyond requests. done numbers the reads from 1 in collection order.
    for (uint64_t done = 1; !inFlight.empty(); ++done) {
        const OpId op = inFlight.front();
        inFlight.pop_front();
        const auto result = backend.collect(op);
        if (!result) {
            // The read was not finished, so it goes back among the others to be cancelled and
            // collected with them.
            inFlight.push_back(op);
            // All are cancelled before any is collected; collecting first could wait on a read
            // that depends on others still pending.
            for (OpId other : inFlight) backend.cancel(other);
            for (OpId other : inFlight) backend.collect(other);
            throw CtlError("stream: read " + std::to_string(done) + " cannot finish: " + backend.whyUnfinished() +
                           "; cancelled");
        }
        // Refilled before the result is evaluated and printed, so the pipe has its full number of
        // reads pending again as early as possible.
        fill();
        // A copy of the totals, since addStreamRead changes stats in place and describeRequest
        // prints the difference between the two.
        const StreamStats before = stats;
        addStreamRead(stats, *geometry, result->buffer, result->information, !ntSuccess(result->status));
        context.out << "  " << describeRequest(done, before, stats, *result, records) << '\n';
    }
    context.out << describeStream(stats, records);
    if (backend.simulated()) context.out << describeBusUse(start, now(backend), *geometry, stats.bytes);
    // Failed reads do not stop the stream, but a single one is enough to make the exit code report
    // failure.
    return stats.failedRequests ? kExitFailed : kExitOk;
}

}  // namespace corvane::ctl
