// A named-pipe server that never writes: a client's reads on the pipe stay
// pending until they are cancelled, which lets the Windows back end's
// pending-operation paths run under Wine with no instrument attached.
//
//   ctl-pipe-server NAME READY-FILE
//
// Creates \\.\pipe\NAME, then creates READY-FILE so that the caller knows it
// may connect, serves one client and exits when that client has gone.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + argv[1];
    const HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                         0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    const HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(ready);
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
    // Whatever the client writes is taken and dropped; a failed read means it has gone.
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
    }
    CloseHandle(pipe);
    return 0;
}
