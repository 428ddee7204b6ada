// A capture of the simulated bus in the file format USBPcap writes on Windows,
// which Wireshark and tshark read: a pcap file (link type 249,
// LINKTYPE_USBPCAP) with one packet per URB submission and one per completion,
// each a USBPCAP_BUFFER_PACKET_HEADER (with the control stage, or the
// isochronous start frame and packet descriptors) followed by the bytes that
// crossed the bus with it. Timestamps are the simulated bus time.
//
// Written as it goes: records are gathered in a small buffer and written out
// whole, so the file on disk always ends on a record boundary and stays a
// valid capture, whatever stops the run; memory stays the same however long
// the capture grows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/observer.h"

namespace corvane::ctl {

class UsbPcapWriter {
public:
    // pcap's data link type for USBPcap captures.
    static constexpr std::uint32_t kLinkType = 249;
    // The pseudo-header's fixed part and the extensions of control and isochronous transfers.
    static constexpr std::size_t kHeaderBytes = 27;
    static constexpr std::size_t kControlHeaderBytes = kHeaderBytes + 1;
    static constexpr std::size_t kIsochHeaderBytes = kHeaderBytes + 12;  // plus 12 per packet
    // What Wireshark accepts in one USBPcap packet; more data than this is cut.
    static constexpr std::uint32_t kLargestPacket = 128u * 1024 * 1024;

    // Creates (or replaces) the file and writes the pcap file header; CtlError when it
    // cannot. `dataLimit` bounds the data bytes kept of each packet, as a snap
    // length does (the pseudo-header, a setup packet and the isochronous packet
    // descriptors are always kept whole); nullopt keeps everything.
    UsbPcapWriter(std::string path, std::optional<std::uint32_t> dataLimit);
    ~UsbPcapWriter();
    UsbPcapWriter(const UsbPcapWriter&) = delete;
    UsbPcapWriter& operator=(const UsbPcapWriter&) = delete;

    void write(const fw::UrbEvent& event);
    // Writes out what is gathered; CtlError naming the file when this or an
    // earlier write failed.
    void flush();

    std::uint64_t packets() const { return packets_; }
    const std::string& path() const { return path_; }

    // Writes out every open capture: for a run that is about to abort.
    static void flushAllOpen() noexcept;

private:
    void put(const std::uint8_t* bytes, std::size_t length);
    void writeOut(const std::uint8_t* first, std::size_t firstLength, const std::uint8_t* second,
                  std::size_t secondLength) noexcept;
    void writeBuffered() noexcept;

    std::string path_;
    std::optional<std::uint32_t> dataLimit_;
    int fd_ = -1;
    int error_ = 0;  // errno of the first failed write
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> header_;  // the record being built
    std::uint64_t packets_ = 0;
};

}  // namespace corvane::ctl
