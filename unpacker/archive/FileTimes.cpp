// A written file's times, set by name or on the open file, with the Linux and
// Windows system calls side by side.
#include "archive/FileTimes.h"

#if JUCE_WINDOWS
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace
{
#if JUCE_WINDOWS
    FILETIME fileTimeOf (juce::Time time)
    {
        // 100-nanosecond steps since 1601, as JUCE's own file times count.
        const auto steps = (ULONGLONG) (time.toMilliseconds() + 11644473600000LL) * 10000ULL;
        FILETIME result;
        result.dwLowDateTime  = (DWORD) steps;
        result.dwHighDateTime = (DWORD) (steps >> 32);
        return result;
    }
#else
    // Whole seconds, as JUCE's File::setLastModificationTime sets them here.
    struct Times
    {
        explicit Times (juce::Time time)
        {
            const auto seconds = (time_t) (time.toMilliseconds() / 1000);
            values[0]          = { seconds, 0 };
            values[1]          = { seconds, 0 };
        }

        timespec values[2];
    };
#endif
}

#if JUCE_WINDOWS

bool FileTimes::set (const juce::File& file, juce::Time time)
{
    const auto h = CreateFileW (file.getFullPathName().toWideCharPointer(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);

    if (h == INVALID_HANDLE_VALUE)
        return false;

    const auto fileTime = fileTimeOf (time);
    const bool ok       = SetFileTime (h, &fileTime, &fileTime, &fileTime) != 0;
    CloseHandle (h);
    return ok;
}

#else

bool FileTimes::set (const juce::File& file, juce::Time time)
{
    const Times times (time);
    return ::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times.values, 0) == 0;
}

bool FileTimes::set (int descriptor, juce::Time time)
{
    const Times times (time);
    return ::futimens (descriptor, times.values) == 0;
}

#endif
