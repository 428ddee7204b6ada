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

    /** From now on, each megabyte handed to the system is also sent on its
        way to the disk at once, so that a later syncData() waits for little
        more than the last of it (Linux only; elsewhere the system decides). */
    void startWriteBackAsItGoes() noexcept   { writeBackAsItGoes = true; }

    /** Hands what is buffered to the system and starts its write-back, without
        waiting for it (the start is Linux only). */
    bool startWriteBack();

    /** Returns once the file's data is on the disk. */
    bool syncData();

    /** False when anything written since the file was opened failed. */
    bool close();

private:
    bool handOverBuffer();
    void startWriteBackOfWhatIsHandedOver();

   #if JUCE_WINDOWS
    void* handle = nullptr;
   #else
    int descriptor = -1;
   #endif
    juce::HeapBlock<char> buffer;
    size_t buffered = 0;
    juce::int64 handedOver = 0, writeBackStarted = 0;
    bool writeBackAsItGoes = false;
    bool failed = false;
};

namespace FileTimes
{
    /** The time as a file's modification and access time, and on Windows as
        its creation time too, as a replaced file gets them. */
    bool set (const juce::File&, juce::Time);
}
