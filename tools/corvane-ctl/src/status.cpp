#include "status.h"

#include <cstdio>

namespace corvane::ctl {
namespace {

struct NamedStatus {
    uint32_t value;
    const char* name;
};

// Documented values; only those a user of this device can meet.
constexpr NamedStatus kStatuses[] = {
    {0x00000000, "STATUS_SUCCESS"},
    {0x00000102, "STATUS_TIMEOUT"},
    {0x00000103, "STATUS_PENDING"},
    {0x80000005, "STATUS_BUFFER_OVERFLOW"},
    {0x80000011, "STATUS_DEVICE_BUSY"},
    {0x8000001A, "STATUS_NO_MORE_ENTRIES"},
    {0xC0000001, "STATUS_UNSUCCESSFUL"},
    {0xC0000002, "STATUS_NOT_IMPLEMENTED"},
    {0xC0000004, "STATUS_INFO_LENGTH_MISMATCH"},
    {0xC0000008, "STATUS_INVALID_HANDLE"},
    {0xC000000D, "STATUS_INVALID_PARAMETER"},
    {0xC000000E, "STATUS_NO_SUCH_DEVICE"},
    {0xC000000F, "STATUS_NO_SUCH_FILE"},
    {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"},
    {0xC0000011, "STATUS_END_OF_FILE"},
    {0xC0000017, "STATUS_NO_MEMORY"},
    {0xC0000022, "STATUS_ACCESS_DENIED"},
    {0xC0000023, "STATUS_BUFFER_TOO_SMALL"},
    {0xC0000033, "STATUS_OBJECT_NAME_INVALID"},
    {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {0xC000003A, "STATUS_OBJECT_PATH_NOT_FOUND"},
    {0xC000003C, "STATUS_DATA_OVERRUN"},
    {0xC000003E, "STATUS_DATA_ERROR"},
    {0xC0000056, "STATUS_DELETE_PENDING"},
    {0xC0000095, "STATUS_INTEGER_OVERFLOW"},
    {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES"},
    {0xC000009C, "STATUS_DEVICE_DATA_ERROR"},
    {0xC000009D, "STATUS_DEVICE_NOT_CONNECTED"},
    {0xC000009E, "STATUS_DEVICE_POWER_FAILURE"},
    {0xC00000A3, "STATUS_DEVICE_NOT_READY"},
    {0xC00000B5, "STATUS_IO_TIMEOUT"},
    {0xC00000BB, "STATUS_NOT_SUPPORTED"},
    {0xC00000C0, "STATUS_DEVICE_DOES_NOT_EXIST"},
    {0xC00000E8, "STATUS_INVALID_USER_BUFFER"},
    {0xC00000E9, "STATUS_UNEXPECTED_IO_ERROR"},
    {0xC0000120, "STATUS_CANCELLED"},
    {0xC000014B, "STATUS_PIPE_BROKEN"},
    {0xC0000184, "STATUS_INVALID_DEVICE_STATE"},
    {0xC0000185, "STATUS_IO_DEVICE_ERROR"},
    {0xC0000206, "STATUS_INVALID_BUFFER_SIZE"},
    {0xC0000225, "STATUS_NOT_FOUND"},
    {0xC0000240, "STATUS_REQUEST_ABORTED"},
    {0xC00002B6, "STATUS_DEVICE_REMOVED"},
    {0xC00002D3, "STATUS_POWER_STATE_INVALID"},
};

struct Win32ToStatus {
    uint32_t error;
    uint32_t status;
};

// The inverse of the I/O manager's mapping, for the errors that have one
// obvious source status.
constexpr Win32ToStatus kWin32[] = {
    {0, 0x00000000},    {1, 0xC0000010},    {2, 0xC0000034},    {3, 0xC000003A},
    {5, 0xC0000022},    {6, 0xC0000008},    {8, 0xC0000017},    {21, 0xC00000A3},
    {22, 0xC0000184},   {23, 0xC000003E},   {31, 0xC0000001},   {38, 0xC0000011},   {50, 0xC00000BB},
    {87, 0xC000000D},   {121, 0xC00000B5},  {122, 0xC0000023},  {234, 0x80000005},
    {303, 0xC0000056},  {995, 0xC0000120},  {997, 0x00000103},  {1117, 0xC0000185},
    {1167, 0xC000009D}, {1168, 0xC0000225}, {1450, 0xC000009A}, {1460, 0x00000102},
};

}  // namespace

std::string statusHex(uint32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

std::string statusName(uint32_t status) {
    for (const auto& entry : kStatuses)
        if (entry.value == status) return entry.name;
    return "STATUS_" + statusHex(status);
}

bool statusFromName(const std::string& name, uint32_t& status) {
    const std::string full = name.rfind("STATUS_", 0) == 0 ? name : "STATUS_" + name;
    for (const auto& entry : kStatuses) {
        if (full == entry.name) {
            status = entry.value;
            return true;
        }
    }
    return false;
}

uint32_t statusFromWin32(uint32_t error) {
    for (const auto& entry : kWin32)
        if (entry.error == error) return entry.status;
    return nt::Unsuccessful;
}

}  // namespace corvane::ctl
