/*
 * Turns device and configuration specs into USB descriptor bytes and pairs each endpoint address
 * with a behaviour. The default functions fill in specs for a speed, describe() encodes them and
 * derives the roles, and the two instrument functions add a name to the result. The encoders check
 * nothing, so specs with odd or contradictory values pass through into the bytes. No state is kept
 * between calls.
 */
#include "instrument/description.h"

#include <set>

namespace instrument {
namespace {

constexpr std::uint8_t kDeviceType = 0x01;
constexpr std::uint8_t kConfigurationType = 0x02;
constexpr std::uint8_t kInterfaceType = 0x04;
constexpr std::uint8_t kEndpointType = 0x05;

constexpr std::uint8_t kBulk = 0x02;
constexpr std::uint8_t kInterrupt = 0x03;
constexpr std::uint8_t kIsochronous = 0x01;

// USB sends the low byte first: 0x0200 becomes 00 02.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The direction bit 0x80 is part of the address, so 0x03 and 0x83 are different endpoints with
// different roles. An address outside this table is Silent.
Role standardRole(std::uint8_t address)
{
    switch (address) {
    case 0x01: return Role::LoopbackOut;
    case 0x81: return Role::LoopbackIn;
    case 0x83: return Role::EventReports;
    case 0x82: return Role::IsoCounter;
    case 0x03: return Role::IsoRecorder;
    default: return Role::Silent;
    }
}

}  // namespace

std::vector<std::uint8_t> encode(const DeviceSpec& d)
{
    std::vector<std::uint8_t> out;
    // The descriptor's own length; the pushes in this function must add up to exactly 18 bytes.
    out.push_back(18);
    out.push_back(kDeviceType);
    put16(out, d.bcdUsb);
    out.push_back(d.deviceClass);
    out.push_back(0);  // subclass
    out.push_back(0);  // protocol
    out.push_back(d.maxPacketSize0);
    put16(out, d.vendorId);
    put16(out, d.productId);
    put16(out, d.bcdDevice);
    out.push_back(0);  // iManufacturer
    out.push_back(0);  // iProduct
    out.push_back(0);  // iSerialNumber
    out.push_back(d.numConfigurations);
    return out;
}

std::vector<std::uint8_t> encode(const ConfigurationSpec& c)
{
    // Reserves the nine header bytes. They are filled in last because the total length and the
    // interface count are known only after the loop.
    std::vector<std::uint8_t> out(9, 0);
    std::set<std::uint8_t> numbers;
    for (const InterfaceSpec& i : c.interfaces) {
        // Alternate settings of one interface share its number, and the set counts them once.
        numbers.insert(i.number);
        out.push_back(9);
        out.push_back(kInterfaceType);
        out.push_back(i.number);
        out.push_back(i.alternateSetting);
        out.push_back(static_cast<std::uint8_t>(i.endpoints.size()));
        out.push_back(i.interfaceClass);
        out.push_back(i.subClass);
        out.push_back(i.protocol);
        out.push_back(0);  // iInterface
        for (const EndpointSpec& e : i.endpoints) {
            out.push_back(7);
            out.push_back(kEndpointType);
            out.push_back(e.address);
            out.push_back(e.attributes);
            put16(out, e.maxPacketSize);
            out.push_back(e.interval);
        }
    }
    // The total covers header, interfaces and endpoints. One interface with five endpoints gives 9
    // + 9 + 5 * 7 = 53 bytes, stored as 35 00 in hexadecimal.
    const auto total = static_cast<std::uint16_t>(out.size());
    out[0] = 9;
    out[1] = kConfigurationType;
    out[2] = static_cast<std::uint8_t>(total & 0xFF);
    out[3] = static_cast<std::uint8_t>(total >> 8);
    // An explicit count wins even when it contradicts the interfaces that follow.
    out[4] = c.numInterfaces ? *c.numInterfaces : static_cast<std::uint8_t>(numbers.size());
    out[5] = c.value;
    out[6] = 0;  // iConfiguration
    out[7] = c.attributes;
    out[8] = c.maxPower;
    return out;
}

// The first entry for an address wins, and an address without one is Silent.
Role Description::roleOf(std::uint8_t address) const
{
    for (const EndpointRole& r : roles) {
        if (r.address == address) return r.role;
    }
    return Role::Silent;
}

bool Description::remoteWakeCapable() const
{
    // Byte 7 holds bmAttributes, with remote wake in bit 0x20. The size test keeps a truncated
    // block from being read past its end.
    return configDescriptor.size() >= 9 && (configDescriptor[7] & 0x20) != 0;
}

DeviceSpec defaultDevice(Speed speed)
{
    DeviceSpec d;
    d.bcdUsb = speed == Speed::High ? 0x0200 : 0x0110;
    return d;
}

ConfigurationSpec defaultConfiguration(Speed speed)
{
    const bool high = speed == Speed::High;
    const std::uint16_t bulk = high ? 512 : 64;
    const std::uint16_t iso = high ? 512 : 192;
    InterfaceSpec i;
    // At high speed an interrupt interval of 4 means 2^(4-1) = 8 microframes, or 1 ms, the same
    // period as interval 1 at full speed. Isochronous interval 1 is every microframe at high speed
    // and every frame at full speed.
    i.endpoints = {
        {0x01, kBulk, bulk, 0},
        {0x81, kBulk, bulk, 0},
        {0x83, kInterrupt, 16, static_cast<std::uint8_t>(high ? 4 : 1)},
        {0x82, kIsochronous, iso, 1},
        {0x03, kIsochronous, iso, 1},
    };
    ConfigurationSpec c;
    c.attributes = 0x80 | 0x20;
    c.interfaces = {i};
    return c;
}

Description describe(const DeviceSpec& device, const ConfigurationSpec& config, Speed speed)
{
    Description d;
    d.speed = speed;
    d.deviceDescriptor = encode(device);
    d.configDescriptor = encode(config);
    std::set<std::uint8_t> seen;
    for (const InterfaceSpec& i : config.interfaces) {
        for (const EndpointSpec& e : i.endpoints) {
            // An address that recurs in several alternate settings gets a single role entry;
            // insert() reports only its first appearance as new.
            if (seen.insert(e.address).second) d.roles.push_back({e.address, standardRole(e.address)});
        }
    }
    return d;
}

Description defaultInstrument()
{
    Description d = describe(defaultDevice(Speed::High), defaultConfiguration(Speed::High), Speed::High);
    d.name = "default instrument (high speed)";
    return d;
}

Description fullSpeedInstrument()
{
    Description d = describe(defaultDevice(Speed::Full), defaultConfiguration(Speed::Full), Speed::Full);
    d.name = "default instrument (full speed)";
    return d;
}

}  // namespace instrument
