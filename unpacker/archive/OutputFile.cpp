// A new file written beside its target and moved over it, or removed,
// with the Linux and Windows system calls side by side.
#include "archive/OutputFile.h"
#include "archive/FileTimes.h"
#include "archive/EntryPaths.h"

#if JUCE_WINDOWS
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{
    constexpr size_t bufferSize         = 65536;
    constexpr juce::int64 writeBackStep = 1 << 20;
}

OutputFile::~OutputFile()
{
    if (openedOk())
        close(); // an unnamed file goes with its last descriptor

    if (! moved && ! unnamed)
        file.deleteFile();
}

bool OutputFile::write (const void* data, size_t size)
{
    if (! openedOk() || failed)
        return false;

    auto bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        if (buffered == bufferSize && ! handOverBuffer())
            return false;

        const auto part = juce::jmin (size, bufferSize - buffered);
        memcpy (buffer.get() + buffered, bytes, part);
        buffered += part;
        bytes += part;
        size -= part;
    }

    return true;
}

bool OutputFile::syncData()
{
    if (failed)
        return false;

    if (openedOk())
        return handOverBuffer() && syncOpenFile();

        // Finished, or moved: opened again, under the name it has now.
#if JUCE_WINDOWS
    const auto h = CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    handle       = h != INVALID_HANDLE_VALUE ? h : nullptr;
#else
    descriptor = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC);
#endif

    if (! openedOk())
        return false;

    const bool synced = syncOpenFile();
    return close() && synced;
}

#if JUCE_WINDOWS

OutputFile::OutputFile (const juce::File& newFile)
    : file (newFile)
{
    const auto h = CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);

    if (h != INVALID_HANDLE_VALUE)
    {
        handle = h;
        buffer.malloc (bufferSize);
    }
    else
    {
        moved = true; // nothing was made, so nothing is removed
    }
}

std::unique_ptr<OutputFile> OutputFile::unnamedIn (const juce::File&)
{
    return nullptr;
}

bool OutputFile::openedOk() const noexcept { return handle != nullptr; }

bool OutputFile::handOverBuffer()
{
    const char* data = buffer.get();

    while (! failed && buffered > 0)
    {
        DWORD written = 0;

        if (! WriteFile ((HANDLE) handle, data, (DWORD) buffered, &written, nullptr) || written == 0)
            failed = true;

        data += written;
        buffered -= written;
        handedOver += written;
    }

    buffered = 0;
    return ! failed;
}

void OutputFile::startWriteBackOfWhatIsHandedOver()
{
    // Windows has no call for this: its cache manager decides.
}

bool OutputFile::syncOpenFile()
{
    return FlushFileBuffers ((HANDLE) handle) != 0;
}

bool OutputFile::finish (juce::Time)
{
    if (finished)
        return ! failed;

    finished = true;
    return openedOk() && close();
}

bool OutputFile::close()
{
    const bool ok     = handOverBuffer();
    const bool closed = CloseHandle ((HANDLE) handle) != 0;
    handle            = nullptr;
    buffer.free(); // a batch holds many finished files
    return ok && closed;
}

// A file made under a name that was just freed would get the old file's
// creation time from Windows ("tunnelling"), so the times come after the move.
bool OutputFile::moveOver (const juce::File& target, juce::Time time)
{
    if (! finish (time) || ! EntryPaths::replaceWith (file, target))
        return false;

    moved = true;
    file  = target;
    FileTimes::set (target, time);
    return true;
}

#else

OutputFile::OutputFile (const juce::File& newFile)
    : file (newFile),
      descriptor (::open (newFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644))
{
    if (descriptor >= 0)
        buffer.malloc (bufferSize);
    else
        moved = true; // nothing was made, so nothing is removed
}

std::unique_ptr<OutputFile> OutputFile::unnamedIn (const juce::File& folder)
{
#ifdef O_TMPFILE
    std::unique_ptr<OutputFile> output (new OutputFile());
    output->descriptor = ::open (folder.getFullPathName().toRawUTF8(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);

    if (output->descriptor < 0)
        return nullptr;

    output->unnamed = true;
    output->buffer.malloc (bufferSize);
    return output;
#else
    juce::ignoreUnused (folder);
    return nullptr;
#endif
}

bool OutputFile::openedOk() const noexcept { return descriptor >= 0; }

bool OutputFile::handOverBuffer()
{
    const char* data = buffer.get();

    while (! failed && buffered > 0)
    {
        const auto written = ::write (descriptor, data, buffered);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
        {
            failed = true;
            break;
        }

        data += written;
        buffered -= (size_t) written;
        handedOver += written;
    }

    buffered = 0;

    if (writeBackAsItGoes && handedOver - writeBackStarted >= writeBackStep)
        startWriteBackOfWhatIsHandedOver();

    return ! failed;
}

// Only a hint: the data is still synced before it replaces anything.
void OutputFile::startWriteBackOfWhatIsHandedOver()
{
#if JUCE_LINUX
    ::sync_file_range (descriptor, writeBackStarted, handedOver - writeBackStarted, SYNC_FILE_RANGE_WRITE);
#endif
    writeBackStarted = handedOver;
}

bool OutputFile::syncOpenFile()
{
    return ::fdatasync (descriptor) == 0;
}

// The times go on the open file; the move keeps them. An unnamed file stays
// open: closing it would be its end.
bool OutputFile::finish (juce::Time time)
{
    if (finished)
        return ! failed;

    if (unnamed)
        return openedOk() && handOverBuffer();

    finished = true;

    if (! openedOk() || ! handOverBuffer())
        return false;

    // What is left of a large file goes on its way now; a small one is
    // written out with the rest of its batch.
    if (writeBackAsItGoes && handedOver >= writeBackStep)
        startWriteBackOfWhatIsHandedOver();

    FileTimes::set (descriptor, time);
    return close();
}

bool OutputFile::close()
{
    const bool ok = handOverBuffer();
    const bool closed = ::close (descriptor) == 0;
    descriptor = -1;
    buffer.free(); // a batch holds many finished files
    return ok && closed;
}

bool OutputFile::moveOver (const juce::File& target, juce::Time time)
{
    if (unnamed)
        return giveNameAndClose (target, time);

    if (! finish (time) || ! EntryPaths::replaceWith (file, target))
        return false;

    moved = true;
    file = target;
    return true;
}

// linkat() names the file only if the target's name is free, as it was when
// the file was made.
bool OutputFile::giveNameAndClose (const juce::File& target, juce::Time time)
{
    if (! openedOk() || ! handOverBuffer())
        return false;

    FileTimes::set (descriptor, time);
    const auto self = "/proc/self/fd/" + std::to_string (descriptor);
    moved = ::linkat (AT_FDCWD, self.c_str(), AT_FDCWD, target.getFullPathName().toRawUTF8(), AT_SYMLINK_FOLLOW) == 0;

    if (moved)
        file = target;

    finished = true;
    return close() && moved;
}

#endif
