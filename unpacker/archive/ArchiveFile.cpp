// Positional reads of an archive: pread on Linux, ReadFile at an offset on
// Windows, neither of which moves a shared file position.
#include "archive/ArchiveFile.h"
#include "archive/RegularFiles.h"

#if JUCE_WINDOWS
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

#if JUCE_WINDOWS
std::unique_ptr<ArchiveFile> ArchiveFile::open (const juce::File& file)
{
    if (! RegularFiles::isRegularFile (file))
        return {};

    const auto handle = CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);

    if (handle == INVALID_HANDLE_VALUE)
        return {};

    LARGE_INTEGER size {};

    if (! GetFileSizeEx (handle, &size))
    {
        CloseHandle (handle);
        return {};
    }

    return std::unique_ptr<ArchiveFile> (new ArchiveFile (handle, (juce::int64) size.QuadPart));
}

ArchiveFile::~ArchiveFile()
{
    CloseHandle (handle);
}

int ArchiveFile::readAt (juce::int64 offset, void* buffer, int size) const
{
    if (offset < 0 || size < 0)
        return -1;

    OVERLAPPED at {};
    at.Offset     = (DWORD) (juce::uint64) offset;
    at.OffsetHigh = (DWORD) ((juce::uint64) offset >> 32);
    DWORD got     = 0;

    if (ReadFile (handle, buffer, (DWORD) size, &got, &at))
        return (int) got;

    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}
#else
std::unique_ptr<ArchiveFile> ArchiveFile::open (const juce::File& file)
{
    juce::int64 size = 0;
    const int fd     = RegularFiles::openDescriptor (file, size);

    if (fd < 0)
        return {};

    return std::unique_ptr<ArchiveFile> (new ArchiveFile (fd, size));
}

ArchiveFile::~ArchiveFile()
{
    ::close (handle);
}

int ArchiveFile::readAt (juce::int64 offset, void* buffer, int size) const
{
    if (offset < 0 || size < 0)
        return -1;

    for (;;)
    {
        const auto got = ::pread (handle, buffer, (size_t) size, (off_t) offset);

        if (got >= 0)
            return (int) got;

        if (errno != EINTR)
            return -1;
    }
}
#endif

ArchiveFile::ArchiveFile (Handle openFile, juce::int64 size) : handle (openFile), length (size)
{}

bool ArchiveFile::readExactly (juce::int64 offset, void* buffer, size_t size) const
{
    auto* bytes = static_cast<char*> (buffer);

    while (size > 0)
    {
        const int got = readAt (offset, bytes, (int) juce::jmin (size, (size_t) 1 << 20));

        if (got <= 0)
            return false;

        offset += got;
        bytes += got;
        size -= (size_t) got;
    }

    return true;
}
