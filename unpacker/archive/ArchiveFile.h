#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/** An archive open for reading at any offset. It holds no position of its
    own, so that the directory and every entry's decoder read the one open
    file at once, each where it needs, from any thread. Its size is taken once,
    when it is opened: every offset an archive declares is checked against it.

    Only a regular file is opened, as RegularFiles says; on Windows with the
    sharing JUCE's FileInputStream asks for, so that a file another program
    holds without sharing counts as unreadable. */
class ArchiveFile
{
public:
    /** Nothing when the file is missing, is no regular file, or cannot be read. */
    static std::unique_ptr<ArchiveFile> open (const juce::File&);
    ~ArchiveFile();

    ArchiveFile (const ArchiveFile&)            = delete;
    ArchiveFile& operator= (const ArchiveFile&) = delete;

    juce::int64 size() const noexcept { return length; }

    /** Up to size bytes from the offset: how many were read, 0 at or past the
        end, -1 when the system failed to read. */
    int readAt (juce::int64 offset, void* buffer, int size) const;

    /** Exactly size bytes from the offset, or false. */
    bool readExactly (juce::int64 offset, void* buffer, size_t size) const;

private:
#if JUCE_WINDOWS
    using Handle = void*;
#else
    using Handle = int;
#endif
    ArchiveFile (Handle, juce::int64 size);

    const Handle handle;
    const juce::int64 length;
};
