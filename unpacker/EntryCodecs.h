#pragma once

#include <cstdint>
#include <memory>
#include <utility>

/** The decoders of the zip methods the program reads, one per entry, each
    with its own state: zlib for deflate, libbz2, liblzma for LZMA and xz,
    libzstd, and 7-Zip's decoders for Deflate64 and PPMd (SevenZipCodecs.cpp).
    They know nothing of the archive: they take the entry's compressed bytes
    from an Input and hand out its data. */
namespace EntryCodecs
{
    /** The compressed bytes of one entry, as they are read from the archive. */
    class Input
    {
    public:
        virtual ~Input() = default;

        /** The bytes read and not yet taken, refilled when none are left;
            none once the entry's data is used up (or cannot be read). */
        virtual std::pair<const std::uint8_t*, size_t> next() = 0;
        virtual void consume (size_t)                         = 0;
    };

    class Codec
    {
    public:
        virtual ~Codec() = default;

        /** Up to size bytes of the entry's data: how many, 0 at the end of the
            compressed stream, -1 when the stream is spoilt or cut short. */
        virtual int decode (std::uint8_t* out, int size) = 0;
    };

    /** The codec of a method, or nothing for a method the program does not
        read. The flags and the size are the entry's: LZMA streams may end at
        the size instead of an end marker. */
    std::unique_ptr<Codec> forMethod (unsigned method, std::uint16_t flags, std::uint64_t uncompressedSize, Input&);

    /** 7-Zip's decoders. */
    std::unique_ptr<Codec> deflate64 (Input&);
    std::unique_ptr<Codec> ppmd (Input&, std::uint64_t uncompressedSize);
}
