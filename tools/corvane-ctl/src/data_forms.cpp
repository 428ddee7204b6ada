/*
 * Converts between the text a user types and bytes or numbers. parseData splits its text at the
 * first colon: without one the text goes to parseHex, otherwise the word before it picks a
 * generator and parseNumber reads the count. Failures come back as nullopt, and the data parsers
 * also set an error text, which callers prefix with their own context.
 */
#include "data_forms.h"

#include <cctype>

namespace corvane::ctl {
namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> parseHex(const std::string& text, std::string& error)
{
    if (text.size() % 2 != 0) {
        error = "hex data '" + text + "' has an odd number of digits";
        return std::nullopt;
    }
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            error = "'" + text + "' is neither hex bytes nor zeros:N nor pattern:N";
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

}  // namespace

std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max)
{
    if (text.empty()) return std::nullopt;
    // A bare "0x" is too short to count as hex, so it is read as decimal and fails at the "x".
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned base = hex ? 16 : 10;
    uint64_t value = 0;
    for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
        const int digit = hexDigit(text[i]);
        // hexDigit also accepts letters, so the comparison with base is what rejects "1f" without
        // a prefix; "0x1f" gives 1 * 16 + 15 = 31.
        if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
        if (value > (max - static_cast<uint64_t>(digit)) / base) return std::nullopt;
        value = value * base + static_cast<uint64_t>(digit);
    }
    return value;
}

Bytes patternBytes(size_t length)
{
    Bytes bytes(length);
    // Byte 250 is 250 and byte 251 is 0 again, so 512-byte packets start with 0, 10, 20 and so on,
    // and a lost or swapped packet shows up.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
    return bytes;
}

std::optional<Bytes> parseData(const std::string& text, std::string& error)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos) return parseHex(text, error);
    const std::string form = text.substr(0, colon);
    const std::string count = text.substr(colon + 1);
    if (form != "zeros" && form != "pattern") {
        error = "unknown data form '" + form + ":' (use hex bytes, zeros:N or pattern:N)";
        return std::nullopt;
    }
    // The count may be hex as well: zeros:0x10 is 16 bytes. The limit applies before anything is
    // allocated.
    const auto length = parseNumber(count, kMaxDataLength);
    if (!length) {
        error = "'" + count + "' in " + form + ":N is not a length from 0 to " + std::to_string(kMaxDataLength);
        return std::nullopt;
    }
    if (form == "zeros") return Bytes(static_cast<size_t>(*length), 0);
    return patternBytes(static_cast<size_t>(*length));
}

std::string toHex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0F]);
    }
    return text;
}

}  // namespace corvane::ctl
