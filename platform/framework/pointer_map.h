// A map from pointers to small values held in one array (open addressing, linear
// probing): the MDLs and contexts a machine makes by the thousand would otherwise
// cost a heap node each in an unordered_map. A value's address is not stable: an
// insert or an erase may move the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace fw {

template <class Key, class Value>
class PointerMap {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    Value* find(Key key)
    {
        if (size_ == 0 || key == nullptr) {
            return nullptr;
        }
        for (std::size_t i = home(key);; i = (i + 1) & mask()) {
            if (slots_[i].key == key) {
                return &slots_[i].value;
            }
            if (slots_[i].key == nullptr) {
                return nullptr;
            }
        }
    }
    // Puts `value` under `key`, replacing what was there.
    void put(Key key, Value value)
    {
        if ((size_ + 1) * 4 > slots_.size() * 3) {
            grow();
        }
        std::size_t i = home(key);
        while (slots_[i].key != nullptr && slots_[i].key != key) {
            i = (i + 1) & mask();
        }
        if (slots_[i].key == nullptr) {
            ++size_;
        }
        slots_[i].key = key;
        slots_[i].value = std::move(value);
    }
    // Removes `key`; false when it was not there.
    bool erase(Key key)
    {
        if (size_ == 0 || key == nullptr) {
            return false;
        }
        std::size_t i = home(key);
        while (slots_[i].key != key) {
            if (slots_[i].key == nullptr) {
                return false;
            }
            i = (i + 1) & mask();
        }
        // Backward shift: each entry after the hole that may sit in it moves up.
        for (std::size_t j = (i + 1) & mask(); slots_[j].key != nullptr; j = (j + 1) & mask()) {
            const std::size_t h = home(slots_[j].key);
            // Whether h lies cyclically in (i, j]: then the entry stays.
            const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (!stays) {
                slots_[i].key = slots_[j].key;
                slots_[i].value = std::move(slots_[j].value);
                i = j;
            }
        }
        slots_[i].key = nullptr;
        slots_[i].value = Value();
        --size_;
        return true;
    }
    // Calls fn(key, value) for every entry, in no particular order.
    template <class Fn>
    void forEach(Fn&& fn)
    {
        for (auto& s : slots_) {
            if (s.key != nullptr) {
                fn(s.key, s.value);
            }
        }
    }
    // Removes every entry for which pred(key, value) is true.
    template <class Pred>
    void eraseIf(Pred&& pred)
    {
        std::vector<Key> doomed;
        forEach([&](Key k, Value& v) {
            if (pred(k, v)) {
                doomed.push_back(k);
            }
        });
        for (Key k : doomed) {
            erase(k);
        }
    }
    void clear()
    {
        slots_.clear();
        size_ = 0;
    }

private:
    struct Slot {
        Key key = nullptr;
        Value value{};
    };
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(Key key) const
    {
        auto bits = reinterpret_cast<std::uintptr_t>(key);
        bits ^= bits >> 17;
        bits *= 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(bits >> 20) & mask();
    }
    void grow()
    {
        std::vector<Slot> old = std::move(slots_);
        slots_.clear();
        slots_.resize(old.empty() ? 64 : old.size() * 2);
        size_ = 0;
        for (auto& s : old) {
            if (s.key != nullptr) {
                put(s.key, std::move(s.value));
            }
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace fw
