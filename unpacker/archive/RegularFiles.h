#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/** The program reads only regular files: a FIFO would block it in its open
    call, and a device such as /dev/urandom never ends. Anything else, a
    folder, a socket, a device or a link to one, counts as missing. */
namespace RegularFiles
{
    /** True for a regular file, or a link to one. */
    bool isRegularFile (const juce::File&);

    /** A stream on the file if it is a regular file when it is opened, else
        nothing. On Linux the file is opened without waiting (a FIFO put in
        its place after a check cannot block the open) and its type is taken
        from the open file itself. Elsewhere JUCE's FileInputStream reads it,
        so Windows paths keep their UTF-16 form. */
    std::unique_ptr<juce::InputStream> open (const juce::File&);

#if ! JUCE_WINDOWS
    /** The Linux open behind open(): a descriptor of the file, opened without
        waiting and then found to be a regular file, with its size; -1 for
        anything else. The caller closes it. */
    int openDescriptor (const juce::File&, juce::int64& size);
#endif

    /** At most the first maxBytes of a regular file; nothing for anything
        else, or when it cannot be read. */
    juce::MemoryBlock readStart (const juce::File&, size_t maxBytes);
}
