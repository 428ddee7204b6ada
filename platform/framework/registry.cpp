/*
 * Keeps DWORD values by name under the map's own mutex, and turns counted UTF-16 strings into such
 * names or into plain ASCII text.
 */
#include "framework/registry.h"

namespace fw {

void Registry::set(const std::u16string& name, std::uint32_t value)
{
    Guard guard(mutex_);
    values_[name] = value;
}

std::optional<std::uint32_t> Registry::get(const std::u16string& name) const
{
    Guard guard(mutex_);
    auto it = values_.find(name);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::u16string toU16(PCUNICODE_STRING s)
{
    if (!s || !s->Buffer) {
        return {};
    }
    std::u16string text;
    // Length counts bytes, not characters: a Length of 10 gives five, and no terminator is looked
    // for.
    for (USHORT i = 0; i < s->Length / sizeof(WCHAR); ++i) {
        text.push_back(static_cast<char16_t>(s->Buffer[i]));
    }
    return text;
}

std::string narrow(const std::u16string& s)
{
    std::string text;
    for (char16_t c : s) {
        text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return text;
}

}  // namespace fw
