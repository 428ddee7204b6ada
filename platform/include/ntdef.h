/* Base types of the kernel, with their 64-bit Windows sizes: ULONG and LONG
   are 32 bits, pointers and ULONG_PTR 64. */
#ifndef CORVANE_NTDEF_H
#define CORVANE_NTDEF_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sal.h>
#include <guiddef.h>

#ifdef __cplusplus
#define CORVANE_BEGIN_C extern "C" {
#define CORVANE_END_C }
#else
#define CORVANE_BEGIN_C
#define CORVANE_END_C
#endif

#ifndef __declspec
/* Every __declspec vanishes, whatever its argument: __declspec(align(16)) has no effect, while
   DECLSPEC_ALIGN(16) does align. */
#define __declspec(x)
#endif
#ifndef __stdcall
#define __stdcall
#endif
#ifndef __cdecl
#define __cdecl
#endif
#define NTAPI
#define NTSYSAPI
#define NTKERNELAPI
#define NTHALAPI
#define NTSYSCALLAPI
#define WINAPI
#define FASTCALL
#define DECLSPEC_NOINLINE __attribute__((noinline))
#define DECLSPEC_ALIGN(x) __attribute__((aligned(x)))
/* Members the 64-bit headers start on a pointer boundary. */
#define POINTER_ALIGNMENT DECLSPEC_ALIGN(8)
/* Only a hint to inline, not a demand; being static, each translation unit gets its own copy. */
#define FORCEINLINE static inline
#define INIT_SECTION
#define PAGE_SECTION

#ifndef VOID
#define VOID void
#endif
typedef char CHAR;
/* Explicitly signed, whereas the sign of CHAR is up to the platform's plain char. */
typedef signed char CCHAR;
typedef unsigned char UCHAR;
typedef short SHORT;
typedef short CSHORT;
typedef unsigned short USHORT;
/* Built on int because long is 8 bytes on 64-bit Linux. */
typedef int LONG;
typedef unsigned int ULONG;
typedef int INT;
typedef unsigned int UINT;
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;
typedef signed char INT8;
typedef unsigned char UINT8;
typedef short INT16;
typedef unsigned short UINT16;
typedef int INT32;
typedef unsigned int UINT32;
typedef long long INT64;
typedef unsigned long long UINT64;
typedef int LONG32;
typedef unsigned int ULONG32;
typedef long long LONG64;
typedef unsigned long long ULONG64;
typedef unsigned long long DWORD64;
typedef unsigned int DWORD;
typedef unsigned short WORD;
typedef unsigned char BYTE;
typedef long long LONG_PTR;
typedef unsigned long long ULONG_PTR;
typedef long long INT_PTR;
typedef unsigned long long UINT_PTR;
typedef ULONG_PTR SIZE_T;
typedef LONG_PTR SSIZE_T;
typedef ULONG_PTR KAFFINITY;
/* One byte wide, so a flag test must be reduced to 0 or 1 before it is stored: (x & 0x100) would
   be cut to 0. BOOL below is a full int. */
typedef UCHAR BOOLEAN;
typedef int BOOL;
typedef void* PVOID;
typedef const void* PCVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
/* Signed, so that NT_SUCCESS can tell success from failure by the sign alone. */
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;
typedef ULONG LOGICAL;

/* WCHAR is a UTF-16 code unit. Kernel code is built with a 16-bit wchar_t so
   that L"..." literals fit; the substitute itself is not. */
#if defined(__SIZEOF_WCHAR_T__) && __SIZEOF_WCHAR_T__ == 2
typedef wchar_t WCHAR;
#elif defined(__cplusplus)
/* A distinct type in C++, not an alias of unsigned short: u"..." literals fit it, and a USHORT
   pointer needs a cast. */
typedef char16_t WCHAR;
#else
typedef unsigned short WCHAR;
#endif

typedef CHAR *PCHAR, *PSTR, *LPSTR;
typedef const CHAR *PCSTR, *LPCSTR;
typedef UCHAR* PUCHAR;
typedef const UCHAR* PCUCHAR;
typedef SHORT* PSHORT;
typedef USHORT* PUSHORT;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef const ULONG* PCULONG;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef ULONG64* PULONG64;
typedef LONG64* PLONG64;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef BOOLEAN* PBOOLEAN;
typedef DWORD* PDWORD;
typedef WORD* PWORD;
typedef BYTE* PBYTE;
typedef WCHAR *PWCHAR, *PWSTR, *LPWSTR;
typedef const WCHAR *PCWCH, *PCWSTR, *LPCWSTR;
typedef NTSTATUS* PNTSTATUS;
typedef ACCESS_MASK* PACCESS_MASK;
typedef void* PVOID64;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void*)0)
#endif
#endif

/* The top two bits hold the severity. STATUS_PENDING (0x103) is not negative and so counts as
   success. A warning such as 0x80000005 is negative and fails this test, yet it is not NT_ERROR
   either, since its top bits give 2 and not 3. */
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define DBG_UNREFERENCED_PARAMETER(P) ((void)(P))
#define DBG_UNREFERENCED_LOCAL_VARIABLE(V) ((void)(V))
#define ARGUMENT_PRESENT(A) (((PVOID)(A)) != NULL)

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
/* The bytes from the start of the structure to the end of the field: for MaximumLength in
   UNICODE_STRING, offset 2 + size 2 = 4. */
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
/* For true arrays only. A pointer compiles too but gives a wrong count: a UCHAR* yields 8 / 1 = 8. */
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
/* Steps back in bytes from a member to the structure around it: a field at offset 16 and address
   0x1010 give 0x1000. A null address does not give null unless the offset is 0, so test it
   beforehand. */
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))

#ifdef __cplusplus
#define C_ASSERT(e) static_assert(e, #e)
#else
#define C_ASSERT(e) _Static_assert(e, #e)
#endif

/* The 64-bit Windows data model, whatever the host's: records and URBs keep
   the sizes the driver and user-mode software rely on. */
C_ASSERT(sizeof(LONG) == 4 && sizeof(ULONG) == 4);
C_ASSERT(sizeof(USHORT) == 2 && sizeof(WCHAR) == 2);
C_ASSERT(sizeof(LONGLONG) == 8 && sizeof(ULONG_PTR) == 8 && sizeof(SIZE_T) == 8);
/* Stops a 32-bit build, where pointers would no longer match the 8-byte ULONG_PTR. */
C_ASSERT(sizeof(void*) == 8);

/* The halves overlay QuadPart in little-endian order: 0x100000002 has LowPart 2 and HighPart 1.
   HighPart is signed and carries the sign, so -1 reads as LowPart 0xFFFFFFFF and HighPart -1. */
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

/* Counting bytes makes "abc" a Length of 6, and a USHORT limits the text to 32767 units. Buffer
   need not be terminated, so code must go by Length. */
typedef struct _UNICODE_STRING {
    USHORT Length;        /* in bytes, without a terminator */
    USHORT MaximumLength; /* in bytes */
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

/* Embedded in the records it links; CONTAINING_RECORD leads from an entry back to its record. In
   the kernel's convention an empty list is a head whose two links point to itself, not null. */
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#include <ntstatus.h>

#endif
