// NTSTATUS values the tool names when it prints a result.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::ctl {

namespace nt {
constexpr uint32_t Success = 0x00000000;
constexpr uint32_t Pending = 0x00000103;
constexpr uint32_t Cancelled = 0xC0000120;
constexpr uint32_t NotFound = 0xC0000225;
constexpr uint32_t IoTimeout = 0xC00000B5;
constexpr uint32_t Unsuccessful = 0xC0000001;
}  // namespace nt

namespace win32 {
constexpr uint32_t Success = 0;
constexpr uint32_t IoPending = 997;
constexpr uint32_t OperationAborted = 995;
constexpr uint32_t NotFound = 1168;
}  // namespace win32

// "STATUS_BUFFER_TOO_SMALL" for 0xC0000023; a status the table does not know
// is named by its value ("STATUS_0xC0001234") so that it is never mistaken for
// a known one.
std::string statusName(uint32_t status);

// "0x" and eight upper-case hex digits.
std::string statusHex(uint32_t status);

// The NTSTATUS for a name with or without the STATUS_ prefix; false if unknown.
bool statusFromName(const std::string& name, uint32_t& status);

// Success and informational statuses (severity bits 00 and 01).
inline bool ntSuccess(uint32_t status)
{
    return static_cast<int32_t>(status) >= 0;
}

// The NTSTATUS behind a Win32 error, for when the Windows back end has only
// the error; Unsuccessful for an error no status maps to.
uint32_t statusFromWin32(uint32_t error);

}  // namespace corvane::ctl
