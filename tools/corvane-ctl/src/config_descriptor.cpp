/*
 * Decodes a raw USB configuration descriptor block into interfaces and their endpoints, and prints
 * the result. decodeConfigDescriptor checks the 9-byte header, then steps from descriptor to
 * descriptor by their length bytes, attaching each endpoint to the interface most recently seen.
 * It does not throw on malformed input: it records the trouble in ConfigInfo::problem and keeps
 * what it had decoded. describeConfig prints that text last, after the items that were readable.
 */
#include "config_descriptor.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace corvane::ctl {
namespace {

constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;

// The mask limits the result to four characters, such as "0x0A", which fits the buffer whatever
// value is passed.
std::string hex2(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

// Problems add up: a short block often has a cut descriptor at its end too.
void note(ConfigInfo& config, const std::string& problem)
{
    config.problem += (config.problem.empty() ? "" : "; ") + problem;
}

}  // namespace

const char* endpointTypeName(EndpointType type)
{
    switch (type) {
    case EndpointType::Control: return "control";
    case EndpointType::Isochronous: return "isochronous";
    case EndpointType::Bulk: return "bulk";
    case EndpointType::Interrupt: return "interrupt";
    }
    // decodeConfigDescriptor cannot get here, since its two-bit type field matches the four
    // enumerators; only a value cast from elsewhere could.
    return "?";
}

ConfigInfo decodeConfigDescriptor(const Bytes& block)
{
    ConfigInfo config;
    // The size test comes first so that the header bytes read below exist. On failure every other
    // field keeps its zero default.
    if (block.size() < 9 || block[1] != kConfigurationType || block[0] < 9) {
        config.problem = "not a configuration descriptor (" + std::to_string(block.size()) + " bytes)";
        return config;
    }
    // Multi-byte fields are little-endian: bytes 2E 00 give 46.
    config.totalLength = static_cast<uint16_t>(block[2] | block[3] << 8);
    config.interfaceCount = block[4];
    config.configurationValue = block[5];
    config.attributes = block[7];
    config.maxPower = block[8];
    // The walk stops at the smaller of the two sizes, so it neither reads past the buffer nor
    // decodes bytes beyond the length the block declares.
    const size_t end = std::min<size_t>(block.size(), config.totalLength);
    if (config.totalLength > block.size())
        note(config, "wTotalLength " + std::to_string(config.totalLength) + " but only " +
                         std::to_string(block.size()) + " bytes");
    size_t at = block[0];
    while (at + 2 <= end) {
        const uint8_t length = block[at];
        const uint8_t type = block[at + 1];
        // A length below 2 cannot even cover the length and type bytes, and 0 would keep the loop
        // in place forever. A descriptor running past the end is rejected before its fields are
        // read.
        if (length < 2 || at + length > end) {
            note(config, "descriptor at offset " + std::to_string(at) + " has a bad length " + std::to_string(length));
            break;
        }
        if (type == kInterfaceType && length >= 9) {
            InterfaceInfo iface;
            iface.number = block[at + 2];
            iface.alternateSetting = block[at + 3];
            iface.interfaceClass = block[at + 5];
            iface.subClass = block[at + 6];
            iface.protocol = block[at + 7];
            config.interfaces.push_back(iface);
        } else if (type == kEndpointType && length >= 7) {
            // back() on an empty vector is undefined, so an endpoint needs an interface before it.
            // The walk ends here and later descriptors are dropped.
            if (config.interfaces.empty()) {
                note(config, "endpoint descriptor at offset " + std::to_string(at) + " before any interface");
                break;
            }
            EndpointInfo endpoint;
            endpoint.address = block[at + 2];
            // The low two bits are cast directly, so the order of the EndpointType enumerators
            // must stay 0 control, 1 isochronous, 2 bulk, 3 interrupt.
            endpoint.type = static_cast<EndpointType>(block[at + 3] & 0x03);
            // For 0x1400 the low 11 bits give 1024 bytes and bits 12..11 give 2 extra
            // transactions, which describeConfig prints as "1024-byte packets x3".
            const uint16_t packet = static_cast<uint16_t>(block[at + 4] | block[at + 5] << 8);
            endpoint.maxPacketSize = packet & 0x07FF;
            endpoint.extraTransactions = static_cast<uint8_t>((packet >> 11) & 0x03);
            endpoint.interval = block[at + 6];
            config.interfaces.back().endpoints.push_back(endpoint);
        }
        // Descriptors of other types are passed over by their length alone.
        at += length;
    }
    return config;
}

std::string describeConfig(const ConfigInfo& config)
{
    std::ostringstream out;
    // The unsigned casts matter: a stream prints a uint8_t as a character. maxPower * 2 is already
    // an int, so 250 prints as 500 mA.
    out << "configuration " << unsigned(config.configurationValue) << ": " << config.totalLength << " bytes, "
        << unsigned(config.interfaceCount) << " interface" << (config.interfaceCount == 1 ? "" : "s") << ", "
        << (config.selfPowered() ? "self-powered" : "bus-powered") << ", "
        << (config.remoteWakeup() ? "remote wake-up" : "no remote wake-up") << ", " << config.maxPower * 2 << " mA\n";
    for (const auto& iface : config.interfaces) {
        out << "  interface " << unsigned(iface.number) << " alternate " << unsigned(iface.alternateSetting)
            << ": class " << hex2(iface.interfaceClass) << " subclass " << hex2(iface.subClass) << " protocol "
            << hex2(iface.protocol) << ", " << iface.endpoints.size() << " endpoint"
            << (iface.endpoints.size() == 1 ? "" : "s") << '\n';
        for (const auto& endpoint : iface.endpoints) {
            out << "    endpoint " << hex2(endpoint.address) << ' ' << (endpoint.in() ? "IN " : "OUT") << ' '
                << endpointTypeName(endpoint.type) << ", " << endpoint.maxPacketSize << "-byte packets";
            if (endpoint.extraTransactions) out << " x" << unsigned(endpoint.extraTransactions + 1);
            // The pipe name is the endpoint address in decimal, so 0x81 is shown as \129, the form
            // that scripts use in open.
            out << ", interval " << unsigned(endpoint.interval) << ", pipe name \\" << unsigned(endpoint.address)
                << '\n';
        }
    }
    if (!config.problem.empty()) out << "  (" << config.problem << ")\n";
    return out.str();
}

}  // namespace corvane::ctl
