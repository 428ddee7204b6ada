// What the scheduler runs: any callable, kept inside the task itself when it is
// small (the events of the USB stack and the framework capture a few pointers),
// so that an event costs no allocation; a larger one goes to the heap.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace fw {

class Task {
public:
    Task() = default;
    Task(std::nullptr_t) {}
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task> &&
                                                !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
    Task(F&& f)
    {
        using D = std::decay_t<F>;
        if constexpr (fitsInside<D>()) {
            new (storage_) D(std::forward<F>(f));
            ops_ = &opsOf<D>;
        } else {
            new (storage_) Boxed<D>{std::make_unique<D>(std::forward<F>(f))};
            ops_ = &opsOf<Boxed<D>>;
        }
    }
    Task(Task&& other) noexcept { take(other); }
    Task& operator=(Task&& other) noexcept
    {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    Task& operator=(std::nullptr_t)
    {
        reset();
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    void operator()() { ops_->call(storage_); }

private:
    static constexpr std::size_t kInside = 64;
    template <class D>
    static constexpr bool fitsInside()
    {
        return sizeof(D) <= kInside && alignof(D) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<D>;
    }
    template <class D>
    struct Boxed {
        std::unique_ptr<D> f;
        void operator()() { (*f)(); }
    };
    struct Ops {
        void (*call)(void*);
        void (*move)(void* from, void* to);  // move-constructs at `to` and destroys `from`
        void (*destroy)(void*);
    };
    template <class D>
    static constexpr Ops opsOf = {
        [](void* p) { (*static_cast<D*>(p))(); },
        [](void* from, void* to) {
            new (to) D(std::move(*static_cast<D*>(from)));
            static_cast<D*>(from)->~D();
        },
        [](void* p) { static_cast<D*>(p)->~D(); },
    };
    void take(Task& other) noexcept
    {
        ops_ = other.ops_;
        if (ops_) {
            ops_->move(other.storage_, storage_);
            other.ops_ = nullptr;
        }
    }
    void reset()
    {
        if (ops_) {
            const Ops* ops = ops_;
            ops_ = nullptr;
            ops->destroy(storage_);
        }
    }

    alignas(std::max_align_t) unsigned char storage_[kInside];
    const Ops* ops_ = nullptr;
};

}  // namespace fw
