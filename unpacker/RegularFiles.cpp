#include "RegularFiles.h"

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <sys/stat.h>
#endif

namespace RegularFiles
{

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
    const bool regular = GetFileType (handle) == FILE_TYPE_DISK
                          && GetFileInformationByHandle (handle, &info)
                          && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle (handle);
    return regular;
   #else
    struct stat info;
    return file.getFullPathName().isNotEmpty()
        && stat (file.getFullPathName().toRawUTF8(), &info) == 0
        && S_ISREG (info.st_mode);
   #endif
}

juce::MemoryBlock readStart (const juce::File& file, size_t maxBytes)
{
    juce::MemoryBlock block;

    if (! isRegularFile (file))
        return block;

    juce::FileInputStream input (file);

    if (input.openedOk())
        input.readIntoMemoryBlock (block, (ssize_t) maxBytes);

    return block;
}

}
