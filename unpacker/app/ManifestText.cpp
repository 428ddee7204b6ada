// Reading the manifest's text: its byte-order marks, and code page 437 for
// lines that are not UTF-8.
#include "app/ManifestText.h"
#include "archive/EntryNames.h"
#include "archive/RegularFiles.h"

namespace ManifestText
{

    juce::String fromBytes (const juce::MemoryBlock& bytes)
    {
        const auto* data = static_cast<const juce::uint8*> (bytes.getData());
        const auto size  = bytes.getSize();

        // UTF-16 is left to JUCE's own reading, which copes with any code units.
        if (size >= 2 && ((data[0] == 0xff && data[1] == 0xfe) || (data[0] == 0xfe && data[1] == 0xff)))
            return juce::String::createStringFromData (data, (int) size);

        const size_t skip = size >= 3 && data[0] == 0xef && data[1] == 0xbb && data[2] == 0xbf ? 3 : 0;
        const std::string text (reinterpret_cast<const char*> (data) + skip, size - skip);

        if (EntryNames::isValidUtf8 (text.data(), text.size()))
            return juce::String::fromUTF8 (text.data(), (int) text.size());

        // Line by line, so that one bad line does not turn the others into CP437.
        std::string decoded;
        size_t start = 0;

        while (start <= text.size())
        {
            auto end = text.find_first_of ("\r\n", start);

            if (end == std::string::npos)
                end = text.size();

            decoded += EntryNames::decode (text.substr (start, end - start)).toStdString();

            if (end < text.size())
                decoded += text[end];

            start = end + 1;
        }

        return juce::String::fromUTF8 (decoded.data(), (int) decoded.size());
    }

    juce::String read (const juce::File& manifest)
    {
        // One byte more than is read tells a manifest that goes on.
        auto bytes = RegularFiles::readStart (manifest, maxBytes + 1);

        if (bytes.getSize() <= maxBytes)
            return fromBytes (bytes);

        bytes.setSize (maxBytes);
        const auto text    = fromBytes (bytes);
        const auto lastEnd = juce::jmax (text.lastIndexOfChar ('\n'), text.lastIndexOfChar ('\r'));
        return text.substring (0, lastEnd + 1);
    }

}
