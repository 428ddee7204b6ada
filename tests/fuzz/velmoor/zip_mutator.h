// Structure-aware mutation of the velmoor fuzzer's input (a u16 manifest
// length, the manifest, then a zip archive): the records of the archive are
// found by their signatures and one field of one record is changed (a name, a
// size, an offset, a count, a CRC, the flags, the method or the system it was
// made on), an extra field the reader uses is added to a central entry, one
// record is copied, or libFuzzer's own mutation runs on the manifest or the
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace velmoorfuzz
{

    struct Input
    {
        std::string manifest;
        std::string archive;
    };
    Input split (const std::uint8_t* data, std::size_t size);

    // The CRC-32 values the archive's local headers, central directory entries and
    // data descriptors declare.
    std::set<std::uint32_t> declaredCrcs (const std::string& archive);

    std::size_t mutate (std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed);

} // namespace velmoorfuzz
