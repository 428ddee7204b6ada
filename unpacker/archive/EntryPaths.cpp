// Where entries land, the read-only rule, path keys and the one-step
// replacement, with the Linux and Windows forms side by side.
#include "archive/EntryPaths.h"

#if JUCE_WINDOWS
#include <windows.h>
#else
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#endif

namespace EntryPaths
{

    juce::String withNativeSeparators (const juce::String& path)
    {
#if JUCE_WINDOWS
        return path;
#else
        return path.replaceCharacter ('\\', '/');
#endif
    }

    juce::File archiveFor (const juce::File& resourcesFolder, const juce::String& manifestLine)
    {
        // getChildFile() takes an absolute path as it is, so such a line names its archive without
        // the Resources folder.
        return resourcesFolder.getChildFile (withNativeSeparators (manifestLine));
    }

    static bool startsWithDrive (const juce::String& part)
    {
        // The order matters for an empty part: its first character is the terminating null, no
        // letter, so index 1 is not read.
        return juce::CharacterFunctions::isLetter (part[0]) && part[1] == ':';
    }

    static bool leavesItsFolder (const juce::String& part)
    {
        // The drive test is separate because "C:" is no absolute path to JUCE on Linux.
        return juce::File::isAbsolutePath (part) || startsWithDrive (part);
    }

    std::optional<EntryTarget> targetFor (const juce::File& destinationFolder, const juce::String& entryName)
    {
        // Only "/" divides folder from file here. A name such as "a\b.txt" goes whole into
        // filePart, where its backslash still separates folders once the path is resolved.
        const bool hasFolder  = entryName.containsChar ('/');
        const auto folderPart = withNativeSeparators (hasFolder ? entryName.upToLastOccurrenceOf ("/", false, false).trim()
                                                                : juce::String());
        const auto filePart   = withNativeSeparators (hasFolder ? entryName.fromLastOccurrenceOf ("/", false, false).trim()
                                                                : entryName.trim());

        // Each part is tested alone because getChildFile() would drop the folder before an
        // absolute part: "a/\b" has the file part "\b", which would land at the root.
        if (leavesItsFolder (folderPart) || leavesItsFolder (filePart))
            return std::nullopt;

        const auto target = destinationFolder.getChildFile (folderPart).getChildFile (filePart);

        // Judged on the resolved path, which catches "../x". The destination folder is not its own
        // child, so an empty name is refused too.
        if (! target.isAChildOf (destinationFolder))
            return std::nullopt;

        return EntryTarget { target, filePart.isEmpty() };
    }

    bool isReadOnly (const juce::File& file)
    {
#if JUCE_WINDOWS
        const auto attributes = GetFileAttributesW (file.getFullPathName().toWideCharPointer());
        // INVALID_FILE_ATTRIBUTES has every bit set; without the first test, a missing file would
        // count as read-only.
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
#else
        struct stat info;

        if (lstat (file.getFullPathName().toRawUTF8(), &info) != 0)
            return false;

        // Mode 0444 is read-only; 0464 is not, as its group may write.
        return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
#endif
    }

    juce::String keyOf (const juce::File& file)
    {
#if JUCE_WINDOWS
        // Windows drops the dots and spaces that end a name: "a.txt." is a.txt.
        juce::StringArray parts;
        parts.addTokens (file.getFullPathName().toLowerCase(), "\\", {});

        // Trimming would turn these two steps into empty parts and change the path.
        for (auto& part : parts)
            if (part != "." && part != "..")
                part = part.trimCharactersAtEnd (". ");

        return parts.joinIntoString ("\\");
#else
        return file.getFullPathName();
#endif
    }

    TargetState stateOf (const juce::File& target)
    {
        TargetState state;
#if JUCE_WINDOWS
        WIN32_FILE_ATTRIBUTE_DATA info;

        if (! GetFileAttributesExW (target.getFullPathName().toWideCharPointer(), GetFileExInfoStandard, &info))
        {
            const auto error = GetLastError();

            // Other errors, such as denied access, leave the kind at "other", so a place that
            // could not be looked at is not taken for a free one.
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                state.kind = TargetState::Kind::absent;

            return state;
        }

        if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
        {
            state.kind     = TargetState::Kind::regularFile;
            state.readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
            // The high half is widened before the shift: high 1 and low 0 give 4294967296.
            state.size     = (juce::int64) (((juce::uint64) info.nFileSizeHigh << 32) | info.nFileSizeLow);
        }
#else
        struct stat info;

        if (lstat (target.getFullPathName().toRawUTF8(), &info) != 0)
        {
            // A missing parent folder also gives ENOENT and so counts as absent.
            if (errno == ENOENT)
                state.kind = TargetState::Kind::absent;

            return state;
        }

        if (S_ISREG (info.st_mode))
        {
            state.kind     = TargetState::Kind::regularFile;
            state.readOnly = (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
            state.size     = (juce::int64) info.st_size;
        }
#endif
        return state;
    }

    bool replaceWith (const juce::File& completeFile, const juce::File& target)
    {
#if JUCE_WINDOWS
        // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy,
        // which would not be one step.
        return MoveFileExW (completeFile.getFullPathName().toWideCharPointer(),
                            target.getFullPathName().toWideCharPointer(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               != 0;
#else
        // rename() works only within one file system. It needs write access to the folder, not to
        // the target, so a read-only target does not stop it; that has to be checked beforehand.
        return std::rename (completeFile.getFullPathName().toRawUTF8(),
                            target.getFullPathName().toRawUTF8())
               == 0;
#endif
    }

}
