// A vector that keeps its first N elements inside itself: an object's contexts
// and children, a transfer's packets, are one or a few, and would otherwise cost
// an allocation each time. Past N it moves everything to the heap.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace fw {

// While onHeap_ is false, the elements are the first count_ slots of storage_; once it is true,
// they are all in heap_ and count_ is 0. Erasing never brings them back inside: only clear() or
// being moved from does.
template <class T, std::size_t N>
class SmallVector {
public:
    SmallVector() = default;
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;
    SmallVector(SmallVector&& other) noexcept { take(other); }
    SmallVector& operator=(SmallVector&& other) noexcept
    {
        if (this != &other) {
            // take() constructs into raw slots and does not reset onHeap_ when the source is
            // inside, so the old elements have to go first.
            clear();
            take(other);
        }
        return *this;
    }
    ~SmallVector() { clear(); }

    T* begin() { return onHeap_ ? heap_.data() : inside(); }
    T* end() { return begin() + size(); }
    const T* begin() const { return onHeap_ ? heap_.data() : inside(); }
    const T* end() const { return begin() + size(); }
    std::size_t size() const { return onHeap_ ? heap_.size() : count_; }
    bool empty() const { return size() == 0; }
    T& operator[](std::size_t i) { return begin()[i]; }
    const T& operator[](std::size_t i) const { return begin()[i]; }
    T& back() { return end()[-1]; }

    // Taking the value by copy keeps a push of the vector's own element valid when moveToHeap()
    // relocates it. With N = 2, the third push moves two elements into a buffer reserved for four
    // and appends there.
    void push_back(T value)
    {
        if (onHeap_) {
            heap_.push_back(std::move(value));
        } else if (count_ < N) {
            new (inside() + count_) T(std::move(value));
            ++count_;
        } else {
            moveToHeap();
            heap_.push_back(std::move(value));
        }
    }
    // Removes the element at `at`, keeping the order of the rest.
    void erase(T* at)
    {
        if (onHeap_) {
            heap_.erase(heap_.begin() + (at - heap_.data()));
            return;
        }
        // Erasing index 1 of 4 moves 2 to 1 and 3 to 2; slot 3 is then moved-from but still alive,
        // so it is destroyed.
        for (T* p = at; p + 1 < inside() + count_; ++p) {
            *p = std::move(p[1]);
        }
        --count_;
        inside()[count_].~T();
    }
    void resize(std::size_t n)
    {
        if (!onHeap_ && n <= N) {
            // The count in a local: stores through the elements could otherwise alias it.
            std::size_t count = count_;
            for (; count > n; --count) {
                inside()[count - 1].~T();
            }
            for (; count < n; ++count) {
                new (inside() + count) T();
            }
            count_ = count;
            return;
        }
        // Shrinking here happens only on the heap, since inside the size is at most N and n is
        // larger. Growing from 2 to 5 with N = 3 fills the last slot, then the next push moves all
        // to the heap.
        while (size() > n) {
            erase(end() - 1);
        }
        while (size() < n) {
            push_back(T{});
        }
    }
    void clear()
    {
        if (onHeap_) {
            // count_ is already 0 in this case, so the loop below destroys nothing.
            heap_.clear();
            onHeap_ = false;
        }
        for (std::size_t i = 0; i < count_; ++i) {
            inside()[i].~T();
        }
        count_ = 0;
    }

private:
    T* inside() { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* inside() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
    void moveToHeap()
    {
        heap_.reserve(N * 2);
        for (std::size_t i = 0; i < count_; ++i) {
            heap_.push_back(std::move(inside()[i]));
            inside()[i].~T();
        }
        count_ = 0;
        onHeap_ = true;
    }
    void take(SmallVector& other)
    {
        if (other.onHeap_) {
            heap_ = std::move(other.heap_);
            onHeap_ = true;
            other.heap_.clear();
            other.onHeap_ = false;
            return;
        }
        // Elements inside cannot change hands by pointer, so each is moved and its source
        // destroyed; pointers into the other vector do not carry over.
        for (std::size_t i = 0; i < other.count_; ++i) {
            new (inside() + i) T(std::move(other.inside()[i]));
            other.inside()[i].~T();
        }
        count_ = other.count_;
        other.count_ = 0;
    }

    alignas(T) unsigned char storage_[sizeof(T) * N];
    std::size_t count_ = 0;
    bool onHeap_ = false;
    std::vector<T> heap_;
};

}  // namespace fw
