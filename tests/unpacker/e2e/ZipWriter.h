#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmoor_e2e
{

/** A date and time as a zip entry stores it (two-second steps, local time). */
struct DosTime
{
    int year = 2020, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

struct ZipEntrySpec
{
    std::string name;                 // stored exactly as given
    std::string data;
    DosTime time;
    bool deflate = false;
    bool corruptData = false;         // spoil the compressed bytes half-way through
    std::optional<uint32_t> declaredSize;   // the size the headers claim, if not the data's
};

/** Writes a zip archive from a list of entries, with full control over names
    and times, so tests can make archives that no zip tool would. */
void writeZip (const std::filesystem::path& archive, const std::vector<ZipEntrySpec>& entries);

}
