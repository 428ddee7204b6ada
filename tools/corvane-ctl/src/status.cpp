/*
 * Translates between NTSTATUS values, their names and Win32 errors by looking them up in the
 * shared win32_errors table.
 */
#include "status.h"

#include <cstdio>

#include "status/win32_errors.h"

namespace corvane::ctl {

std::string statusHex(uint32_t status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

std::string statusName(uint32_t status)
{
    if (const auto* row = win32_errors::rowOf(status)) return row->name;
    return "STATUS_" + statusHex(status);
}

bool statusFromName(const std::string& name, uint32_t& status)
{
    // rfind from position 0 tests just the prefix, so PENDING and STATUS_PENDING find the same
    // row. status is left untouched when no row matches.
    const std::string full = name.rfind("STATUS_", 0) == 0 ? name : "STATUS_" + name;
    for (const auto& row : win32_errors::kTable) {
        if (full == row.name) {
            status = row.status;
            return true;
        }
    }
    return false;
}

uint32_t statusFromWin32(uint32_t error)
{
    const auto* row = win32_errors::sourceOf(error);
    return row ? row->status : nt::Unsuccessful;
}

}  // namespace corvane::ctl
