// Memory objects: WdfMemory*.
#include <wdf.h>

#include <cstring>

#include "framework/create.h"
#include "framework/device.h"
#include "framework/entry.h"
#include "framework/memory.h"

using namespace fw;

// Creates memory objects, either with a buffer of their own or around one the caller supplies, and
// copies bytes in and out of them. Both creators clear the output handle first and fill it once
// createForDriver has succeeded, so a failure leaves it null. The copy calls resolve the handle,
// check the IRQL against whether the memory is paged, check the range, and then copy.
extern "C" NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE poolType, ULONG poolTag,
                                    size_t bufferSize, WDFMEMORY* memory, PVOID* buffer)
{
    Kernel& k = Kernel::require(__func__);
    // Bit 0 of the pool type marks paged pool: PagedPool is 1, while NonPagedPool is 0 and
    // NonPagedPoolNx is 512, both with the bit clear.
    bool paged = (poolType & 1) != 0;
    requireIrqlAtMost(paged ? PASSIVE_LEVEL : DISPATCH_LEVEL, __func__);
    *memory = nullptr;
    if (buffer) {
        *buffer = nullptr;
    }
    std::uint32_t tag = poolTag;
    // A tag of 0 means the caller gave none, so the default from the driver's config is used if a
    // driver object exists.
    if (tag == 0) {
        if (auto d = std::dynamic_pointer_cast<Driver>(k.driverObject())) {
            tag = d->config.DriverPoolTag;
        }
    }
    checkPoolTag(k, tag, "WDFMEMORY", bufferSize, __func__);
    if (bufferSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (k.shouldFail(checks::FaultCategory::Allocation, __func__, CALL_SITE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::shared_ptr<Memory> m;
    NTSTATUS status = createForDriver(k, attributes, k.driverObject(), __func__, nullptr, m, bufferSize, tag, paged);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *memory = static_cast<WDFMEMORY>(m->handle());
    if (buffer) {
        *buffer = m->buffer();
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES attributes, PVOID buffer, size_t bufferSize,
                                                WDFMEMORY* memory)
{
    Kernel& k = Kernel::require(__func__);
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    *memory = nullptr;
    if (!buffer || bufferSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<Memory> m;
    NTSTATUS status = createForDriver(k, attributes, k.driverObject(), __func__, CALL_SITE, m, buffer, bufferSize);
    if (NT_SUCCESS(status)) {
        *memory = static_cast<WDFMEMORY>(m->handle());
    }
    return status;
}

extern "C" PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* bufferSize)
{
    auto m = object<Memory>(memory, __func__);
    if (!m) {
        return nullptr;
    }
    if (bufferSize) {
        *bufferSize = m->size();
    }
    return m->buffer();
}

extern "C" NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY source, size_t sourceOffset, PVOID buffer, size_t bytes)
{
    auto m = object<Memory>(source, __func__);
    if (!m) {
        return STATUS_INVALID_HANDLE;
    }
    // Paged memory may fault in, which is only possible at PASSIVE_LEVEL.
    requireIrqlAtMost(m->paged() ? PASSIVE_LEVEL : DISPATCH_LEVEL, __func__);
    // Subtracting instead of adding keeps the check free of overflow. With size 16 and offset 12,
    // 4 bytes fit and 8 are refused; offset 16 with 0 bytes passes.
    if (sourceOffset > m->size() || bytes > m->size() - sourceOffset) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, static_cast<unsigned char*>(m->buffer()) + sourceOffset, bytes);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY destination, size_t destinationOffset, PVOID buffer, size_t bytes)
{
    auto m = object<Memory>(destination, __func__);
    if (!m) {
        return STATUS_INVALID_HANDLE;
    }
    requireIrqlAtMost(m->paged() ? PASSIVE_LEVEL : DISPATCH_LEVEL, __func__);
    // The first test must come first: it guarantees that the subtraction in the second cannot wrap
    // below zero.
    if (destinationOffset > m->size() || bytes > m->size() - destinationOffset) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(static_cast<unsigned char*>(m->buffer()) + destinationOffset, buffer, bytes);
    return STATUS_SUCCESS;
}
