#include "usbpcap_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "session.h"

namespace corvane::ctl {
namespace {

// Gathered records go out in pieces of about this size.
constexpr std::size_t kBufferBytes = 64 * 1024;
// The largest pseudo-header: 1024 isochronous packets, the most a URB holds.
constexpr std::size_t kMostPackets = 1024;
constexpr std::size_t kLargestHeader = UsbPcapWriter::kIsochHeaderBytes + 12 * kMostPackets;
// USBPcap's bus and device: the simulated instrument is the one device on its own bus.
constexpr std::uint16_t kBus = 1;
constexpr std::uint16_t kDeviceAddress = 1;
// USBPCAP_INFO_PDO_TO_FDO: the packet goes up, from the stack to the driver (a completion).
constexpr std::uint8_t kInfoCompletion = 0x01;
constexpr std::uint8_t kStageSetup = 0;
constexpr std::uint8_t kStageComplete = 3;
constexpr std::size_t kSetupBytes = 8;

// Little-endian fields, written at `at`, which moves past them.
void put8(std::uint8_t*& at, std::uint8_t v)
{
    *at++ = v;
}

void put16(std::uint8_t*& at, std::uint16_t v)
{
    *at++ = static_cast<std::uint8_t>(v);
    *at++ = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t*& at, std::uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8) *at++ = static_cast<std::uint8_t>(v >> shift);
}

void put64(std::uint8_t*& at, std::uint64_t v)
{
    put32(at, static_cast<std::uint32_t>(v));
    put32(at, static_cast<std::uint32_t>(v >> 32));
}

// The open captures, for a run about to abort.
std::mutex openMutex;
std::set<UsbPcapWriter*>& openWriters()
{
    static std::set<UsbPcapWriter*> writers;
    return writers;
}

}  // namespace

UsbPcapWriter::UsbPcapWriter(std::string path, std::optional<std::uint32_t> dataLimit)
    : path_(std::move(path)), dataLimit_(dataLimit)
{
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw CtlError("cannot write the capture " + path_ + ": " + std::strerror(errno));
    buffer_.reserve(kBufferBytes);
    header_.resize(16 + kLargestHeader + kSetupBytes);
    // The pcap file header: microsecond timestamps, version 2.4, the largest packet this file holds.
    const std::uint32_t snapLength = dataLimit_ ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                      kLargestHeader + kSetupBytes + *dataLimit_, kLargestPacket))
                                                : kLargestPacket;
    std::uint8_t file[24];
    std::uint8_t* at = file;
    put32(at, 0xA1B2C3D4);
    put16(at, 2);
    put16(at, 4);
    put32(at, 0);  // time zone: GMT
    put32(at, 0);  // timestamp accuracy
    put32(at, snapLength);
    put32(at, kLinkType);
    buffer_.assign(file, at);
    writeBuffered();
    std::lock_guard<std::mutex> lock(openMutex);
    openWriters().insert(this);
}

UsbPcapWriter::~UsbPcapWriter()
{
    {
        std::lock_guard<std::mutex> lock(openMutex);
        openWriters().erase(this);
    }
    writeBuffered();
    ::close(fd_);
}

void UsbPcapWriter::write(const fw::UrbEvent& e)
{
    using Transfer = fw::UrbEvent::Transfer;
    const bool completion = e.kind == fw::UrbEvent::Kind::Completed;
    const bool control = e.transfer == Transfer::Control;
    const bool isoch = e.transfer == Transfer::Isochronous;
    // The stack takes at most 1024 packets; a URB that claims more is described as far as that.
    const std::size_t packets = isoch ? std::min<std::size_t>(e.packetCount, kMostPackets) : 0;
    const std::size_t headerLength = control ? kControlHeaderBytes
                                     : isoch ? kIsochHeaderBytes + 12 * packets
                                             : kHeaderBytes;
    // A control transfer's submission carries its setup packet ahead of any OUT data.
    const std::size_t setupBytes = control && !completion ? kSetupBytes : 0;
    const std::size_t dataBytes = std::min<std::size_t>(e.dataLength, kLargestPacket - kLargestHeader - kSetupBytes);
    const std::size_t kept = dataLimit_ ? std::min<std::size_t>(dataBytes, *dataLimit_) : dataBytes;

    std::uint8_t* const start = header_.data();
    std::uint8_t* at = start;
    put32(at, static_cast<std::uint32_t>(e.timeUs / 1000000));
    put32(at, static_cast<std::uint32_t>(e.timeUs % 1000000));
    put32(at, static_cast<std::uint32_t>(headerLength + setupBytes + kept));       // bytes in the file
    put32(at, static_cast<std::uint32_t>(headerLength + setupBytes + dataBytes));  // bytes the packet had
    put16(at, static_cast<std::uint16_t>(headerLength));
    put64(at, e.irp);
    put32(at, static_cast<std::uint32_t>(e.usbdStatus));
    put16(at, e.function);
    put8(at, completion ? kInfoCompletion : 0);
    put16(at, kBus);
    put16(at, kDeviceAddress);
    put8(at, e.endpoint);
    put8(at, static_cast<std::uint8_t>(e.transfer));
    put32(at, static_cast<std::uint32_t>(setupBytes + dataBytes));
    if (control) put8(at, completion ? kStageComplete : kStageSetup);
    if (isoch) {
        put32(at, e.startFrame);
        put32(at, static_cast<std::uint32_t>(packets));
        put32(at, e.errorCount);
        for (std::size_t j = 0; j < packets; ++j) {
            put32(at, e.packets[j].Offset);
            put32(at, e.packets[j].Length);
            put32(at, static_cast<std::uint32_t>(e.packets[j].Status));
        }
    }
    if (setupBytes) {
        std::memcpy(at, e.setup, kSetupBytes);
        at += kSetupBytes;
    }
    const auto header = static_cast<std::size_t>(at - start);

    ++packets_;
    if (buffer_.size() + header + kept > kBufferBytes) writeBuffered();
    if (header + kept > kBufferBytes) {
        writeOut(start, header, e.data, kept);  // a large record goes out as it is
        return;
    }
    buffer_.insert(buffer_.end(), start, at);
    if (kept) buffer_.insert(buffer_.end(), e.data, e.data + kept);
}

void UsbPcapWriter::flush()
{
    writeBuffered();
    if (error_) throw CtlError("cannot write the capture " + path_ + ": " + std::strerror(error_));
}

void UsbPcapWriter::flushAllOpen() noexcept
{
    std::lock_guard<std::mutex> lock(openMutex);
    for (UsbPcapWriter* writer : openWriters()) writer->writeBuffered();
}

void UsbPcapWriter::writeBuffered() noexcept
{
    if (buffer_.empty()) return;
    writeOut(buffer_.data(), buffer_.size(), nullptr, 0);
    buffer_.clear();
}

void UsbPcapWriter::writeOut(const std::uint8_t* first, std::size_t firstLength, const std::uint8_t* second,
                             std::size_t secondLength) noexcept
{
    if (error_) return;  // the file already lacks a record; nothing after it would be read
    iovec pieces[2] = {{const_cast<std::uint8_t*>(first), firstLength},
                       {const_cast<std::uint8_t*>(second), secondLength}};
    int count = secondLength ? 2 : 1;
    iovec* next = pieces;
    while (count > 0) {
        const ssize_t written = ::writev(fd_, next, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return;
        }
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
}

}  // namespace corvane::ctl
