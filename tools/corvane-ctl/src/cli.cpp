/*
 * Turns the argument vector into options, a command and the command's own arguments, or into an
 * error text. Three tables describe the options by kind: flags, texts and numbers. The parser
 * looks each leading argument up in them and stores the value through the member pointer or setter
 * of the entry found. The first argument that is not an option ends this phase and becomes the
 * command. The same tables then serve to refuse tool options that come after the command.
 */
#include "cli.h"

#include "data_forms.h"

namespace corvane::ctl {
namespace {

// Expects argv[i] to have passed isOption() for name. For "--seed 5" it moves i on to the value,
// so the caller's loop steps past both; for "--seed=5" i stays put. The next argument is taken
// whatever it looks like, even another option. "--path=" yields an empty value and still returns
// true, so callers must check for that.
bool takeValue(const std::vector<std::string>& argv, size_t& i, const std::string& name, std::string& value)
{
    const std::string& arg = argv[i];
    if (arg == name) {
        if (i + 1 >= argv.size()) return false;
        value = argv[++i];
        return true;
    }
    value = arg.substr(name.size() + 1);
    return true;
}

// The "=" belongs to the prefix compared, so "--capture-bytes=9" does not match "--capture".
bool isOption(const std::string& arg, const std::string& name)
{
    return arg == name || arg.rfind(name + "=", 0) == 0;
}

// The options that take a value; --json and --help take none.
struct TextOption {
    const char* name;
    const char* need;  // the error for a missing or empty value
    std::optional<std::string> CliOptions::*field;
};
constexpr TextOption kTextOptions[] = {
    {"--sim", "--sim needs default, fullspeed or a file", &CliOptions::sim},
    {"--path", "--path needs a device path", &CliOptions::path},
    {"--capture", "--capture needs a file to write", &CliOptions::capture},
};

struct NumericOption {
    const char* name;
    // Largest value accepted, passed to parseNumber() and quoted in the error; it must fit the
    // type that set casts to, or the cast would cut the number short.
    uint64_t max;
    void (*set)(CliOptions& options, uint64_t value);
};
constexpr NumericOption kNumericOptions[] = {
    {"--max-transfer", UINT32_MAX,
     [](CliOptions& options, uint64_t value) {
         options.maxTransfer = static_cast<uint32_t>(value);
         // Tells an explicit "--max-transfer 0" apart from the option being absent.
         options.maxTransferGiven = true;
     }},
    {"--device", 1000, [](CliOptions& options, uint64_t value) { options.device = static_cast<size_t>(value); }},
    {"--timeout", 3600000,
     [](CliOptions& options, uint64_t value) { options.timeoutMs = static_cast<unsigned>(value); }},
    {"--seed", UINT64_MAX, [](CliOptions& options, uint64_t value) { options.seed = value; }},
    {"--capture-bytes", UINT32_MAX,
     [](CliOptions& options, uint64_t value) { options.captureDataLimit = static_cast<uint32_t>(value); }},
};

// The pointer returned leads into the static table, so it stays valid after the call; nullptr
// means no entry matched.
template <typename Option, size_t N>
const Option* findOption(const Option (&table)[N], const std::string& arg)
{
    for (const auto& option : table)
        if (isOption(arg, option.name)) return &option;
    return nullptr;
}

// The options that take no value.
struct FlagOption {
    const char* name;
    bool CliOptions::*field;
};
constexpr FlagOption kFlagOptions[] = {
    {"--json", &CliOptions::json},
    {"--trace", &CliOptions::trace},
};

// The name of the tool's own option that arg is (or starts, as name=...);
// nullptr for any other argument.
const char* globalOptionOf(const std::string& arg)
{
    if (const auto* option = findOption(kFlagOptions, arg)) return option->name;
    if (const auto* option = findOption(kTextOptions, arg)) return option->name;
    if (const auto* option = findOption(kNumericOptions, arg)) return option->name;
    return nullptr;
}

}  // namespace

std::string usageText()
{
    // This text is kept by hand, apart from the option tables: a new option or a changed default
    // has to be entered here as well.
    return R"(usage: corvane-ctl [options] COMMAND [arguments]

options (before the command):
  --sim default|fullspeed|FILE  use a simulated instrument in this process:
                                the high-speed default, its full-speed variant,
                                or one described in FILE
  --max-transfer N              registry value "MaximumTransferSize" for the
                                simulated instrument's driver (default 0)
  --seed N                      order of simultaneous events on the simulated bus
  --device N                    use the N-th instrument found (default 0)
  --path PATH                   open PATH (with the pipe name appended) instead of
                                an interface path found by the lookup
  --timeout MS                  longest wait for one operation on a real device
                                (default 10000)
  --json                        script: one JSON object per executed line
  --capture FILE                simulated bus: write every URB and its completion
                                to FILE, a USBPcap capture (pcap, link type 249)
                                that Wireshark reads
  --capture-bytes N             keep at most N data bytes of each captured packet
  --trace                       simulated bus: print each request's steps through
                                the framework and the bus on standard error

commands:
  list                          the instruments' interface paths
  info                          driver version, bus speed, configuration
  ioctl CODE [in=DATA] [out=N] [--pipe P]
                                one control code, by name or number
  vendor-in REQUEST VALUE INDEX LENGTH [--out N]
  vendor-out REQUEST VALUE INDEX [DATA]
  read PIPE LENGTH              one read (PIPE: 129, 0x81 or \129)
  write PIPE DATA               one write
  loopback [N] [--out-pipe P] [--in-pipe P] [--chunk C]
                                write N bytes and read them back, verified
  stream [--pipe P] [--records] [--requests N] [--pending K] [--length L]
                                isochronous read stream
  reset-pipe PIPE
  reset-device
  demo                          a short tour of all of it
  script FILE                   run a script (FILE - reads standard input)

DATA: hex bytes (0102ff), zeros:N or pattern:N (byte i is i mod 251).
)";
}

CliParse parseCommandLine(const std::vector<std::string>& argv)
{
    CliParse parse;
    CliOptions options;
    // Starts at 1 to skip the program's name.
    size_t i = 1;
    for (; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // A lone "-" counts as a command, not an option, and so does an empty argument.
        if (arg.empty() || arg[0] != '-' || arg == "-") break;
        // Returns with neither options nor an error filled in, which sets help apart from a failed
        // parse; whatever follows is not looked at.
        if (arg == "--help" || arg == "-h") return parse;
        // findOption() also matches "--json=1"; the exact comparison lets that fall through to the
        // unknown option error, as flags take no value.
        if (const FlagOption* option = findOption(kFlagOptions, arg); option && arg == option->name) {
            options.*option->field = true;
            continue;
        }
        std::string value;
        if (const TextOption* option = findOption(kTextOptions, arg)) {
            if (!takeValue(argv, i, option->name, value) || value.empty()) {
                parse.error = option->need;
                return parse;
            }
            // An option given twice keeps its last value.
            options.*option->field = value;
            continue;
        }
        if (const NumericOption* option = findOption(kNumericOptions, arg)) {
            // A missing value and one that parseNumber() turns down both end as nullopt and share
            // one message.
            const auto number =
                takeValue(argv, i, option->name, value) ? parseNumber(value, option->max) : std::nullopt;
            if (!number) {
                parse.error = std::string(option->name) + " needs a number from 0 to " + std::to_string(option->max);
                return parse;
            }
            option->set(options, *number);
            continue;
        }
        parse.error = "unknown option " + arg;
        return parse;
    }
    if (i >= argv.size()) {
        parse.error = "no command given";
        return parse;
    }
    // Checked only after the loop, so the two options may come in either order.
    if (options.captureDataLimit && !options.capture) {
        parse.error = "--capture-bytes bounds what --capture keeps: give --capture FILE too";
        return parse;
    }
    options.command = argv[i];
    // With "corvane-ctl --seed 5 read 0x81 64", i is 3 here: the command is "read" and args holds
    // "0x81" and "64". When the command comes last, the range is empty.
    options.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
    // No command has options of these names: one given after the command was
    // meant for the tool, and would otherwise be taken for missing.
    for (const auto& arg : options.args) {
        // Looks at every argument, values included, and catches the "--seed=5" form too; the
        // message then names just "--seed". A new command option must therefore not reuse a name
        // from the tables.
        if (const char* global = globalOptionOf(arg)) {
            parse.error = std::string(global) + " is an option of corvane-ctl itself: give it before the command " +
                          options.command;
            return parse;
        }
    }
    // Filled in only once every check has passed, so a parse with an error never carries options.
    parse.options = options;
    return parse;
}

}  // namespace corvane::ctl
