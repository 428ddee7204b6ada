#pragma once

#include <cstdint>

/** The numbers of the zip format that the directory and the entries' decoders
    both read: little-endian fields, record signatures, flags and methods. */
namespace ZipFormat
{
    inline std::uint16_t le16 (const std::uint8_t* p) noexcept { return (std::uint16_t) (p[0] | (p[1] << 8)); }
    inline std::uint32_t le32 (const std::uint8_t* p) noexcept { return (std::uint32_t) le16 (p) | ((std::uint32_t) le16 (p + 2) << 16); }
    inline std::uint64_t le64 (const std::uint8_t* p) noexcept { return (std::uint64_t) le32 (p) | ((std::uint64_t) le32 (p + 4) << 32); }

    /** "PK" followed by the two bytes that name the record. */
    inline bool isSignature (const std::uint8_t* p, int a, int b) noexcept
    {
        return p[0] == 'P' && p[1] == 'K' && p[2] == a && p[3] == b;
    }

    constexpr std::uint32_t unknown32 = 0xffffffffu; // the real value is in the zip64 field

    constexpr int localHeaderSize     = 30;
    constexpr int directoryRecordSize = 46;
    constexpr int endRecordSize       = 22;
    constexpr int zip64LocatorSize    = 20;
    constexpr int zip64EndRecordSize  = 56;
    constexpr int maxCommentSize      = 65535;

    namespace Flag
    {
        constexpr std::uint16_t encrypted       = 0x0001;
        constexpr std::uint16_t lzmaEndMarker   = 0x0002;
        constexpr std::uint16_t dataDescriptor  = 0x0008;
        constexpr std::uint16_t strongEncrypted = 0x0040;
        constexpr std::uint16_t utf8Name        = 0x0800;
    }

    namespace Method
    {
        constexpr unsigned stored    = 0;
        constexpr unsigned deflate   = 8;
        constexpr unsigned deflate64 = 9;
        constexpr unsigned bzip2     = 12;
        constexpr unsigned lzma      = 14;
        constexpr unsigned zstd      = 93;
        constexpr unsigned xz        = 95;
        constexpr unsigned ppmd      = 98;
    }

    /** The systems in "version made by" whose external attributes are MS-DOS
        attributes: MS-DOS and OS/2 FAT, OS/2 HPFS, Windows NTFS, VFAT. Their
        unflagged names are in the OEM code page. */
    inline bool hasDosAttributes (unsigned madeBy) noexcept
    {
        return madeBy == 0 || madeBy == 6 || madeBy == 10 || madeBy == 14;
    }

    /** The systems that keep a Unix mode in the upper half of the external
        attributes: Unix and macOS. */
    inline bool hasUnixMode (unsigned madeBy) noexcept
    {
        return madeBy == 3 || madeBy == 19;
    }
}
