// The driver's Parameters key: DWORD values by name.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "framework/object.h"

namespace fw {

class Registry {
public:
    // The locking mode goes straight to the mutex.
    explicit Registry(Locking locking) : mutex_(locking) {}
    void set(const std::u16string& name, std::uint32_t value);
    std::optional<std::uint32_t> get(const std::u16string& name) const;

private:
    // Mutable so that the const get() can take it too.
    mutable Mutex mutex_;
    std::map<std::u16string, std::uint32_t> values_ GUARDED_BY(mutex_);
};

class RegistryKey : public Object {
public:
    explicit RegistryKey(Kernel& kernel) : Object(kernel, "WDFKEY") {}
};

// Empty when the string or its Buffer is null.
std::u16string toU16(PCUNICODE_STRING s);
// Lossy: a UTF-16 unit of 0x80 or more becomes '?', so a surrogate pair gives two.
std::string narrow(const std::u16string& s);

}  // namespace fw
