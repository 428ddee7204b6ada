// The Win32 error the I/O manager reports for an NTSTATUS (RtlNtStatusToDosError),
// with the status's name: the one table behind the framework's
// RtlNtStatusToDosError, the host's results and the names corvane-ctl prints.
// It depends on no layer of the substitute (plain C++17 and <cstdint> only), so
// that each of them, and corvane-ctl's Windows build (MinGW-w64), includes it.
#pragma once

#include <cstdint>

namespace win32_errors {

struct Mapping {
    std::uint32_t status;
    const char* name;
    std::uint32_t error;
    // Several statuses share an error; exactly one of them is marked as the
    // one to report when only the error is known (a Win32 call failed and the
    // thread's last status is not available).
    bool source;
};

// The statuses a user of the instrument can meet, by value.
inline constexpr Mapping kTable[] = {
    {0x00000000, "STATUS_SUCCESS", 0, true},                      // NO_ERROR
    {0x00000102, "STATUS_TIMEOUT", 1460, true},                   // ERROR_TIMEOUT
    {0x00000103, "STATUS_PENDING", 997, true},                    // ERROR_IO_PENDING
    {0x00000105, "STATUS_MORE_ENTRIES", 234, false},              // ERROR_MORE_DATA
    {0x40000000, "STATUS_OBJECT_NAME_EXISTS", 183, false},        // ERROR_ALREADY_EXISTS
    {0x80000005, "STATUS_BUFFER_OVERFLOW", 234, true},            // ERROR_MORE_DATA
    {0x80000006, "STATUS_NO_MORE_FILES", 18, true},               // ERROR_NO_MORE_FILES
    {0x80000011, "STATUS_DEVICE_BUSY", 170, true},                // ERROR_BUSY
    {0x8000001A, "STATUS_NO_MORE_ENTRIES", 259, true},            // ERROR_NO_MORE_ITEMS
    {0xC0000001, "STATUS_UNSUCCESSFUL", 31, true},                // ERROR_GEN_FAILURE
    {0xC0000002, "STATUS_NOT_IMPLEMENTED", 1, false},             // ERROR_INVALID_FUNCTION
    {0xC0000003, "STATUS_INVALID_INFO_CLASS", 87, false},         // ERROR_INVALID_PARAMETER
    {0xC0000004, "STATUS_INFO_LENGTH_MISMATCH", 24, true},        // ERROR_BAD_LENGTH
    {0xC0000005, "STATUS_ACCESS_VIOLATION", 998, true},           // ERROR_NOACCESS
    {0xC0000008, "STATUS_INVALID_HANDLE", 6, true},               // ERROR_INVALID_HANDLE
    {0xC000000D, "STATUS_INVALID_PARAMETER", 87, true},           // ERROR_INVALID_PARAMETER
    {0xC000000E, "STATUS_NO_SUCH_DEVICE", 2, false},              // ERROR_FILE_NOT_FOUND
    {0xC000000F, "STATUS_NO_SUCH_FILE", 2, false},                // ERROR_FILE_NOT_FOUND
    {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST", 1, true},       // ERROR_INVALID_FUNCTION
    {0xC0000011, "STATUS_END_OF_FILE", 38, true},                 // ERROR_HANDLE_EOF
    {0xC0000016, "STATUS_MORE_PROCESSING_REQUIRED", 234, false},  // ERROR_MORE_DATA
    {0xC0000017, "STATUS_NO_MEMORY", 8, true},                    // ERROR_NOT_ENOUGH_MEMORY
    {0xC0000022, "STATUS_ACCESS_DENIED", 5, true},                // ERROR_ACCESS_DENIED
    {0xC0000023, "STATUS_BUFFER_TOO_SMALL", 122, true},           // ERROR_INSUFFICIENT_BUFFER
    {0xC0000024, "STATUS_OBJECT_TYPE_MISMATCH", 6, false},        // ERROR_INVALID_HANDLE
    {0xC0000033, "STATUS_OBJECT_NAME_INVALID", 123, true},        // ERROR_INVALID_NAME
    {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND", 2, true},        // ERROR_FILE_NOT_FOUND
    {0xC0000035, "STATUS_OBJECT_NAME_COLLISION", 183, true},      // ERROR_ALREADY_EXISTS
    {0xC000003A, "STATUS_OBJECT_PATH_NOT_FOUND", 3, true},        // ERROR_PATH_NOT_FOUND
    {0xC000003C, "STATUS_DATA_OVERRUN", 1117, false},             // ERROR_IO_DEVICE
    {0xC000003E, "STATUS_DATA_ERROR", 23, true},                  // ERROR_CRC
    // Not ERROR_DELETE_PENDING (303): opening a file that is being deleted
    // fails with access denied.
    {0xC0000056, "STATUS_DELETE_PENDING", 5, false},            // ERROR_ACCESS_DENIED
    {0xC0000095, "STATUS_INTEGER_OVERFLOW", 534, true},         // ERROR_ARITHMETIC_OVERFLOW
    {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES", 1450, true},  // ERROR_NO_SYSTEM_RESOURCES
    {0xC000009C, "STATUS_DEVICE_DATA_ERROR", 23, false},        // ERROR_CRC
    {0xC000009D, "STATUS_DEVICE_NOT_CONNECTED", 1167, true},    // ERROR_DEVICE_NOT_CONNECTED
    {0xC000009E, "STATUS_DEVICE_POWER_FAILURE", 21, false},     // ERROR_NOT_READY
    {0xC00000A3, "STATUS_DEVICE_NOT_READY", 21, true},          // ERROR_NOT_READY
    {0xC00000B5, "STATUS_IO_TIMEOUT", 121, true},               // ERROR_SEM_TIMEOUT
    {0xC00000BB, "STATUS_NOT_SUPPORTED", 50, true},             // ERROR_NOT_SUPPORTED
    {0xC00000C0, "STATUS_DEVICE_DOES_NOT_EXIST", 55, true},     // ERROR_DEV_NOT_EXIST
    {0xC00000D0, "STATUS_REQUEST_NOT_ACCEPTED", 71, true},      // ERROR_REQ_NOT_ACCEP
    {0xC00000E8, "STATUS_INVALID_USER_BUFFER", 1784, true},     // ERROR_INVALID_USER_BUFFER
    {0xC00000E9, "STATUS_UNEXPECTED_IO_ERROR", 1117, false},    // ERROR_IO_DEVICE
    {0xC0000120, "STATUS_CANCELLED", 995, true},                // ERROR_OPERATION_ABORTED
    {0xC000014B, "STATUS_PIPE_BROKEN", 109, true},              // ERROR_BROKEN_PIPE
    {0xC0000184, "STATUS_INVALID_DEVICE_STATE", 22, true},      // ERROR_BAD_COMMAND
    {0xC0000185, "STATUS_IO_DEVICE_ERROR", 1117, true},         // ERROR_IO_DEVICE
    {0xC0000206, "STATUS_INVALID_BUFFER_SIZE", 1784, false},    // ERROR_INVALID_USER_BUFFER
    {0xC0000225, "STATUS_NOT_FOUND", 1168, true},               // ERROR_NOT_FOUND
    {0xC0000240, "STATUS_REQUEST_ABORTED", 1235, true},         // ERROR_REQUEST_ABORTED
    {0xC00002B6, "STATUS_DEVICE_REMOVED", 1617, true},          // ERROR_DEVICE_REMOVED
    {0xC00002D3, "STATUS_POWER_STATE_INVALID", 21, false},      // ERROR_NOT_READY
};

// What RtlNtStatusToDosError answers for a status it has no mapping for.
inline constexpr std::uint32_t kNoMapping = 317;  // ERROR_MR_MID_NOT_FOUND

// The row of a status; null when the table does not know it.
inline const Mapping* rowOf(std::uint32_t status)
{
    for (const Mapping& row : kTable) {
        if (row.status == status) {
            return &row;
        }
    }
    return nullptr;
}

inline std::uint32_t errorOf(std::uint32_t status)
{
    const Mapping* row = rowOf(status);
    return row ? row->error : kNoMapping;
}

// The row marked as the source of an error; null for an error no status maps to.
inline const Mapping* sourceOf(std::uint32_t error)
{
    for (const Mapping& row : kTable) {
        if (row.source && row.error == error) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace win32_errors
