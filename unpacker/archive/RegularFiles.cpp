// Telling regular files from everything else, on Linux and on Windows.
#include "archive/RegularFiles.h"

#if JUCE_WINDOWS
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace RegularFiles
{

#if ! JUCE_WINDOWS
    namespace
    {
        // An input stream on a file descriptor that was a regular file when it
        // was opened.
        class DescriptorStream : public juce::InputStream
        {
        public:
            // Takes over the descriptor and closes it when destroyed. The length is the size found
            // at opening and does not follow a file that grows or shrinks later.
            DescriptorStream (int openFile, juce::int64 size) : fd (openFile), length (size) {}
            ~DescriptorStream() override { ::close (fd); }

            juce::int64 getTotalLength() override { return length; }
            bool isExhausted() override { return position >= length; }
            juce::int64 getPosition() override { return position; }

            int read (void* buffer, int bytes) override
            {
                for (;;)
                {
                    // pread() reads at the position given and leaves the descriptor's own offset
                    // alone, so setPosition() need only change a number. A negative count becomes
                    // 0 here; cast as it stands it would be a huge size_t.
                    const auto got = ::pread (fd, buffer, (size_t) juce::jmax (0, bytes), (off_t) position);

                    if (got >= 0)
                    {
                        position += got;
                        return (int) got;
                    }

                    // A read interrupted by a signal is tried again. Any other error gives 0, as
                    // the end of the file does, and leaves the position where it was.
                    if (errno != EINTR)
                        return 0;
                }
            }

            bool setPosition (juce::int64 newPosition) override
            {
                // A position past the end is accepted: isExhausted() is then true and read() gives
                // 0.
                if (newPosition < 0)
                    return false;

                position = newPosition;
                return true;
            }

        private:
            const int fd;
            const juce::int64 length;
            juce::int64 position = 0;
        };
    }
#endif

    bool isRegularFile (const juce::File& file)
    {
#if JUCE_WINDOWS
        // Device names (CON, NUL, COM1...) pass for files in a path; only what
        // lies on a disk is one. Opening for attributes alone reads nothing.
        const auto handle = CreateFileW (file.getFullPathName().toWideCharPointer(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);

        if (handle == INVALID_HANDLE_VALUE)
            return false;

        BY_HANDLE_FILE_INFORMATION info {};
        // FILE_FLAG_BACKUP_SEMANTICS lets the call above open folders too, so the directory
        // attribute must be tested as well as the device type.
        const bool regular = GetFileType (handle) == FILE_TYPE_DISK
                             && GetFileInformationByHandle (handle, &info)
                             && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        CloseHandle (handle);
        return regular;
#else
        struct stat info;
        // stat() follows links, so a link is judged by what it leads to, and it opens nothing, so
        // a FIFO cannot block it.
        return file.getFullPathName().isNotEmpty()
               && stat (file.getFullPathName().toRawUTF8(), &info) == 0
               && S_ISREG (info.st_mode);
#endif
    }

    std::unique_ptr<juce::InputStream> open (const juce::File& file)
    {
#if JUCE_WINDOWS
        if (! isRegularFile (file))
            return {};

        auto stream = std::make_unique<juce::FileInputStream> (file);
        return stream->openedOk() ? std::move (stream) : nullptr;
#else
        juce::int64 size = 0;
        const int fd     = openDescriptor (file, size);

        if (fd < 0)
            return {};

        // From here the stream owns the descriptor.
        return std::make_unique<DescriptorStream> (fd, size);
#endif
    }

#if ! JUCE_WINDOWS
    int openDescriptor (const juce::File& file, juce::int64& size)
    {
        if (file.getFullPathName().isEmpty())
            return -1;

        // O_NONBLOCK makes the open of a FIFO return at once, without a writer. O_CLOEXEC keeps
        // the descriptor out of programs started with exec.
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

        if (fd < 0)
            return -1;

        struct stat info;

        // The caller gets only -1 on this path and has nothing to close, so the descriptor is
        // closed here. The size is written only on success.
        if (fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
        {
            ::close (fd);
            return -1;
        }

        size = (juce::int64) info.st_size;
        return fd;
    }
#endif

    juce::MemoryBlock readStart (const juce::File& file, size_t maxBytes)
    {
        juce::MemoryBlock block;

        // A file shorter than maxBytes gives a shorter block, and one that open() refuses gives an
        // empty one.
        if (auto input = open (file))
            input->readIntoMemoryBlock (block, (ssize_t) maxBytes);

        return block;
    }

}
