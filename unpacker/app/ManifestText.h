#pragma once

#include <juce_core/juce_core.h>

/** The text of the manifest, read the way JUCE's text loader reads a file
    (UTF-16 with either byte-order mark, otherwise UTF-8 with its mark
    skipped), from the first MiB of a regular file only: anything past it is
    ignored, and so is the last line there when the MiB ends inside it (what
    is left of a name cut short could name another archive). Bytes that are not UTF-8 come out as the characters code page 437
    gives them, so no line can hold a malformed String. */
namespace ManifestText
{
    constexpr size_t maxBytes = 1 << 20;

    juce::String read (const juce::File& manifest);
    juce::String fromBytes (const juce::MemoryBlock&);
}
