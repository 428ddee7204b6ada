// rawlaunch.exe FILE
// Starts a program with exactly the command line held in FILE (UTF-8, taken
// whole, nothing added or removed), waits for it and exits with its exit code.
// Wine's own `wine prog args` rebuilds the command line from argv and quotes
// it as it sees fit, which the tests of a program that reads its raw command
// line cannot have.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
    int fail (const char* what, const std::string& detail)
    {
        std::fprintf (stderr, "rawlaunch: %s: %s (error %lu)\n", what, detail.c_str(), GetLastError());
        return 125;
    }

    bool readWholeFile (const char* path, std::string& text)
    {
        std::ifstream in (path, std::ios::binary);
        if (! in)
            return false;
        text.assign (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
        return ! in.bad();
    }

    std::wstring widen (const std::string& utf8)
    {
        if (utf8.empty())
            return {};
        const int n = MultiByteToWideChar (CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int) utf8.size(), nullptr, 0);
        if (n <= 0)
            return {};
        std::wstring wide ((size_t) n, L'\0');
        MultiByteToWideChar (CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int) utf8.size(), wide.data(), n);
        return wide;
    }
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: rawlaunch.exe COMMAND-LINE-FILE\n");
        return 125;
    }

    std::string commandLine;
    if (! readWholeFile (argv[1], commandLine))
        return fail ("cannot read", argv[1]);

    std::wstring wide = widen (commandLine);
    if (wide.empty())
        return fail ("not a UTF-8 command line", argv[1]);

    // CreateProcessW may write into the buffer it is given.
    std::vector<wchar_t> buffer (wide.begin(), wide.end());
    buffer.push_back (L'\0');

    STARTUPINFOW startup {};
    startup.cb = sizeof (startup);
    PROCESS_INFORMATION process {};
    if (! CreateProcessW (nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return fail ("cannot start", commandLine);

    CloseHandle (process.hThread);
    WaitForSingleObject (process.hProcess, INFINITE);
    DWORD exitCode     = 125;
    const bool gotCode = GetExitCodeProcess (process.hProcess, &exitCode) != 0;
    CloseHandle (process.hProcess);
    if (! gotCode)
        return fail ("no exit code from", commandLine);
    return (int) exitCode;
}
