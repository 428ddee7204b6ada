// Pipe names on open. The input's first byte picks the instrument; the rest is a
// list of names, one a line, each appended to the interface path. A name binds
// the first configured endpoint whose address is the value of its last run of
// decimal digits (32-bit, wrapping; a value negative as a signed number names
// nothing); an empty name opens an unbound handle; the rest fail. A bound open
// resets its pipe, which the instrument counts, so the binding is seen from the
// device side too.

#include "rig.h"

#include "corvane_public.h"

#include <optional>

namespace {

using fuzzrig::check;

instrument::Description oddInstrument()
{
    // Addresses that the standard device lacks, the direction bit's both sides of one
    // number, and the highest endpoint numbers.
    auto config = instrument::defaultConfiguration(instrument::Speed::High);
    auto& endpoints = config.interfaces.at(0).endpoints;
    endpoints.push_back({0x0F, 0x02, 512, 0});
    endpoints.push_back({0x8F, 0x03, 8, 1});
    endpoints.push_back({0x05, 0x02, 512, 0});
    endpoints.push_back({0x85, 0x02, 512, 0});
    return instrument::describe(instrument::defaultDevice(instrument::Speed::High), config, instrument::Speed::High);
}

std::vector<std::uint8_t> configuredAddresses(std::uint8_t selector)
{
    auto speed = selector == 1 ? instrument::Speed::Full : instrument::Speed::High;
    auto config = instrument::defaultConfiguration(speed);
    std::vector<std::uint8_t> addresses;
    for (const auto& e : config.interfaces.at(0).endpoints) {
        addresses.push_back(e.address);
    }
    if (selector == 2) {
        for (std::uint8_t a : {0x0F, 0x8F, 0x05, 0x85}) {
            addresses.push_back(a);
        }
    }
    return addresses;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The endpoint address a file name names, if any.
std::optional<std::uint32_t> namedEndpoint(const std::string& name)
{
    std::size_t position = name.size();
    while (position > 0 && !isDigit(name[position - 1])) {
        position--;
    }
    if (position == 0) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    std::uint32_t weight = 1;
    while (position > 0 && isDigit(name[position - 1])) {
        value += std::uint32_t(name[position - 1] - '0') * weight;
        weight *= 10;
        position--;
    }
    if (static_cast<std::int32_t>(value) < 0) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string> namesOf(const fuzzrig::Bytes& bytes)
{
    std::vector<std::string> names(1);
    for (auto b : bytes) {
        if (b == '\n') {
            names.emplace_back();
        } else {
            names.back().push_back(static_cast<char>(b));
        }
    }
    if (names.size() > 16) {
        names.resize(16);
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzrig::Input input(data, size);
    const std::uint8_t selector = input.byte() % 3;
    const auto description = selector == 0   ? instrument::defaultInstrument()
                             : selector == 1 ? instrument::fullSpeedInstrument()
                                             : oddInstrument();
    const auto addresses = configuredAddresses(selector);
    fuzzrig::Rig rig(description);
    check(rig.started(), "the instrument did not start");

    for (const auto& name : namesOf(input.rest())) {
        const bool followsPath = name.empty() || name[0] == '\\';
        auto named = namedEndpoint(name);
        bool configured = false;
        for (auto a : addresses) {
            configured = configured || (named && *named == a);
        }
        const unsigned resetsBefore = configured ? rig.device().pipeResets(std::uint8_t(*named)) : 0;

        host::Handle handle = rig.open(name);
        if (!followsPath) {
            check(handle == 0, [&] { return "a name not starting with a separator opened the interface: " + name; });
            continue;
        }
        if (name.empty()) {
            check(handle != 0, "the empty name did not open an unbound handle");
            auto reset = rig.machine().deviceIoControl(handle, IOCTL_CORVANE_RESET_PIPE, {}, 0);
            check(reset.status == STATUS_INVALID_PARAMETER, "RESET_PIPE on an unbound handle did not fail");
            continue;
        }
        check((handle != 0) == configured, [&] {
            return "open of \"" + name + "\" " + (handle ? "succeeded" : "failed") + ", the name's endpoint is " +
                   (configured ? "configured" : "not configured");
        });
        if (!configured) {
            continue;
        }
        const std::uint8_t address = std::uint8_t(*named);
        check(rig.device().pipeResets(address) == resetsBefore + 1, "the open did not reset the pipe it bound");
        auto reset = rig.machine().deviceIoControl(handle, IOCTL_CORVANE_RESET_PIPE, {}, 0);
        check(reset.status == STATUS_SUCCESS, "RESET_PIPE on a bound handle failed");
        check(rig.device().pipeResets(address) == resetsBefore + 2, "RESET_PIPE reset another pipe");
        rig.close(handle);
    }
    rig.finish();
    return 0;
}
