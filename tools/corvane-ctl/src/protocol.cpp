/*
 * Translates between the forms a person types or reads and the bytes the driver exchanges. One
 * table of control codes serves lookups in both directions, so a code added there can be parsed
 * and printed alike. The buffer functions place each multi-byte value byte by byte, low byte
 * first, which makes them independent of the host's byte order and alignment.
 */
#include "protocol.h"

#include <cstdio>

namespace corvane::ctl {

const std::vector<ControlCode>& controlCodes()
{
    static const std::vector<ControlCode> codes = {
        {"GET_CONFIG_DESCRIPTOR", IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR},
        {"RESET_DEVICE", IOCTL_CORVANE_RESET_DEVICE},
        {"RESET_PIPE", IOCTL_CORVANE_RESET_PIPE},
        {"VENDOR_REQUEST_IN", IOCTL_CORVANE_VENDOR_REQUEST_IN},
        {"VENDOR_REQUEST_OUT", IOCTL_CORVANE_VENDOR_REQUEST_OUT},
        {"GET_HIGH_SPEED", IOCTL_CORVANE_GET_HIGH_SPEED},
        {"ENABLE_PACKET_RECORDS", IOCTL_CORVANE_ENABLE_PACKET_RECORDS},
        {"GET_DRIVER_VERSION", IOCTL_CORVANE_GET_DRIVER_VERSION},
    };
    return codes;
}

// Names are compared exactly, case included, and come before numbers. The number is parsed from
// the whole text, not from what is left after the prefix.
std::optional<uint32_t> parseControlCode(const std::string& text)
{
    static const std::string prefix = "IOCTL_CORVANE_";
    const std::string name = text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
    for (const auto& entry : controlCodes())
        if (name == entry.name) return entry.code;
    if (auto number = parseNumber(text, UINT32_MAX)) return static_cast<uint32_t>(*number);
    return std::nullopt;
}

std::string controlCodeName(uint32_t code)
{
    for (const auto& entry : controlCodes())
        if (entry.code == code) return entry.name;
    // Six digits are a minimum width: 0x2A prints as 0x00002A, while a larger code takes up to
    // eight digits, which still fits the buffer.
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(code));
    return text;
}

// The length field is written as the caller gives it and is not derived from dataStage, so the two
// may differ, as when data is requested and none is sent.
Bytes vendorRequest(uint8_t request, uint16_t value, uint16_t index, uint16_t length, const Bytes& dataStage)
{
    Bytes bytes;
    bytes.reserve(kVendorHeaderSize + dataStage.size());
    bytes.resize(kVendorHeaderSize, 0);
    // Bytes 0, 1 and 3 keep the zero from resize. A value of 0x1234 ends up as 0x34 in byte 4 and
    // 0x12 in byte 5.
    bytes[2] = request;
    bytes[4] = static_cast<uint8_t>(value);
    bytes[5] = static_cast<uint8_t>(value >> 8);
    bytes[6] = static_cast<uint8_t>(index);
    bytes[7] = static_cast<uint8_t>(index >> 8);
    bytes[8] = static_cast<uint8_t>(length);
    bytes[9] = static_cast<uint8_t>(length >> 8);
    bytes.insert(bytes.end(), dataStage.begin(), dataStage.end());
    return bytes;
}

// The caller guarantees 16 readable bytes. The timestamp is built from its highest byte down, so
// the bytes 10 27 followed by six zeros give 0x2710, or 10000 microseconds.
PacketRecord readPacketRecord(const uint8_t* at)
{
    PacketRecord record;
    uint64_t timestamp = 0;
    for (int i = 7; i >= 0; --i) timestamp = timestamp << 8 | at[i];
    record.timestampUs = static_cast<int64_t>(timestamp);
    record.frameNumber = readLe32(at + 8);
    record.packetLength = readLe32(at + 12);
    return record;
}

void writePacketRecord(uint8_t* at, const PacketRecord& record)
{
    const auto timestamp = static_cast<uint64_t>(record.timestampUs);
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(timestamp >> (8 * i));
    for (int i = 0; i < 4; ++i) at[8 + i] = static_cast<uint8_t>(record.frameNumber >> (8 * i));
    for (int i = 0; i < 4; ++i) at[12 + i] = static_cast<uint8_t>(record.packetLength >> (8 * i));
}

}  // namespace corvane::ctl
