// The Size check of the configuration records the C entry points take.
#pragma once

#include <cstddef>
#include <string>

#include "framework/kernel.h"

namespace fw {

inline bool sizeOk(Kernel& k, ULONG size, std::size_t expected, const char* what, const char* call)
{
    if (size == expected) {
        return true;
    }
    k.report(
        checks::rule::BadParameter, what, call,
        "Size is " + std::to_string(size) + ", expected " + std::to_string(expected) + " (use its _INIT function)");
    return false;
}

}  // namespace fw
