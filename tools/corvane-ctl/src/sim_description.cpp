/*
 * Turns a line-based text description into an instrument::Description. parseSimulatedDevice strips
 * comments, splits each line into words and feeds them in order to one DescriptionBuilder, which
 * edits a device spec, a configuration spec and a set of behaviour parameters that start from a
 * built-in base. build() then encodes the specs and lays the name, raw descriptor bytes, roles and
 * parameters over the result. Errors travel as Failure without a position until the line loop adds
 * the source name and line number and rethrows them as CtlError. simulatedDevice short-circuits
 * the two built-in names and reads a file for anything else.
 */
#include "sim_description.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "data_forms.h"
#include "session.h"

namespace corvane::ctl {
namespace {

using instrument::Role;
using instrument::Speed;

// Carries a message without file or line, because the code that finds the error does not know its
// position. parseSimulatedDevice catches it and rethrows it as CtlError, so it does not leave this
// translation unit.
struct Failure {
    std::string message;
};

// The max passed here is what makes the callers' narrowing casts lossless: a value cast to uint8_t
// is parsed with at most 0xFF, or 510 before halving for max-power. Raising a limit means checking
// the cast beside it.
uint64_t number(const std::string& text, uint64_t max, const char* what)
{
    const auto value = parseNumber(text, max);
    if (!value) throw Failure{std::string(what) + " '" + text + "' is not a number from 0 to " + std::to_string(max)};
    return *value;
}

Role roleNamed(const std::string& name)
{
    const struct {
        const char* name;
        Role role;
    } roles[] = {
        {"silent", Role::Silent},
        {"loopback-out", Role::LoopbackOut},
        {"loopback-in", Role::LoopbackIn},
        {"event-reports", Role::EventReports},
        {"iso-counter", Role::IsoCounter},
        {"iso-recorder", Role::IsoRecorder},
        {"sink", Role::Sink},
    };
    // The match is exact and case-sensitive. The names are repeated in the error text below, so a
    // new role needs an entry in both places.
    for (const auto& entry : roles)
        if (name == entry.name) return entry.role;
    throw Failure{"unknown role '" + name +
                  "' (silent, loopback-out, loopback-in, event-reports, iso-counter, iso-recorder, sink)"};
}

// Returns the transfer type as the low two bits of a USB endpoint's bmAttributes. The other bits
// stay 0, so an isochronous endpoint described here carries no synchronisation or usage type.
uint8_t endpointTypeBits(const std::string& name)
{
    if (name == "control") return 0;
    if (name == "isochronous" || name == "iso") return 1;
    if (name == "bulk") return 2;
    if (name == "interrupt") return 3;
    throw Failure{"unknown endpoint type '" + name + "' (bulk, interrupt, isochronous, control)"};
}

// The role of address in roles: the entry it has, or a new one at the end.
void assignRole(std::vector<instrument::EndpointRole>& roles, uint8_t address, Role role)
{
    // Keeps at most one entry per address when the list starts that way, so the last assignment
    // wins: 129 set to sink and then to silent leaves one entry, silent.
    for (auto& entry : roles) {
        if (entry.address == address) {
            entry.role = role;
            return;
        }
    }
    roles.push_back({address, role});
}

bool yesNo(const std::string& text, const char* what)
{
    if (text == "yes" || text == "on" || text == "1") return true;
    if (text == "no" || text == "off" || text == "0") return false;
    throw Failure{std::string(what) + " takes yes or no, not '" + text + "'"};
}

// The file's lines applied in order to a device built from specs; raw
// descriptor bytes, when given, replace what the specs encode.
class DescriptionBuilder {
public:
    // Starts from the high-speed base, so a text with no settings at all still builds a complete
    // device.
    DescriptionBuilder() { base(Speed::High); }

    // Applies one line. words must not be empty: words[0] is the key, and the count check below
    // subtracts 1 from the size, which would wrap around for an empty vector. The caller skips
    // blank lines for this reason.
    void apply(const std::vector<std::string>& words)
    {
        const std::string& key = words[0];
        auto need = [&](size_t least, size_t most, const char* usage) {
            if (words.size() - 1 < least || words.size() - 1 > most) throw Failure{key + ": expected " + usage};
        };
        // Every line counts as applied before its key is looked at, so based-on is accepted solely
        // as the first setting. It resets the specs, name, roles and parameters, and would
        // silently discard earlier lines if it came later.
        const bool first = !applied_;
        applied_ = true;
        if (key == "based-on") {
            need(1, 1, "based-on default|fullspeed");
            if (!first) throw Failure{"based-on must come before every other setting"};
            if (words[1] == "default")
                base(Speed::High);
            else if (words[1] == "fullspeed")
                base(Speed::Full);
            else
                throw Failure{"based-on takes default or fullspeed, not '" + words[1] + "'"};
        } else if (key == "name") {
            // The line was split on whitespace, so the name is rejoined with single spaces and
            // runs of blanks collapse. A # cannot be part of a name, since the rest of the line is
            // cut off before splitting.
            need(1, 100, "name TEXT");
            name_.clear();
            for (size_t i = 1; i < words.size(); ++i) name_ += (i > 1 ? " " : "") + words[i];
        } else if (key == "speed") {
            // Changes the speed passed to describe() and nothing else. The device spec,
            // configuration and parameters stay those of the base, whereas based-on fullspeed
            // swaps them all.
            need(1, 1, "speed high|full");
            if (words[1] == "high")
                speed_ = Speed::High;
            else if (words[1] == "full")
                speed_ = Speed::Full;
            else
                throw Failure{"speed takes high or full, not '" + words[1] + "'"};
        } else if (key == "vendor-id") {
            need(1, 1, "vendor-id N");
            device_.vendorId = static_cast<uint16_t>(number(words[1], 0xFFFF, "vendor-id"));
        } else if (key == "product-id") {
            need(1, 1, "product-id N");
            device_.productId = static_cast<uint16_t>(number(words[1], 0xFFFF, "product-id"));
        } else if (key == "remote-wake") {
            // Bit 0x20 of bmAttributes is the remote wakeup flag of a USB configuration. It is set
            // or cleared alone so that the base's other attribute bits survive.
            need(1, 1, "remote-wake yes|no");
            if (yesNo(words[1], "remote-wake"))
                config_.attributes |= 0x20;
            else
                config_.attributes &= static_cast<uint8_t>(~0x20);
        } else if (key == "max-power") {
            need(1, 1, "max-power MILLIAMPERES");
            // bMaxPower counts in units of 2 mA, so 510 is the most that fits: 510 / 2 = 255. An
            // odd value rounds down, 101 mA becoming 50 units, or 100 mA.
            config_.maxPower = static_cast<uint8_t>(number(words[1], 510, "max-power") / 2);
        } else if (key == "interface") {
            parseInterface(words);
        } else if (key == "endpoint") {
            parseEndpoint(words);
        } else if (key == "role") {
            need(2, 2, "role ADDRESS ROLE");
            // The address is not checked against the endpoints, so a role line may come before or
            // after the endpoint it belongs to.
            assignRole(roles_, static_cast<uint8_t>(number(words[1], 0xFF, "endpoint address")), roleNamed(words[2]));
        } else if (key == "device-descriptor" || key == "config-descriptor") {
            // The bytes must form a single word, since a second one fails the count check. They
            // are stored as given and not compared with the specs; a repeated line replaces the
            // earlier bytes.
            need(1, 1, "HEX bytes");
            std::string error;
            auto bytes = parseData(words[1], error);
            if (!bytes) throw Failure{error};
            (key == "device-descriptor" ? rawDevice_ : rawConfig_) = *bytes;
        } else {
            parseParameter(words);
        }
    }

    // Order matters here: describe() produces a whole description from the specs, and the explicit
    // settings then overwrite parts of it. It is const and works on a fresh description, so the
    // builder's state does not change.
    instrument::Description build() const
    {
        instrument::Description description = instrument::describe(device_, config_, speed_);
        if (!name_.empty()) description.name = name_;
        // Raw bytes win over the specs wherever their line stood. With a device-descriptor line
        // present, a vendor-id line no longer shows in the device descriptor, even if it comes
        // later.
        if (rawDevice_) description.deviceDescriptor = *rawDevice_;
        if (rawConfig_) description.configDescriptor = *rawConfig_;
        // Merged rather than assigned, so roles that describe() gave to other addresses stay and
        // those named in the text are replaced.
        for (const auto& entry : roles_) assignRole(description.roles, entry.address, entry.role);
        // These seven fields are copied one by one because the rest of parameters_ belongs to the
        // built-in instrument and would overwrite what was just encoded. A new behaviour setting
        // needs a line here as well as in parseParameter.
        description.firstFrame = parameters_.firstFrame;
        description.loopbackCapacity = parameters_.loopbackCapacity;
        description.memorySize = parameters_.memorySize;
        description.eventEveryFrames = parameters_.eventEveryFrames;
        description.eventQueueDepth = parameters_.eventQueueDepth;
        description.vendorReadRequest = parameters_.vendorReadRequest;
        description.vendorWriteRequest = parameters_.vendorWriteRequest;
        return description;
    }

private:
    // Resets what a base defines. The raw descriptors are not touched, which is enough because it
    // runs from the constructor or for the first setting, before either could be given.
    void base(Speed speed)
    {
        speed_ = speed;
        device_ = instrument::defaultDevice(speed);
        config_ = instrument::defaultConfiguration(speed);
        parameters_ = speed == Speed::High ? instrument::defaultInstrument() : instrument::fullSpeedInstrument();
        name_.clear();
        customInterfaces_ = false;
        roles_.clear();
    }

    // The first interface or endpoint line replaces the base's interfaces.
    void startCustomInterfaces()
    {
        // The flag makes the clearing happen once. Without it, each interface or endpoint line
        // would drop the ones collected before it.
        if (customInterfaces_) return;
        customInterfaces_ = true;
        config_.interfaces.clear();
    }

    void parseInterface(const std::vector<std::string>& words)
    {
        startCustomInterfaces();
        if (words.size() < 2)
            throw Failure{"interface: expected interface NUMBER [alternate N] [class N] [subclass N] [protocol N]"};
        instrument::InterfaceSpec spec;
        spec.number = static_cast<uint8_t>(number(words[1], 0xFF, "interface number"));
        // Fields come as name and value pairs in any order, and a repeated field takes its last
        // value. For "interface 0 class 255", i is 2 and the value is words[3].
        for (size_t i = 2; i < words.size(); i += 2) {
            if (i + 1 >= words.size()) throw Failure{"interface: '" + words[i] + "' needs a value"};
            // Converted before the field name is checked, so an unknown field with a non-numeric
            // value is reported as a bad number.
            const auto value = static_cast<uint8_t>(number(words[i + 1], 0xFF, words[i].c_str()));
            if (words[i] == "alternate")
                spec.alternateSetting = value;
            else if (words[i] == "class")
                spec.interfaceClass = value;
            else if (words[i] == "subclass")
                spec.subClass = value;
            else if (words[i] == "protocol")
                spec.protocol = value;
            else
                throw Failure{"interface: unknown field '" + words[i] + "' (alternate, class, subclass, protocol)"};
        }
        config_.interfaces.push_back(spec);
    }

    void parseEndpoint(const std::vector<std::string>& words)
    {
        startCustomInterfaces();
        if (words.size() < 4)
            throw Failure{"endpoint: expected endpoint ADDRESS TYPE PACKET-SIZE [interval N] [role ROLE]"};
        // An endpoint line with no interface line before it gets a default InterfaceSpec to live
        // in, which also keeps back() below valid.
        if (config_.interfaces.empty()) config_.interfaces.push_back(instrument::InterfaceSpec{});
        instrument::EndpointSpec spec;
        spec.address = static_cast<uint8_t>(number(words[1], 0xFF, "endpoint address"));
        spec.attributes = endpointTypeBits(words[2]);
        spec.maxPacketSize = static_cast<uint16_t>(number(words[3], 0xFFFF, "packet size"));
        // Type 2 is bulk, which starts with interval 0; the other types start with 1. An interval
        // field later on the line overrides either.
        spec.interval = spec.attributes == 2 ? 0 : 1;
        for (size_t i = 4; i < words.size(); i += 2) {
            if (i + 1 >= words.size()) throw Failure{"endpoint: '" + words[i] + "' needs a value"};
            if (words[i] == "interval")
                spec.interval = static_cast<uint8_t>(number(words[i + 1], 0xFF, "interval"));
            else if (words[i] == "role")
                assignRole(roles_, spec.address, roleNamed(words[i + 1]));
            else
                throw Failure{"endpoint: unknown field '" + words[i] + "' (interval, role)"};
        }
        // Endpoints belong to the most recent interface line, so the order of lines in the text
        // decides the grouping.
        config_.interfaces.back().endpoints.push_back(spec);
    }

    void parseParameter(const std::vector<std::string>& words)
    {
        const std::string& key = words[0];
        // Keys that apply() does not know end up here, so a wrong word count is reported as an
        // unknown setting even when the key is one of the names below.
        if (words.size() != 2) throw Failure{"unknown setting '" + key + "'" + settingsHint()};
        const std::string& value = words[1];
        if (key == "first-frame")
            parameters_.firstFrame = static_cast<uint32_t>(number(value, UINT32_MAX, "first-frame"));
        else if (key == "loopback-capacity")
            parameters_.loopbackCapacity = number(value, 1u << 30, "loopback-capacity");
        else if (key == "memory-size")
            parameters_.memorySize = number(value, 1u << 24, "memory-size");
        else if (key == "event-every-frames")
            parameters_.eventEveryFrames = static_cast<uint32_t>(number(value, 1000000, "event-every-frames"));
        else if (key == "event-queue-depth")
            parameters_.eventQueueDepth = number(value, 1u << 20, "event-queue-depth");
        else if (key == "vendor-read-request")
            parameters_.vendorReadRequest = static_cast<uint8_t>(number(value, 0xFF, "vendor-read-request"));
        else if (key == "vendor-write-request")
            parameters_.vendorWriteRequest = static_cast<uint8_t>(number(value, 0xFF, "vendor-write-request"));
        else
            throw Failure{"unknown setting '" + key + "'" + settingsHint()};
    }

    static std::string settingsHint()
    {
        return " (based-on, name, speed, vendor-id, product-id, remote-wake, max-power, interface, endpoint, role, "
               "device-descriptor, config-descriptor, first-frame, loopback-capacity, memory-size, "
               "event-every-frames, event-queue-depth, vendor-read-request, vendor-write-request)";
    }

    Speed speed_ = Speed::High;
    instrument::DeviceSpec device_;
    instrument::ConfigurationSpec config_;
    instrument::Description parameters_;  // only its behaviour settings are used
    std::string name_;
    bool customInterfaces_ = false;
    // Set by the first line applied, whatever its key; it is what enforces the position of
    // based-on.
    bool applied_ = false;
    // Held apart from the specs until build(), because describe() returns a role list of its own
    // that these entries must override.
    std::vector<instrument::EndpointRole> roles_;
    std::optional<Bytes> rawDevice_;
    std::optional<Bytes> rawConfig_;
};

}  // namespace

instrument::Description parseSimulatedDevice(const std::string& text, const std::string& name)
{
    DescriptionBuilder builder;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the one an editor shows.
        ++number;
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        // Extraction with >> treats a carriage return as whitespace, so files with CRLF line ends
        // parse the same although they are read in binary mode.
        std::vector<std::string> split{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        if (split.empty()) continue;
        try {
            builder.apply(split);
        } catch (const Failure& failure) {
            throw CtlError(name + ": line " + std::to_string(number) + ": " + failure.message);
        }
    }
    auto description = builder.build();
    // An instrument still carrying the plain name is told apart by its source. A line "name
    // instrument" gives the same string and is therefore extended too.
    if (description.name == "instrument") description.name = "instrument described in " + name;
    return description;
}

instrument::Description simulatedDevice(const std::string& device)
{
    // The two built-in names win over files of the same name; such a file can be reached with a
    // path like ./default.
    if (device == "default") return instrument::defaultInstrument();
    if (device == "fullspeed") return instrument::fullSpeedInstrument();
    std::ifstream in(device, std::ios::binary);
    if (!in) throw CtlError("--sim: '" + device + "' is neither default, fullspeed nor a readable file");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return parseSimulatedDevice(text, device);
}

}  // namespace corvane::ctl
