// A named-pipe server that never writes: a client's reads on the pipe stay
// pending until they are cancelled, which lets the Windows back end's
// pending-operation paths run under Wine with no instrument attached.
//
//   ctl-pipe-server NAME READY-FILE CLIENTS
//
// Creates \\.\pipe\NAME, then creates READY-FILE so that the caller knows it
// may connect, serves CLIENTS clients (at most 8) one after another and exits
// when the last one has gone.
#include <windows.h>

#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4) return 2;
    const int clients = _wtoi(argv[3]);
    if (clients < 1 || clients > 8) return 2;
    const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + argv[1];
    // One instance per client, all listening before the first one connects,
    // so that a client never finds the pipe busy.
    std::vector<HANDLE> pipes;
    for (int client = 0; client < clients; ++client) {
        const HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                             static_cast<DWORD>(clients), 4096, 4096, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return 1;
        pipes.push_back(pipe);
    }
    const HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(ready);
    for (const HANDLE pipe : pipes) {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
        // Whatever the client writes is taken and dropped; a failed read means it has gone.
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
        }
        CloseHandle(pipe);
    }
    return 0;
}
