#include "Win32Files.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace velmoor_e2e
{
    namespace
    {
        // Between 1601-01-01 and 1970-01-01, in seconds.
        constexpr long long windowsEpochOffset = 11644473600LL;
    }

    std::string fileTool()
    {
        const char* tool = std::getenv ("VELMOOR_FILE_TOOL");
        return tool != nullptr ? tool : "";
    }

    std::string shellQuoted (const std::string& text)
    {
        std::string quoted = "'";
        for (char c : text)
            quoted += c == '\'' ? std::string ("'\\''") : std::string (1, c);
        return quoted + "'";
    }

    std::pair<int, std::string> capture (const std::string& command)
    {
        std::string output;
        FILE* pipe = ::popen ((command + " 2>&1").c_str(), "r");
        if (pipe == nullptr)
            return { -1, "cannot run " + command };
        char buffer[4096];
        for (size_t n; (n = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0;)
            output.append (buffer, n);
        const int status = ::pclose (pipe);
        return { WIFEXITED (status) ? WEXITSTATUS (status) : -1, output };
    }

    std::pair<int, std::string> askWin32 (const std::string& command, const std::string& argument)
    {
        return capture (fileTool() + " " + command + " " + shellQuoted (argument));
    }

    Win32Times win32TimesOf (const std::filesystem::path& path)
    {
        const auto [status, output] = askWin32 ("times", path.string());
        unsigned long long c = 0, m = 0, a = 0;
        if (status != 0 || std::sscanf (output.c_str(), "creation=%llu modification=%llu access=%llu", &c, &m, &a) != 3)
        {
            ADD_FAILURE() << "no times for " << path << ": " << output;
            return {};
        }
        const auto seconds
            = [] (unsigned long long ticks) { return (long long) (ticks / 10000000ULL) - windowsEpochOffset; };
        return { seconds (c), seconds (m), seconds (a) };
    }
}
