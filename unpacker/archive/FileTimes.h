#pragma once

#include <juce_core/juce_core.h>

/** The times a written file is given: its entry's time as the modification
    and access time, and on Windows as the creation time too. */
namespace FileTimes
{
    /** The time as a file's modification and access time, and on Windows as
        its creation time too, as a replaced file gets them. */
    bool set (const juce::File&, juce::Time);

#if ! JUCE_WINDOWS
    /** The same for a file still open, by its descriptor: the move that
        follows keeps them. */
    bool set (int descriptor, juce::Time);
#endif
}
