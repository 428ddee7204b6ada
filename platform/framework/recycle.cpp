#include "framework/recycle.h"

#include "framework/thread_state.h"

namespace fw {

namespace {
constexpr std::size_t classOf(std::size_t bytes)
{
    return (bytes + FreeBlocks::kGrain - 1) / FreeBlocks::kGrain;
}
}  // namespace

void* recycledNew(std::size_t bytes)
{
    const std::size_t c = classOf(bytes);
    if (kUnderSanitizer || c >= FreeBlocks::kClasses) {
        return ::operator new(bytes);
    }
    ThreadState* here = threadStateHere;
    if (here != nullptr && here->freeBlocks.head[c] != nullptr) {
        FreeBlocks& free = here->freeBlocks;
        void* block = free.head[c];
        free.head[c] = *static_cast<void**>(block);
        --free.count[c];
        return block;
    }
    // Every block of a class is the class's full size, so any of them serves any size in it.
    return ::operator new(c* FreeBlocks::kGrain);
}

void recycledDelete(void* block, std::size_t bytes) noexcept
{
    if (block == nullptr) {
        return;
    }
    const std::size_t c = classOf(bytes);
    ThreadState* here = threadStateHere;
    // A thread whose state is gone (it is ending) lets its blocks go at once.
    if (kUnderSanitizer || c >= FreeBlocks::kClasses || here == nullptr ||
        here->freeBlocks.count[c] * c * FreeBlocks::kGrain >= FreeBlocks::kKeptBytes) {
        ::operator delete(block);
        return;
    }
    FreeBlocks& free = here->freeBlocks;
    *static_cast<void**>(block) = free.head[c];
    free.head[c] = block;
    ++free.count[c];
}

FreeBlocks::~FreeBlocks()
{
    for (void*& first : head) {
        while (void* block = first) {
            first = *static_cast<void**>(block);
            ::operator delete(block);
        }
    }
}

}  // namespace fw
