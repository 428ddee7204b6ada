/* Kernel services of the I/O manager, memory manager, HAL and run-time
   library that WDM drivers use. */
#ifndef CORVANE_WDM_H
#define CORVANE_WDM_H

#include <ntdef.h>

CORVANE_BEGIN_C

/* ---- IRQL ---- */
typedef UCHAR KIRQL, *PKIRQL;
/* PASSIVE_LEVEL and LOW_LEVEL are both 0, just as 14 and 15 below have two names each. Comparisons
   work with either name, but a switch that lists both names of a pair does not compile. */
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define CLOCK_LEVEL 13
#define IPI_LEVEL 14
#define POWER_LEVEL 14
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15

KIRQL KeGetCurrentIrql(void);
/* OldIrql receives the level in force before the raise. The caller keeps it and hands it to
   KeLowerIrql, so that nested raises unwind in reverse order. */
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(void);

/* Checks that pageable code runs at PASSIVE_LEVEL (reported by the checker). */
void PlatformPagedCodeCheck(const char* Function);
void PlatformAssertFailed(const char* Expression, const char* File, int Line);
/* __func__ is expanded where the macro is used, so the check names the routine that contains it.
   It can therefore stand only inside a function body. */
#define PAGED_CODE() PlatformPagedCodeCheck(__func__)
#define PAGED_CODE_LOCKED() ((void)0)
/* The condition is evaluated once and in every build, since no build switch surrounds the macro.
   The whole is a void expression, so it also fits after a comma or in a conditional. */
#define ASSERT(e) ((e) ? (void)0 : PlatformAssertFailed(#e, __FILE__, __LINE__))
#define NT_ASSERT(e) ASSERT(e)
/* The message m is dropped by the preprocessor and never evaluated; a failure reports the text of
   the condition instead. */
#define ASSERTMSG(m, e) ASSERT(e)
/* The arguments vanish before compilation, so a side effect inside them does not happen. Callers
   wrap the format and its values in a second pair of parentheses, because the macro takes one
   argument. */
#define KdPrint(a) ((void)0)
#define KdPrintEx(a) ((void)0)
#define KdBreakPoint() ((void)0)
#define DbgBreakPoint() ((void)0)

/* ---- processor modes, pools ---- */
typedef CCHAR KPROCESSOR_MODE;
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

/* A cache-aligned type is its base type plus 4: PagedPool 1 gives 5, and NonPagedPoolNx 512 gives
   516. NonPagedPool and NonPagedPoolExecute are the same value, so code cannot tell which of them
   was asked for. */
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    MaxPoolType = 7,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516
} POOL_TYPE;

typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_REQUIRED_START 0x0000000000000001ULL
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
/* ExAllocatePool2 hands out zeroed memory unless this flag is given; with it the caller must write
   every byte before reading it. */
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

/* ---- memory, MDLs ---- */
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12L
/* Keeps the low 12 bits of the address: 0x12345 gives 0x345. PAGE_ALIGN keeps the rest, 0x12000,
   so the two add up to the address again. */
#define BYTE_OFFSET(Va) ((ULONG)((LONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~((ULONG_PTR)PAGE_SIZE - 1)))
/* Adding PAGE_SIZE - 1 before masking rounds up without moving exact multiples: 1 gives 0x1000,
   0x1000 stays 0x1000, and 0 stays 0. */
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~((ULONG_PTR)PAGE_SIZE - 1))
/* Counts the pages a buffer touches, not just those its size would fill. Whole pages of Size are
   counted first; the offset in the first page and the rest of Size are then added and rounded up.
   Two bytes at 0x1FFF give 0 + ((0xFFF + 2 + 0xFFF) >> 12) = 2. A zero size gives 0 on a page
   boundary and 1 elsewhere. */
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size)   \
    ((ULONG)((((ULONG_PTR)(Size)) >> PAGE_SHIFT) + \
             ((BYTE_OFFSET(Va) + ((ULONG_PTR)(Size) & (PAGE_SIZE - 1)) + (PAGE_SIZE - 1)) >> PAGE_SHIFT)))

typedef ULONG PFN_NUMBER, *PPFN_NUMBER;
struct _EPROCESS;
typedef struct _EPROCESS* PEPROCESS;

/* Describes ByteCount bytes that begin ByteOffset bytes into the page at StartVa; Next chains
   further pieces of the same transfer. The page frame numbers are not a member: they follow the
   structure in memory, so copying an MDL by assignment leaves them behind. */
typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PEPROCESS Process;
    /* Read it only when MdlFlags has MDL_MAPPED_TO_SYSTEM_VA or MDL_SOURCE_IS_NONPAGED_POOL, the
       test MmGetSystemAddressForMdlSafe makes. */
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;
typedef MDL* PMDLX;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_LOCKED_PAGE_TABLES 0x0100
/* Same bit as MDL_LOCKED_PAGE_TABLES, so a test for one name also answers for the other. */
#define MDL_PARENT_MAPPED_SYSTEM_VA 0x0100
#define MDL_FREE_EXTRA_PTES 0x0200
#define MDL_DESCRIBES_AWE 0x0400
#define MDL_IO_SPACE 0x0800
#define MDL_NETWORK_HEADER 0x1000
#define MDL_MAPPING_CAN_FAIL 0x2000
#define MDL_ALLOCATED_MUST_SUCCEED 0x4000
/* Falls on the sign bit of the 16-bit MdlFlags, so a flag word that holds it reads as negative.
   Test flags with a mask rather than by comparing the whole word. */
#define MDL_INTERNAL 0x8000
#define MDL_MAPPING_FLAGS                                                                                     \
    (MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL_HAS_BEEN_MAPPED | \
     MDL_PARENT_MAPPED_SYSTEM_VA | MDL_IO_SPACE)

typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached,
    MmNonCachedUnordered,
    MmUSWCCached,
    MmMaximumCacheType,
    MmNotMapped = -1
} MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
/* This bit and the next are OR-ed into the Priority argument of the mapping calls. They lie far
   above the priority values 0, 16 and 32, so both parts can be told apart. */
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

/* Rebuilds the address the buffer was described with: StartVa 0x12000 and ByteOffset 0x345 give
   0x12345. That address belongs to the context of the buffer's owner; for access from any context
   use MmGetSystemAddressForMdlSafe. */
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
#define MmGetMdlBaseVa(Mdl) ((Mdl)->StartVa)
/* Adding 1 steps over one whole MDL, to the frame numbers stored right behind it. */
#define MmGetMdlPfnArray(Mdl) ((PPFN_NUMBER)((Mdl) + 1))
/* Reuses an existing system address and maps the pages only when neither flag is set.
   BugCheckOnFailure is FALSE, so a failed mapping comes back as NULL and the caller must check for
   it. Mdl is evaluated more than once, so pass no expression with side effects. */
#define MmGetSystemAddressForMdlSafe(Mdl, Priority)                              \
    (((Mdl)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) \
         ? ((Mdl)->MappedSystemVa)                                               \
         : MmMapLockedPagesSpecifyCache((Mdl), KernelMode, MmCached, NULL, FALSE, (Priority)))
/* Undoes only a mapping made through a partial MDL; for another MDL it does nothing. The do/while
   makes it one statement, so it works in an if/else without braces. */
#define MmPrepareMdlForReuse(Mdl)                                   \
    do {                                                            \
        if (((Mdl)->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) != 0) { \
            MmUnmapLockedPages((Mdl)->MappedSystemVa, (Mdl));       \
        }                                                           \
    } while (0)

struct _IRP;
typedef struct _IRP IRP, *PIRP;

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp);
void IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length);
void IoFreeMdl(PMDL Mdl);
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority);
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);

/* ---- run-time library ---- */
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
/* The one to use when source and destination may overlap; RtlCopyMemory is memcpy, which does not
   allow that. */
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
/* Length comes before Fill here, the reverse of memset. Both are integers, so swapped arguments
   compile without complaint. */
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlSecureZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlEqualMemory(a, b, Length) (memcmp((a), (b), (Length)) == 0)
/* Returns how many leading bytes match, not an ordering as memcmp does. Two blocks are equal when
   the result is Length. */
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);
/* Stores a pointer to SourceString and copies no characters, so the source must outlive
   DestinationString. */
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
/* Copies into the buffer DestinationString already has and cuts the text at its MaximumLength, so
   that field must be set beforehand. */
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
ULONG RtlNtStatusToDosError(NTSTATUS Status);

/* Length leaves out the terminator and MaximumLength includes it: for L"ab" with 2-byte characters
   they are 4 and 6. The macro makes two declarations, and the string points into the first, so
   both live in the same scope. */
#define DECLARE_CONST_UNICODE_STRING(_var, _string) \
    const WCHAR _var##_buffer[] = _string;          \
    const UNICODE_STRING _var = {sizeof(_string) - sizeof(WCHAR), sizeof(_string), (PWSTR)_var##_buffer}
/* Works on a literal or an array only; for a pointer, sizeof would give the size of the pointer
   and so a wrong length. */
#define RTL_CONSTANT_STRING(s)                            \
    {                                                     \
        sizeof(s) - sizeof((s)[0]), sizeof(s), (PWSTR)(s) \
    }

/* ---- lists ---- */
FORCEINLINE void InitializeListHead(PLIST_ENTRY ListHead)
{
    /* An empty list is a head whose two links point to itself. The insert and remove functions
       rely on this ring and test no link for NULL, so a merely zeroed head is not usable. */
    ListHead->Flink = ListHead->Blink = ListHead;
}

FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead)
{
    return (BOOLEAN)(ListHead->Flink == ListHead);
}

/* Needs no list head, since the neighbours are joined directly. Returns TRUE when the list is now
   empty: both neighbours are then the head itself. The removed entry keeps its old links, so
   removing it again would write to its former neighbours. */
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    PLIST_ENTRY Blink = Entry->Blink;
    PLIST_ENTRY Flink = Entry->Flink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return (BOOLEAN)(Flink == Blink);
}

/* On an empty list this returns ListHead itself, not NULL, so call IsListEmpty first. Together
   with InsertTailList it gives first-in, first-out order. */
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Flink;
    PLIST_ENTRY Flink = Entry->Flink;
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}

/* Mirror image of RemoveHeadList, with the same result on an empty list: ListHead comes back. */
FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Blink;
    PLIST_ENTRY Blink = Entry->Blink;
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}

FORCEINLINE void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    /* In an empty list this is the head itself, so the store to Blink->Flink below sets the head's
       forward link without a special case. */
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}

FORCEINLINE void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

/* ListToAppend is the first entry of a ring that has no head of its own. Passing a real list head
   would link that head in as if it were an entry. */
FORCEINLINE void AppendTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListToAppend)
{
    PLIST_ENTRY ListEnd = ListHead->Blink;
    ListHead->Blink->Flink = ListToAppend;
    /* The last entry of the appended ring is found through ListToAppend->Blink, here and in the
       next statement, so that link may be overwritten only at the end. */
    ListHead->Blink = ListToAppend->Blink;
    ListToAppend->Blink->Flink = ListHead;
    ListToAppend->Blink = ListEnd;
}

FORCEINLINE void PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry)
{
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

/* Returns NULL when the list is empty. Singly linked lists end in NULL rather than in a ring, so a
   zeroed head is a valid empty list here. */
FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead)
{
    PSINGLE_LIST_ENTRY First = ListHead->Next;
    if (First != NULL) {
        ListHead->Next = First->Next;
    }
    return First;
}

/* ---- interlocked operations ---- */
FORCEINLINE LONG InterlockedIncrement(LONG volatile* Addend)
{
    /* Returns the new value, as InterlockedDecrement does, so the caller that drops a count to
       zero can recognise it from the result. */
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedDecrement(LONG volatile* Addend)
{
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchange(LONG volatile* Target, LONG Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
/* Returns the value before the addition, while InterlockedAdd returns the sum: for 5 plus 3 this
   gives 5 and InterlockedAdd gives 8. */
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value)
{
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAdd(LONG volatile* Addend, LONG Value)
{
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
/* Returns the bits as they were before, so of several callers setting one flag only the first sees
   it clear. InterlockedAnd also returns the old value. */
FORCEINLINE LONG InterlockedOr(LONG volatile* Target, LONG Value)
{
    return __atomic_fetch_or(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAnd(LONG volatile* Target, LONG Value)
{
    return __atomic_fetch_and(Target, Value, __ATOMIC_SEQ_CST);
}
/* Returns the value found in Destination, and the exchange took place exactly when that equals the
   comparand passed in. The built-in writes the found value into the local Comparand on failure; on
   success the two are equal already, so returning Comparand serves both cases. */
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
FORCEINLINE LONG64 InterlockedAdd64(LONG64 volatile* Addend, LONG64 Value)
{
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
/* As InterlockedCompareExchange, for pointers. Exchange comes before Comparand, and two swapped
   pointers would still compile. */
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}

/* ---- time ---- */
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
/* Counts in units of 100 nanoseconds, so one millisecond is 10000. The clock can be set while the
   system runs; measure intervals with KeQueryInterruptTime. */
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
ULONGLONG KeQueryInterruptTime(void);

/* ---- power ---- */
typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    /* D0 has the value 1, not 0, so a zeroed variable reads as unspecified rather than as fully
       powered. The system states below are shifted in the same way: PowerSystemSleeping1 is 2. */
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
    PowerActionDisplayOff
} POWER_ACTION,
    *PPOWER_ACTION;

/* ---- I/O manager ---- */
typedef struct _IO_STATUS_BLOCK {
    /* Status and Pointer share storage, so only the member written last holds a meaningful value. */
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

#define IO_NO_INCREMENT 0
#define IO_CD_ROM_INCREMENT 1
#define IO_DISK_INCREMENT 1
#define IO_KEYBOARD_INCREMENT 6
#define IO_MAILSLOT_INCREMENT 2
#define IO_MOUSE_INCREMENT 6
#define IO_NAMED_PIPE_INCREMENT 2
#define IO_NETWORK_INCREMENT 2
#define IO_PARALLEL_INCREMENT 1
#define IO_SERIAL_INCREMENT 2
#define IO_SOUND_INCREMENT 8
#define IO_VIDEO_INCREMENT 1

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_PNP 0x1b
/* Equal to IRP_MJ_PNP and itself a valid index, so a table of handlers needs one entry more than
   this value. */
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

/* Packs four fields: type from bit 16, access in bits 14 and 15, function in bits 2 to 13, method
   in bits 0 and 1. Type 0x22, function 0x800, METHOD_BUFFERED and FILE_ANY_ACCESS give 0x220000 |
   0x2000 = 0x222000. Nothing is masked, so a function above 0xFFF would spill into the access
   bits. */
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode & 0xffff0000)) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)(ctrlCode & 3))
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
/* Comes to 0x20019, and KEY_WRITE to 0x20006. */
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & (~SYNCHRONIZE))
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
#define KEY_ALL_ACCESS 0xF003F
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

struct _DEVICE_OBJECT;
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
struct _FILE_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
struct _DRIVER_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
struct _IO_STACK_LOCATION;
typedef struct _IO_STACK_LOCATION IO_STACK_LOCATION, *PIO_STACK_LOCATION;

/* A function type, not a pointer, so a driver can declare its routine with it and have the
   signature checked. The pointer type follows separately, and the other callbacks here come in the
   same pairs. */
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef void DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;

typedef struct _DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PVOID DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    /* Indexed directly by an IRP_MJ_ code. The + 1 makes room for the highest code, 0x1b, which
       gives 28 entries. */
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

CORVANE_END_C

#endif
