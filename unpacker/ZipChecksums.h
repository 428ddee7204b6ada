#pragma once

#include <juce_core/juce_core.h>
#include <optional>
#include <vector>

/** The CRC-32 that a zip archive stores for each entry. JUCE's zip reader
    does not check it, so data that is spoilt inside an archive would be
    written out as if it were good; the unpacker checks it itself. */
class ZipChecksums
{
public:
    /** Reads the archive's central directory. The checksums are trusted only
        when its entries are the ones the zip reader lists, in its order. */
    ZipChecksums (const juce::File& archive, const juce::ZipFile& zip);

    /** The stored checksum of the entry with this index, if it is known. */
    std::optional<juce::uint32> expectedFor (int index) const;

    /** CRC-32 as zip archives use it; start with 0. */
    static juce::uint32 update (juce::uint32 crc, const void* data, size_t size) noexcept;

private:
    std::vector<juce::uint32> checksums;
};
