#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <string_view>

/** How the stored bytes of an entry's name become text, decided from the raw
    bytes before anything splits them at a separator:
    - a name flagged as UTF-8 must be valid UTF-8, or the entry is skipped;
    - else a Unicode Path field (0x7075) whose CRC-32 matches the raw name
      gives the name, as the Windows tools that write one mean it;
    - else a name from an MS-DOS, OS/2, NTFS or VFAT host is in the OEM code
      page, as Windows' own zip folders and 7-Zip read it: the system's on
      Windows, code page 437 (the zip format's own) on Linux;
    - else (Unix, macOS and the others) UTF-8 when it is valid, as their tools
      write it, otherwise the same OEM decoding.
    A name with a NUL byte ends there. */
namespace EntryNames
{
    /** True for well-formed UTF-8: no overlong forms, no surrogates, nothing
        past U+10FFFF, no sequence cut short. */
    bool isValidUtf8 (const char* bytes, size_t size) noexcept;

    struct StoredName
    {
        std::string_view raw;         // every byte of the name field
        std::string_view unicodePath; // the name of a matching 0x7075 field, or empty
        bool flaggedUtf8 = false;
        unsigned madeBy  = 0; // the system in "version made by"
    };

    /** The name as text, or nothing for a name flagged UTF-8 that is not. */
    std::optional<juce::String> decide (const StoredName&);

    /** Every byte a character of the OEM code page: the system's on Windows,
        code page 437 elsewhere. */
    juce::String fromOemCodePage (std::string_view bytes);

    /** Valid UTF-8 as it is, anything else as code page 437, which gives every
        byte a character, so the result is always a well-formed String
        whatever the bytes were (the manifest's lines). */
    juce::String decode (const std::string& storedBytes);
}
