#pragma once

#include <juce_core/juce_core.h>

/** A new file that the program writes, with a say over when its data reaches
    the disk, which JUCE's FileOutputStream does not give: its flush() always
    waits for the disk (fsync, FlushFileBuffers). The file is created only
    when its name is free, and written in large blocks. */
class OutputFile
{
public:
    explicit OutputFile (const juce::File& newFile);
    ~OutputFile();

    OutputFile (const OutputFile&) = delete;
    OutputFile& operator= (const OutputFile&) = delete;

    bool openedOk() const noexcept;

    bool write (const void* data, size_t size);

    /** Hands what is buffered to the system and asks it to start writing the
        file out, without waiting for it (Linux only; elsewhere a no-op once
        the buffer is handed over). */
    bool startWriteBack();

    /** Returns once the file's data is on the disk. */
    bool syncData();

    /** The time as modification and access time, and on Windows as creation
        time too. */
    bool setTimes (juce::Time);

    /** False when anything written since the file was opened failed. */
    bool close();

private:
    bool handOverBuffer();

   #if JUCE_WINDOWS
    void* handle = nullptr;
   #else
    int descriptor = -1;
   #endif
    juce::HeapBlock<char> buffer;
    size_t buffered = 0;
    bool failed = false;
};

namespace FileTimes
{
    /** Gives an existing file the times OutputFile::setTimes gives a new one. */
    bool set (const juce::File&, juce::Time);
}
