// Decoding the configuration descriptor block that the driver returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data_forms.h"

namespace corvane::ctl {

enum class EndpointType { Control, Isochronous, Bulk, Interrupt };

const char* endpointTypeName(EndpointType type);

struct EndpointInfo {
    uint8_t address = 0;
    EndpointType type = EndpointType::Control;
    uint16_t maxPacketSize = 0;     // bits 10..0 of wMaxPacketSize
    uint8_t extraTransactions = 0;  // bits 12..11: more packets per microframe
    uint8_t interval = 0;
    bool in() const { return (address & 0x80) != 0; }
};

struct InterfaceInfo {
    uint8_t number = 0;
    uint8_t alternateSetting = 0;
    uint8_t interfaceClass = 0;
    uint8_t subClass = 0;
    uint8_t protocol = 0;
    std::vector<EndpointInfo> endpoints;
};

struct ConfigInfo {
    uint16_t totalLength = 0;
    uint8_t interfaceCount = 0;
    uint8_t configurationValue = 0;
    uint8_t attributes = 0;
    uint8_t maxPower = 0;  // in 2 mA units
    std::vector<InterfaceInfo> interfaces;
    // Set when the block is cut short or malformed; what came before it is kept.
    std::string problem;
    bool selfPowered() const { return (attributes & 0x40) != 0; }
    bool remoteWakeup() const { return (attributes & 0x20) != 0; }
};

ConfigInfo decodeConfigDescriptor(const Bytes& block);

// The decoded block as the "info" command shows it, one item a line.
std::string describeConfig(const ConfigInfo& config);

}  // namespace corvane::ctl
