#pragma once

#include <filesystem>
#include <string>
#include <utility>

/*  What the Wine cases ask of Win32 about a file, through the file tool
    (tests/wine/wine-file.sh, named by VELMOOR_FILE_TOOL). */
namespace velmoor_e2e
{
    /** The file tool, or "" when the run names none. */
    std::string fileTool();

    /** Quotes a word for sh. */
    std::string shellQuoted (const std::string& text);

    /** Runs a shell command and returns its exit status and what it printed. */
    std::pair<int, std::string> capture (const std::string& command);

    /** Runs the file tool's command on one argument: its status and output. */
    std::pair<int, std::string> askWin32 (const std::string& command, const std::string& argument);

    /** A file's three times as Win32 reports them, in seconds since 1970
        (-1 where none was read). */
    struct Win32Times
    {
        long long created = -1, modified = -1, accessed = -1;
    };

    /** The times of a file; a failure of the test when the tool gives none. */
    Win32Times win32TimesOf (const std::filesystem::path& path);
}
