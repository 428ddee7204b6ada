// What the tool shares with the driver: control codes, the vendor request
// header and the packet records, on top of the driver's public header.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <ntdef.h>
#include <guiddef.h>
#endif
#include "corvane_public.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data_forms.h"

namespace corvane::ctl {

struct ControlCode {
    const char* name;  // without the IOCTL_CORVANE_ prefix
    uint32_t code;
};

const std::vector<ControlCode>& controlCodes();

// A code by name, with or without the IOCTL_CORVANE_ prefix, or as a number.
std::optional<uint32_t> parseControlCode(const std::string& text);

// "GET_DRIVER_VERSION", or the code in hex for a code the driver does not know.
std::string controlCodeName(uint32_t code);

constexpr size_t kVendorHeaderSize = sizeof(VENDOR_REQUEST_HEADER);
constexpr size_t kPacketRecordSize = sizeof(PACKET_RECORD);
constexpr size_t kDriverVersionBufferSize = 32;  // the driver's minimum

// A vendor request header in wire order, followed by the data stage.
Bytes vendorRequest(uint8_t request, uint16_t value, uint16_t index, uint16_t length, const Bytes& dataStage = {});

// A packet record read from a buffer (little-endian, no alignment assumed).
struct PacketRecord {
    int64_t timestampUs = 0;
    uint32_t frameNumber = 0;
    uint32_t packetLength = 0;
};

PacketRecord readPacketRecord(const uint8_t* at);
void writePacketRecord(uint8_t* at, const PacketRecord& record);

inline uint32_t readLe32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

}  // namespace corvane::ctl
