/* The kernel headers compile as C as well as C++, with the 64-bit Windows
   sizes that records and URBs rely on. */
#include <initguid.h>
#include <ntddk.h>
#include <wdf.h>

_Static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "ULONG and LONG are 32 bits");
_Static_assert(sizeof(PVOID) == 8 && sizeof(ULONG_PTR) == 8 && sizeof(SIZE_T) == 8, "pointers are 64 bits");
_Static_assert(sizeof(WCHAR) == 2, "WCHAR is a UTF-16 code unit");
_Static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER");
_Static_assert(sizeof(UNICODE_STRING) == 16, "UNICODE_STRING");
_Static_assert(sizeof(LIST_ENTRY) == 16, "LIST_ENTRY");
_Static_assert(sizeof(GUID) == 16, "GUID");
_Static_assert(sizeof(MDL) == 48, "MDL");
_Static_assert(sizeof(IO_STATUS_BLOCK) == 16, "IO_STATUS_BLOCK");
_Static_assert(sizeof(WDF_OBJECT_ATTRIBUTES) == 56, "WDF_OBJECT_ATTRIBUTES");

DEFINE_GUID(GUID_HEADERS_IN_C, 0x12345678, 0x1234, 0x5678, 0x90, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67);

typedef struct _C_CONTEXT {
    ULONG Value;
} C_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(C_CONTEXT, CGetContext)

ULONG ToyHeadersInC(WDFOBJECT Object)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, C_CONTEXT);
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    LIST_ENTRY head;
    InitializeListHead(&head);
    return CGetContext(Object)->Value + queue.Settings.Parallel.NumberOfPresentedRequests +
           (IsListEmpty(&head) ? 1 : 0) + attributes.Size + GUID_HEADERS_IN_C.Data1;
}
