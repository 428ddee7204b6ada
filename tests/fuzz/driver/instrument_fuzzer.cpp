// Hostile instruments: configuration blocks built from fuzzed interfaces and
// endpoints (none, many, duplicate addresses, zero and huge packet sizes,
// intervals 0 and past 16, every transfer type), then damaged (wTotalLength
// that lies, a block cut short, descriptor lengths changed, a size query that
// answers something else). Whatever the device is, plugging it either starts a
// device or fails cleanly; a started one answers for its configuration, opens
// its endpoints, takes a short transfer on each, and goes away leaving nothing.

#include "rig.h"

#include "corvane_public.h"

namespace {

using fuzzrig::check;

instrument::ConfigurationSpec configurationOf(fuzzrig::Input& input, std::uint8_t flags)
{
    instrument::ConfigurationSpec config;
    config.attributes = (flags & 0x02) ? 0xA0 : 0x80;
    const int interfaces = 1 + ((flags >> 2) & 1);  // now and then a second one
    for (int i = 0; i < interfaces; i++) {
        instrument::InterfaceSpec interface;
        interface.number = std::uint8_t(i);
        interface.alternateSetting = (flags & 0x08) && i == 1 ? 1 : 0;
        if (interface.alternateSetting) {
            interface.number = 0;  // an alternate setting of the first interface
        }
        const int endpoints = input.byte() % 34;
        for (int e = 0; e < endpoints && !input.empty(); e++) {
            instrument::EndpointSpec spec;
            spec.address = input.byte();
            spec.attributes = input.byte();
            const std::uint8_t sizeSelector = input.byte();
            switch (sizeSelector % 4) {
            case 0: spec.maxPacketSize = 0; break;
            case 1: spec.maxPacketSize = 0xFFFF; break;  // every bit, multiplier bits too
            case 2: spec.maxPacketSize = std::uint16_t(sizeSelector << 3); break;
            default: spec.maxPacketSize = input.u16(); break;
            }
            spec.interval = input.byte();
            interface.endpoints.push_back(spec);
        }
        config.interfaces.push_back(interface);
    }
    if (flags & 0x10) {
        config.numInterfaces = input.byte();
    }
    return config;
}

void damage(fuzzrig::Input& input, instrument::Description& description)
{
    auto& block = description.configDescriptor;
    const std::uint8_t how = input.byte();
    if ((how & 0x01) && block.size() >= 4) {
        const std::uint16_t claim = input.u16();  // wTotalLength that lies
        block[2] = std::uint8_t(claim);
        block[3] = std::uint8_t(claim >> 8);
    }
    if ((how & 0x02) && !block.empty()) {
        block.resize(input.u16() % (block.size() + 1));  // cut short
    }
    if (how & 0x04) {
        for (int n = input.byte() % 4; n > 0 && !block.empty(); n--) {  // bytes changed anywhere
            const std::size_t at = input.u16() % block.size();
            block[at] = input.byte();
        }
    }
    if (how & 0x08) {
        description.configSizeAnswer = input.u16();
    }
    if (how & 0x10) {
        const auto more = input.bytes(input.byte());  // trailing descriptors of any kind
        block.insert(block.end(), more.begin(), more.end());
    }
}

// The endpoint descriptors the block holds, as the bytes say (addresses to try).
std::vector<std::uint8_t> addressesIn(const fuzzrig::Bytes& block)
{
    std::vector<std::uint8_t> addresses;
    for (std::size_t at = 0; at + 2 <= block.size() && block[at] >= 2; at += block[at]) {
        if (block[at + 1] == 0x05 && at + 3 <= block.size()) {
            addresses.push_back(block[at + 2]);
        }
    }
    return addresses;
}

void exercise(fuzzrig::Rig& rig, const fuzzrig::Bytes& block, fuzzrig::Input& input)
{
    auto& machine = rig.machine();
    if (host::Handle control = rig.open("")) {
        auto op = rig.track(machine.startDeviceIoControl(control, IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, {}, 4096), 4096,
                            "GET_CONFIG_DESCRIPTOR");
        auto answer = rig.collect(op, 1'000'000);
        check(!answer.pending, "GET_CONFIG_DESCRIPTOR did not end");
        if (NT_SUCCESS(answer.status)) {
            // What the driver answers is a prefix of what the device gave it.
            check(answer.information <= block.size() &&
                      std::equal(answer.data.begin(), answer.data.begin() + std::ptrdiff_t(answer.information),
                                 block.begin()),
                  "GET_CONFIG_DESCRIPTOR answered bytes the device never sent");
        }
    }
    auto addresses = addressesIn(block);
    if (addresses.size() > 12) {
        addresses.resize(12);
    }
    for (auto address : addresses) {
        host::Handle handle = rig.open("\\" + std::to_string(address));
        if (handle == 0) {
            continue;
        }
        const std::size_t length = input.u16() % 8192;
        auto op = (address & 0x80) ? machine.startRead(handle, length)
                                   : machine.startWrite(handle, fuzzrig::Bytes(length, 0x5A));
        rig.track(op, length, "transfer on endpoint " + std::to_string(address));
        machine.runFor(input.byte() * 100);
        machine.cancel(op);
        check(!rig.wait(op, 1'000'000).pending, "a cancelled transfer did not end");
        auto reset =
            rig.track(machine.startDeviceIoControl(handle, IOCTL_CORVANE_RESET_PIPE, {}, 0), SIZE_MAX, "RESET_PIPE");
        check(!rig.wait(reset, 1'000'000).pending, "RESET_PIPE did not end");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzrig::Input input(data, size);
    const std::uint8_t flags = input.byte();
    const auto speed = (flags & 0x01) ? instrument::Speed::Full : instrument::Speed::High;
    auto description = instrument::describe(instrument::defaultDevice(speed), configurationOf(input, flags), speed);
    damage(input, description);
    const auto block = description.configDescriptor;

    fuzzrig::Rig rig(description);
    if (rig.started()) {
        exercise(rig, block, input);
    }
    rig.finish();
    return 0;
}
