#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/** A new file that the program writes under a name of its own beside its
    target, and that either takes the target's place in one step once it is
    complete or is removed again. Unlike JUCE's FileOutputStream, whose flush()
    always waits for the disk (fsync, FlushFileBuffers), it says when its data
    must reach the disk. It is created only when its name is free, and written
    in large blocks. */
class OutputFile
{
public:
    explicit OutputFile (const juce::File& newFile);

    /** A file with no name at all until it is moved over a target that does
        not exist (Linux, where the file system can make one): nothing of it
        is ever seen under a name before it is complete, and a killed run
        leaves nothing behind. Nothing where the system cannot make one. */
    static std::unique_ptr<OutputFile> unnamedIn (const juce::File& folder);

    /** Removes the file unless it was moved over its target. */
    ~OutputFile();

    OutputFile (const OutputFile&)            = delete;
    OutputFile& operator= (const OutputFile&) = delete;

    /** True while the file is open for writing: false when the name was
        taken or the file could not be made, and once it is finished. */
    bool openedOk() const noexcept;
    const juce::File& getFile() const noexcept { return file; }

    bool write (const void* data, size_t size);

    /** From now on, each megabyte handed to the system is also sent on its
        way to the disk at once, so that a later syncData() waits for little
        more than the last of it (Linux only; elsewhere the system decides). */
    void startWriteBackAsItGoes() noexcept { writeBackAsItGoes = true; }

    /** The file is complete: what is buffered goes to the system (and on
        its way to the disk, for a file that was doing so as it went), and
        the file is closed, so that many finished files hold neither open
        files nor buffers. On Linux it gets the time now, which the move
        keeps. */
    bool finish (juce::Time time);

    /** Returns once the file's data is on the disk; a finished or moved
        file is opened again for it, under the name it has now. */
    bool syncData();

    /** Moves the file, finished first if it is not, over the target in one
        step; the target then has the time as its modification and access
        time, and on Windows as its creation time too. False, and the target
        as it was, when anything written failed or the move did. */
    bool moveOver (const juce::File& target, juce::Time time);

private:
    bool handOverBuffer();
    void startWriteBackOfWhatIsHandedOver();
    OutputFile() = default;
    bool syncOpenFile();
    bool giveNameAndClose (const juce::File& target, juce::Time);
    bool close();

    juce::File file;
#if JUCE_WINDOWS
    void* handle = nullptr;
#else
    int descriptor = -1;
#endif
    juce::HeapBlock<char> buffer;
    size_t buffered        = 0;
    juce::int64 handedOver = 0, writeBackStarted = 0;
    bool writeBackAsItGoes = false;
    bool failed            = false;
    bool finished          = false;
    bool moved             = false;
    bool unnamed           = false;
};
