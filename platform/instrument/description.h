// What a simulated instrument is: its descriptors as bytes on the wire, its bus speed and
// what each endpoint does. Tests build odd and hostile devices by editing these values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace instrument {

enum class Speed { Full, High };

// What the device does with the data of one endpoint.
enum class Role {
    Silent,        // never answers (NAKs forever); also every endpoint without a role
    LoopbackOut,   // bulk OUT: appends what arrives to the loopback store
    LoopbackIn,    // bulk IN: returns the loopback store in order; waits while it is empty
    EventReports,  // interrupt IN: one report every Description::eventEveryFrames frames
    IsoCounter,    // isochronous IN: every packet full of its (micro)frame number, 32-bit LE, repeated
    IsoRecorder,   // isochronous OUT: records what arrived in which (micro)frame
    Sink,          // OUT: accepts and drops everything
};

struct EndpointRole {
    std::uint8_t address = 0;
    Role role = Role::Silent;
};

// Building blocks of a configuration descriptor block. encode() writes them in USB 2.0
// order: configuration, then each interface followed by its endpoints.
struct EndpointSpec {
    std::uint8_t address = 0;     // direction bit included
    std::uint8_t attributes = 0;  // USB_ENDPOINT_TYPE_* in bits 0-1
    std::uint16_t maxPacketSize = 0;
    std::uint8_t interval = 0;
};

struct InterfaceSpec {
    std::uint8_t number = 0;
    std::uint8_t alternateSetting = 0;
    std::uint8_t interfaceClass = 0xFF;
    std::uint8_t subClass = 0;
    std::uint8_t protocol = 0;
    std::vector<EndpointSpec> endpoints;
};

struct ConfigurationSpec {
    std::uint8_t value = 1;
    std::uint8_t attributes = 0x80;  // bus powered; 0x20 adds remote wake
    std::uint8_t maxPower = 50;      // in 2 mA units
    std::vector<InterfaceSpec> interfaces;
    // bNumInterfaces is the number of distinct interface numbers unless set here.
    std::optional<std::uint8_t> numInterfaces;
};

struct DeviceSpec {
    std::uint16_t bcdUsb = 0x0200;
    std::uint8_t deviceClass = 0;
    std::uint8_t maxPacketSize0 = 64;
    std::uint16_t vendorId = 0x1209;
    std::uint16_t productId = 0x7C0A;
    std::uint16_t bcdDevice = 0x0110;
    std::uint8_t numConfigurations = 1;
};

std::vector<std::uint8_t> encode(const DeviceSpec& device);         // 18 bytes
std::vector<std::uint8_t> encode(const ConfigurationSpec& config);  // wTotalLength bytes

struct Description {
    std::string name = "instrument";
    Speed speed = Speed::High;
    // Exactly what the device returns to GET_DESCRIPTOR; may be short or inconsistent.
    std::vector<std::uint8_t> deviceDescriptor;
    std::vector<std::uint8_t> configDescriptor;
    // What a size-only query of the configuration descriptor answers, when it should not be
    // wTotalLength (a hostile stack answer, such as 0).
    std::optional<std::uint16_t> configSizeAnswer;
    std::vector<EndpointRole> roles;

    std::uint32_t firstFrame = 6000;          // bus frame number when the instrument is attached
    std::size_t loopbackCapacity = 1u << 20;  // bytes the loopback holds before OUT waits
    std::size_t memorySize = 4096;            // vendor-request device memory
    std::uint32_t eventEveryFrames = 8;       // interrupt report period, in 1-ms frames
    std::size_t eventQueueDepth = 32;         // unread reports kept; older ones are dropped
    std::uint8_t vendorReadRequest = 0x01;    // IN: reads device memory at wIndex
    std::uint8_t vendorWriteRequest = 0x02;   // OUT: writes device memory at wIndex
    // Whether the instrument keeps its records (setups, transfers, isochronous URBs, and a copy
    // of every isochronous packet) for tests to read. They grow with every transfer: a long
    // stream (corvane-ctl) turns them off.
    bool keepRecords = true;

    Role roleOf(std::uint8_t address) const;
    // The remote-wake bit of the configuration's bmAttributes, if the block has a header.
    bool remoteWakeCapable() const;
};

// High speed, remote wake, one interface with 0x01/0x81 bulk loopback (512), 0x83 interrupt
// reports (16 bytes, interval 4), 0x82 isochronous counter and 0x03 isochronous recorder
// (512, interval 1).
Description defaultInstrument();
// The same device at full speed: 64-byte bulk, interrupt interval 1, 192-byte isochronous.
Description fullSpeedInstrument();

// The specs the two standard devices are encoded from, for tests that vary one detail.
ConfigurationSpec defaultConfiguration(Speed speed);
DeviceSpec defaultDevice(Speed speed);

// A description built from specs: descriptors encoded, roles as the standard instrument has
// them for whichever of its endpoint addresses appear.
Description describe(const DeviceSpec& device, const ConfigurationSpec& config, Speed speed);

}  // namespace instrument
