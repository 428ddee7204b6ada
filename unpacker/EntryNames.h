#pragma once

#include <juce_core/juce_core.h>

#include <string>

/** How the stored bytes of an entry's name become text. A name flagged as
    UTF-8 whose bytes are not UTF-8 never gets here (the reader reports it).
    Unflagged names are what the writing tool had: valid UTF-8 from macOS
    and Linux tools, the DOS code page 437 (the zip format's default) from
    older Windows tools. */
namespace EntryNames
{
    /** True for well-formed UTF-8: no overlong forms, no surrogates, nothing
        past U+10FFFF, no sequence cut short. */
    bool isValidUtf8 (const char* bytes, size_t size) noexcept;

    /** Valid UTF-8 is taken as it is; anything else is read as code page 437,
        which gives every byte a character, so the result is always a
        well-formed String whatever the bytes were. */
    juce::String decode (const std::string& storedBytes);
}
