/*
 * Turns script text into a list of ScriptLine values, or into the first error with its line
 * number. parseScript brings the text to UTF-8, splits it into lines and words, and gives each
 * line that is neither blank nor a comment to a new LineParser. The parser picks a routine by the
 * first word, checks the argument count before it indexes an argument, and fills one ScriptLine.
 * Problems inside a line travel as a Failure, which parseScript catches and joins with the line
 * number. Whether a handle is open or an operation is pending is left to the runner.
 */
#include "script.h"

#include <sstream>

#include "protocol.h"

namespace corvane::ctl {
namespace {

std::vector<std::string> splitWords(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// Only ASCII letters, digits and _ - . pass, whatever the locale. Since '=' does not, an option
// word in the wrong place is caught: in "read as=t1 64" the handle name check fails on as=t1.
bool isName(const std::string& text)
{
    if (text.empty() || text.find('=') != std::string::npos) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Thrown inside this file only, turned into a ScriptError at the top.
struct Failure {
    std::string message;
};

// Parses the words of one line. There must be at least one word, because parse() reads words_[0]
// at once; parseScript skips blank lines before it gets here. An object serves one line, as the
// values collect in line_.
class LineParser {
public:
    LineParser(int number, std::vector<std::string> words) : words_(std::move(words)) { line_.line = number; }

    ScriptLine parse()
    {
        const std::string& verb = words_[0];
        if (verb == "open") return parseOpen();
        if (verb == "close") return simple(ScriptOp::Close, 1, [&] { line_.handle = name(1, "handle"); });
        if (verb == "ioctl") return parseIoctl();
        if (verb == "read") return parseRead();
        if (verb == "write") return parseWrite();
        if (verb == "wait") return simple(ScriptOp::Wait, 1, [&] { line_.target = name(1, "operation"); });
        if (verb == "cancel") return simple(ScriptOp::Cancel, 1, [&] { line_.target = name(1, "operation"); });
        if (verb == "frames") return simple(ScriptOp::Frames, 1, [&] { line_.frames = frames(words_[1]); });
        if (verb == "unplug") return simple(ScriptOp::Unplug, 0, [] {});
        throw Failure{"unknown operation '" + verb +
                      "' (open, close, ioctl, read, write, wait, cancel, frames, unplug)"};
    }

private:
    // For verbs with a fixed number of arguments. fill runs after the count check, so the lambdas
    // in parse() may use words_[1] without a check of their own.
    template <typename Fill>
    ScriptLine simple(ScriptOp op, size_t arguments, Fill fill)
    {
        line_.op = op;
        expectCount(arguments, arguments);
        fill();
        return line_;
    }

    ScriptLine parseOpen()
    {
        line_.op = ScriptOp::Open;
        expectCount(1, 2);
        line_.handle = name(1, "handle");
        // The verb counts in size(), so 3 means that the optional argument is there. The name is
        // kept as written; the runner decides how it is appended to the device path.
        if (words_.size() == 3) line_.pipe = words_[2];
        return line_;
    }

    ScriptLine parseIoctl()
    {
        line_.op = ScriptOp::Ioctl;
        expectCount(2, 5);
        line_.handle = name(1, "handle");
        const auto code = parseControlCode(words_[2]);
        if (!code) throw Failure{"'" + words_[2] + "' is no control code: give a number or one of " + codeNames()};
        line_.code = *code;
        options(3, {"in", "out", "as"});
        return line_;
    }

    ScriptLine parseRead()
    {
        line_.op = ScriptOp::Read;
        expectCount(2, 3);
        line_.handle = name(1, "handle");
        const auto length = parseNumber(words_[2], kMaxDataLength);
        if (!length)
            throw Failure{"read length '" + words_[2] + "' is not a number from 0 to " +
                          std::to_string(kMaxDataLength)};
        line_.length = static_cast<size_t>(*length);
        options(3, {"as"});
        return line_;
    }

    ScriptLine parseWrite()
    {
        line_.op = ScriptOp::Write;
        expectCount(2, 3);
        line_.handle = name(1, "handle");
        line_.data = data(words_[2]);
        options(3, {"as"});
        return line_;
    }

    // Reads key=value words from the given index to the end, in any order. A word splits at its
    // first '=', so out=64 gives key out and value 64, and a bare out is refused although the key
    // is known. The key must be in allowed, which is why the assignments below need not ask which
    // verb they serve.
    void options(size_t from, const std::vector<std::string>& allowed)
    {
        std::vector<std::string> seen;
        for (size_t i = from; i < words_.size(); ++i) {
            const std::string& word = words_[i];
            const auto equals = word.find('=');
            const std::string key = equals == std::string::npos ? word : word.substr(0, equals);
            bool known = false;
            for (const auto& option : allowed) known = known || option == key;
            if (equals == std::string::npos || !known)
                throw Failure{"unexpected '" + word + "' (" + words_[0] + " takes " + optionList(allowed) + ")"};
            for (const auto& previous : seen)
                if (previous == key) throw Failure{"option " + key + "= given twice"};
            seen.push_back(key);
            const std::string value = word.substr(equals + 1);
            if (key == "in") line_.input = data(value);
            if (key == "out") {
                const auto length = parseNumber(value, kMaxDataLength);
                if (!length)
                    throw Failure{"out=" + value + " is not a length from 0 to " + std::to_string(kMaxDataLength)};
                line_.outputLength = static_cast<size_t>(*length);
            }
            if (key == "as") {
                if (!isName(value)) throw Failure{"as=" + value + " is not a name (letters, digits, _ - .)"};
                line_.as = value;
            }
        }
    }

    // Both limits leave out the verb. For "read h" one argument is given where 2 to 3 are needed,
    // so the message is "read takes 2 to 3 arguments, not 1" followed by the usage.
    void expectCount(size_t least, size_t most) const
    {
        const size_t given = words_.size() - 1;
        if (given < least || given > most) {
            std::string expected =
                least == most ? std::to_string(least) : std::to_string(least) + " to " + std::to_string(most);
            throw Failure{words_[0] + " takes " + expected + " argument" + (most == 1 ? "" : "s") + ", not " +
                          std::to_string(given) + usage()};
        }
    }

    std::string usage() const
    {
        const std::string& verb = words_[0];
        if (verb == "open") return " (open H [PIPE])";
        if (verb == "close") return " (close H)";
        if (verb == "ioctl") return " (ioctl H CODE [in=HEX] [out=N] [as=T])";
        if (verb == "read") return " (read H LENGTH [as=T])";
        if (verb == "write") return " (write H DATA [as=T])";
        if (verb == "wait") return " (wait T)";
        if (verb == "cancel") return " (cancel T)";
        if (verb == "frames") return " (frames N)";
        // Only unplug is left here: parse() throws on an unknown verb before any count is checked.
        return " (unplug)";
    }

    std::string name(size_t index, const char* what) const
    {
        // The index must lie within the count that expectCount has already accepted.
        if (!isName(words_[index]))
            throw Failure{"'" + words_[index] + "' is not a " + what + " name (letters, digits, _ - .)"};
        return words_[index];
    }

    static Bytes data(const std::string& text)
    {
        std::string error;
        auto bytes = parseData(text, error);
        if (!bytes) throw Failure{error};
        return *bytes;
    }

    static uint32_t frames(const std::string& text)
    {
        const auto count = parseNumber(text, kMaxScriptFrames);
        if (!count)
            throw Failure{"frames '" + text + "' is not a number from 0 to " + std::to_string(kMaxScriptFrames)};
        return static_cast<uint32_t>(*count);
    }

    static std::string codeNames()
    {
        std::string names;
        for (const auto& entry : controlCodes()) names += (names.empty() ? "" : ", ") + std::string(entry.name);
        return names;
    }

    static std::string optionList(const std::vector<std::string>& allowed)
    {
        std::string list;
        for (const auto& option : allowed) list += (list.empty() ? "" : ", ") + option + "=";
        return list;
    }

    std::vector<std::string> words_;
    ScriptLine line_;
};

// Writes one code point as one to four bytes: in the longer forms the first holds the length mark
// and the top bits, the others six bits each under 0x80. For 0x20AC the third branch gives 0xE0 |
// 2, 0x80 | 2 and 0x80 | 0x2C, that is E2 82 AC.
void appendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Windows editors and PowerShell's redirection save text with a byte-order
// mark, PowerShell 5 as UTF-16: such a script reads as the same UTF-8 text.
std::optional<std::string> withoutByteOrderMark(const std::string& text)
{
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) return text.substr(3);
    const bool little = text.rfind("\xFF\xFE", 0) == 0;
    // Text without a mark comes back unchanged, so plain UTF-8 or ASCII needs none.
    if (!little && text.rfind("\xFE\xFF", 0) != 0) return text;
    // Each unit below is two bytes, so an even size keeps at + 1 inside the text.
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    const auto unit = [&](size_t at) {
        const auto first = static_cast<uint8_t>(text[at]);
        const auto second = static_cast<uint8_t>(text[at + 1]);
        return little ? uint32_t(first | second << 8) : uint32_t(first << 8 | second);
    };
    for (size_t at = 2; at < text.size(); at += 2) {
        uint32_t c = unit(at);
        // Characters above U+FFFF come as two units, and at + 3 must be inside the text for the
        // second to be read. For D83D DE00 the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600, and the
        // extra step of 2 passes the second unit.
        if (c >= 0xD800 && c < 0xDC00 && at + 3 < text.size()) {
            const uint32_t low = unit(at + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                at += 2;
            }
        }
        appendUtf8(out, c);
    }
    return out;
}

}  // namespace

// Gives the same words that the parser accepts. The switch has no default, so a compiler can warn
// when a new operation lacks a name.
const char* scriptOpName(ScriptOp op)
{
    switch (op) {
    case ScriptOp::Open: return "open";
    case ScriptOp::Close: return "close";
    case ScriptOp::Ioctl: return "ioctl";
    case ScriptOp::Read: return "read";
    case ScriptOp::Write: return "write";
    case ScriptOp::Wait: return "wait";
    case ScriptOp::Cancel: return "cancel";
    case ScriptOp::Frames: return "frames";
    case ScriptOp::Unplug: return "unplug";
    }
    return "?";
}

ParsedScript parseScript(const std::string& text)
{
    const auto decoded = withoutByteOrderMark(text);
    if (!decoded) return ScriptError{1, "the script is UTF-16 text with an odd number of bytes"};
    std::vector<ScriptLine> lines;
    std::istringstream in(*decoded);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        // Counted before the skip below, so blank and comment lines keep the numbers in step with
        // the file.
        ++number;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        auto words = splitWords(raw);
        // A word is never empty, so words[0][0] exists. A # that starts a later word is not a
        // comment: it counts as an argument.
        if (words.empty() || words[0][0] == '#') continue;
        try {
            lines.push_back(LineParser(number, std::move(words)).parse());
        } catch (const Failure& failure) {
            return ScriptError{number, failure.message};
        }
    }
    return lines;
}

}  // namespace corvane::ctl
