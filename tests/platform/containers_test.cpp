// The substitute's own containers and block lists, against the standard ones:
// the pointer map through inserts and erases that force its entries to move,
// the small vector past its inline room, recycled blocks by size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "framework/pointer_map.h"
#include "framework/recycle.h"
#include "framework/small_vector.h"

namespace {

const void* key(std::uintptr_t n)
{
    return reinterpret_cast<const void*>(0x1000 + n * 16);
}

TEST(PointerMap, AgreesWithAStandardMapThroughManyInsertsAndErases)
{
    fw::PointerMap<const void*, int> map;
    std::map<const void*, int> expected;
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
        const void* k = key(random() % 500);
        if (random() % 3 == 0) {
            EXPECT_EQ(map.erase(k), expected.erase(k) == 1);
        } else {
            map.put(k, step);
            expected[k] = step;
        }
        ASSERT_EQ(map.size(), expected.size());
    }
    for (std::uintptr_t n = 0; n < 500; ++n) {
        const int* found = map.find(key(n));
        auto it = expected.find(key(n));
        ASSERT_EQ(found != nullptr, it != expected.end()) << n;
        if (found) {
            EXPECT_EQ(*found, it->second);
        }
    }
    std::size_t seen = 0;
    map.forEach([&](const void* k, int& v) {
        EXPECT_EQ(expected.at(k), v);
        ++seen;
    });
    EXPECT_EQ(seen, expected.size());
}

TEST(PointerMap, AnEraseInsideARunOfCollidingKeysKeepsTheRestFindable)
{
    // Keys a table-size apart share a home slot: erasing one in the middle of their run
    // must move the later ones up, not lose them.
    fw::PointerMap<const void*, int> map;
    std::vector<const void*> keys;
    for (std::uintptr_t n = 0; n < 40; ++n) {
        keys.push_back(key(n * 4096));
        map.put(keys.back(), static_cast<int>(n));
    }
    for (std::size_t i = 0; i < keys.size(); i += 3) {
        EXPECT_TRUE(map.erase(keys[i]));
        EXPECT_FALSE(map.erase(keys[i]));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const int* found = map.find(keys[i]);
        if (i % 3 == 0) {
            EXPECT_EQ(found, nullptr) << i;
        } else {
            ASSERT_NE(found, nullptr) << i;
            EXPECT_EQ(*found, static_cast<int>(i));
        }
    }
    map.eraseIf([](const void*, int& v) { return v % 2 == 0; });
    map.forEach([](const void*, int& v) { EXPECT_EQ(v % 2, 1); });
    EXPECT_EQ(map.find(nullptr), nullptr);
}

TEST(SmallVector, KeepsItsOrderInsideAndPastItsInlineRoom)
{
    fw::SmallVector<std::shared_ptr<int>, 2> v;
    for (int i = 0; i < 5; ++i) {
        v.push_back(std::make_shared<int>(i));
    }
    ASSERT_EQ(v.size(), 5u);
    v.erase(v.begin() + 1);
    std::vector<int> got;
    for (auto& p : v) {
        got.push_back(*p);
    }
    EXPECT_EQ(got, (std::vector<int>{0, 2, 3, 4}));
    v.resize(2);
    EXPECT_EQ(*v[1], 2);
    fw::SmallVector<std::shared_ptr<int>, 2> moved = std::move(v);
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_TRUE(v.empty());

    fw::SmallVector<int, 4> small;
    small.resize(3);
    EXPECT_EQ(small[2], 0);
    small.resize(6);
    EXPECT_EQ(small.size(), 6u);
    small.resize(1);
    EXPECT_EQ(small.size(), 1u);
}

TEST(Recycle, ABlockOfAnySizeHoldsWhatItWasAskedForAndComesBackForTheSameSize)
{
    std::vector<std::pair<unsigned char*, std::size_t>> blocks;
    for (std::size_t size : {1u, 15u, 16u, 17u, 200u, 1000u, 1024u, 1025u, 5000u}) {
        auto* p = static_cast<unsigned char*>(fw::recycledNew(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        std::memset(p, 0x5A, size);
        blocks.emplace_back(p, size);
    }
    for (auto& [p, size] : blocks) {
        fw::recycledDelete(p, size);
    }
    // A block given back for one size in a class serves the largest size of the class.
    auto* small = static_cast<unsigned char*>(fw::recycledNew(17));
    fw::recycledDelete(small, 17);
    auto* again = static_cast<unsigned char*>(fw::recycledNew(32));
    std::memset(again, 0, 32);
    fw::recycledDelete(again, 32);
    fw::recycledDelete(nullptr, 8);
}

}  // namespace
