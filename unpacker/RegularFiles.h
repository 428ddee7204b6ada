#pragma once

#include <juce_core/juce_core.h>

/** The program reads only regular files: a FIFO would block it in its open
    call, and a device such as /dev/urandom never ends. Anything else, a
    folder, a socket, a device or a link to one, counts as missing. */
namespace RegularFiles
{
    /** True for a regular file, or a link to one. */
    bool isRegularFile (const juce::File&);

    /** At most the first maxBytes of a regular file; nothing for anything
        else, or when it cannot be read. */
    juce::MemoryBlock readStart (const juce::File&, size_t maxBytes);
}
