// winfile.exe: what the Wine tests need to see or set the way a Windows
// program does, through the Win32 calls themselves.
//   winfile.exe readonly PATH       set FILE_ATTRIBUTE_READONLY on PATH
//   winfile.exe attributes PATH     print "readonly=0|1"
//   winfile.exe times PATH          print the creation, last-write and last-access
//                                   times as 100 ns ticks since 1601 (UTC)
//   winfile.exe window TITLE        print where the visible top-level window with
//                                   that title is, in screen pixels: its client
//                                   area, then its whole frame, each as
//                                   "x y width height"; exit 1 when there is none
//   winfile.exe hold PATH MARKER    open PATH with no sharing, create the file
//                                   MARKER, and keep PATH open until MARKER is
//                                   deleted (at most two minutes)
// Paths are UTF-8; exit 0 on success, 1 when the thing asked about is absent,
// 2 on a usage error.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
    std::wstring widen (const char* utf8)
    {
        const int n = MultiByteToWideChar (CP_UTF8, 0, utf8, -1, nullptr, 0);
        if (n <= 0)
            return {};
        std::wstring wide ((size_t) n, L'\0');
        MultiByteToWideChar (CP_UTF8, 0, utf8, -1, wide.data(), n);
        wide.resize ((size_t) n - 1);
        return wide;
    }

    unsigned long long ticks (const FILETIME& t)
    {
        return ((unsigned long long) t.dwHighDateTime << 32) | t.dwLowDateTime;
    }

    int report (const char* what, const char* arg)
    {
        std::fprintf (stderr, "winfile: %s %s: error %lu\n", what, arg, GetLastError());
        return 1;
    }

    int setReadOnly (const char* path)
    {
        const std::wstring wide = widen (path);
        const DWORD attributes  = GetFileAttributesW (wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return report ("no attributes for", path);
        if (! SetFileAttributesW (wide.c_str(), attributes | FILE_ATTRIBUTE_READONLY))
            return report ("cannot set read-only on", path);
        return 0;
    }

    int printAttributes (const char* path)
    {
        const DWORD attributes = GetFileAttributesW (widen (path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return report ("no attributes for", path);
        std::printf ("readonly=%d\n", (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 1 : 0);
        return 0;
    }

    int printTimes (const char* path)
    {
        // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened as well.
        HANDLE file = CreateFileW (widen (path).c_str(),
                                   FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr,
                                   OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS,
                                   nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return report ("cannot open", path);

        FILETIME created {}, accessed {}, written {};
        const bool ok = GetFileTime (file, &created, &accessed, &written) != 0;
        CloseHandle (file);
        if (! ok)
            return report ("no times for", path);
        std::printf (
            "creation=%llu modification=%llu access=%llu\n", ticks (created), ticks (written), ticks (accessed));
        return 0;
    }

    int printWindow (const char* title)
    {
        HWND window = FindWindowW (nullptr, widen (title).c_str());
        if (window == nullptr || ! IsWindowVisible (window))
            return 1;

        RECT client {}, frame {};
        if (! GetClientRect (window, &client) || ! GetWindowRect (window, &frame))
            return report ("no area for", title);
        POINT origin { 0, 0 };
        ClientToScreen (window, &origin);
        std::printf ("%ld %ld %ld %ld %ld %ld %ld %ld\n",
                     origin.x,
                     origin.y,
                     client.right - client.left,
                     client.bottom - client.top,
                     frame.left,
                     frame.top,
                     frame.right - frame.left,
                     frame.bottom - frame.top);
        return 0;
    }
    int holdWithoutSharing (const char* path, const char* marker)
    {
        HANDLE file = CreateFileW (widen (path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return report ("cannot open", path);

        const std::wstring markerPath = widen (marker);
        HANDLE created = CreateFileW (markerPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (created == INVALID_HANDLE_VALUE)
        {
            CloseHandle (file);
            return report ("cannot create", marker);
        }
        CloseHandle (created);

        for (int waited = 0; waited < 120000 && GetFileAttributesW (markerPath.c_str()) != INVALID_FILE_ATTRIBUTES;
             waited += 20)
            Sleep (20);
        CloseHandle (file);
        return 0;
    }
} // namespace

int main (int argc, char** argv)
{
    if (argc == 4 && std::strcmp (argv[1], "hold") == 0)
        return holdWithoutSharing (argv[2], argv[3]);

    if (argc == 3)
    {
        if (std::strcmp (argv[1], "readonly") == 0)
            return setReadOnly (argv[2]);
        if (std::strcmp (argv[1], "attributes") == 0)
            return printAttributes (argv[2]);
        if (std::strcmp (argv[1], "times") == 0)
            return printTimes (argv[2]);
        if (std::strcmp (argv[1], "window") == 0)
            return printWindow (argv[2]);
    }
    std::fprintf (stderr,
                  "usage: winfile.exe readonly|attributes|times PATH, winfile.exe window TITLE,"
                  " winfile.exe hold PATH MARKER\n");
    return 2;
}
