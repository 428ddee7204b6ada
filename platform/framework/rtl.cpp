// Run-time library string and memory helpers.
#include <ntddk.h>

#include <algorithm>
#include <cstring>

#include "status/win32_errors.h"

// Borrows the source's characters and copies nothing, so the source must outlive the destination.
// Both lengths are in bytes: "abc" gives Length 6 and MaximumLength 8, the extra two being the
// terminator. A null source gives a null buffer with both lengths 0.
extern "C" void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source)
{
    destination->Buffer = const_cast<PWSTR>(source);
    if (source == nullptr) {
        destination->Length = 0;
        destination->MaximumLength = 0;
        return;
    }
    size_t units = 0;
    while (source[units] != 0) {
        ++units;
    }
    // The counted string is limited to what a USHORT of bytes can say.
    units = std::min<size_t>(units, 0x7FFE);
    destination->Length = static_cast<USHORT>(units * sizeof(WCHAR));
    destination->MaximumLength = static_cast<USHORT>(destination->Length + sizeof(WCHAR));
}

// The destination must already have its Buffer and MaximumLength set: they bound the copy, and a
// longer source is cut without any report.
extern "C" void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source)
{
    if (source == nullptr) {
        destination->Length = 0;
        return;
    }
    USHORT bytes = std::min(source->Length, destination->MaximumLength);
    std::memmove(destination->Buffer, source->Buffer, bytes);
    destination->Length = bytes;
    // The terminator is added only if it fits and is not counted in Length. Six bytes copied into
    // a MaximumLength of 8 get a zero at index 3; into 6, none.
    if (bytes + sizeof(WCHAR) <= destination->MaximumLength) {
        destination->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

// Only a to z are folded; other characters compare as they are, even when case is ignored.
static WCHAR upcase(WCHAR c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<WCHAR>(c - 'a' + 'A') : c;
}

extern "C" BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive)
{
    if (a->Length != b->Length) {
        return FALSE;
    }
    for (size_t i = 0; i < a->Length / sizeof(WCHAR); ++i) {
        WCHAR x = a->Buffer[i];
        WCHAR y = b->Buffer[i];
        if (caseInsensitive) {
            x = upcase(x);
            y = upcase(y);
        }
        if (x != y) {
            return FALSE;
        }
    }
    return TRUE;
}

// The result is the number of leading bytes that match, not an ordering: equal blocks give length.
extern "C" SIZE_T RtlCompareMemory(const void* source1, const void* source2, SIZE_T length)
{
    auto a = static_cast<const unsigned char*>(source1);
    auto b = static_cast<const unsigned char*>(source2);
    SIZE_T same = 0;
    while (same < length && a[same] == b[same]) {
        ++same;
    }
    return same;
}

// The same table the I/O manager completes user requests with.
extern "C" ULONG RtlNtStatusToDosError(NTSTATUS status)
{
    return win32_errors::errorOf(static_cast<std::uint32_t>(status));
}
