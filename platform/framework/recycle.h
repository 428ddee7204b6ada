// Blocks for what a machine makes and frees by the thousand (requests, memory
// objects and their buffers, USB transfers): each thread keeps the blocks it
// frees on a list by size and hands them out again, so that a burst of them does
// not take the general allocator's slow paths. Off under the sanitizers, which
// should see every block come and go.
#pragma once

#include <cstddef>
#include <new>

namespace fw {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// A block of at least `bytes`; give it back with recycledDelete and the same size.
void* recycledNew(std::size_t bytes);
void recycledDelete(void* block, std::size_t bytes) noexcept;

// For std::allocate_shared.
template <class T>
struct Recycling {
    using value_type = T;
    Recycling() = default;
    template <class U>
    Recycling(const Recycling<U>&) noexcept
    {}
    T* allocate(std::size_t n) { return static_cast<T*>(recycledNew(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { recycledDelete(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const Recycling<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const Recycling<U>&) const noexcept
    {
        return false;
    }
};

}  // namespace fw
