#include "ManifestText.h"
#include "EntryNames.h"
#include "RegularFiles.h"

namespace ManifestText
{

juce::String fromBytes (const juce::MemoryBlock& bytes)
{
    const auto* data = static_cast<const juce::uint8*> (bytes.getData());
    const auto size = bytes.getSize();

    // UTF-16 is left to JUCE's own reading, which copes with any code units.
    if (size >= 2 && ((data[0] == 0xff && data[1] == 0xfe) || (data[0] == 0xfe && data[1] == 0xff)))
        return juce::String::createStringFromData (data, (int) size);

    const size_t skip = size >= 3 && data[0] == 0xef && data[1] == 0xbb && data[2] == 0xbf ? 3 : 0;
    const std::string text (reinterpret_cast<const char*> (data) + skip, size - skip);

    // Line by line, so that one bad line does not turn the others into CP437.
    juce::String result;
    size_t start = 0;

    while (start <= text.size())
    {
        auto end = text.find_first_of ("\r\n", start);

        if (end == std::string::npos)
            end = text.size();

        result += EntryNames::decode (text.substr (start, end - start));

        if (end < text.size())
            result += juce::String::charToString ((juce::juce_wchar) (unsigned char) text[end]);

        start = end + 1;
    }

    return result;
}

juce::String read (const juce::File& manifest)
{
    return fromBytes (RegularFiles::readStart (manifest, maxBytes));
}

}
