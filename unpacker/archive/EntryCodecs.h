#pragma once

#include "archive/WholeEntryMemory.h"

#include <cstdint>
#include <memory>
#include <utility>

/** The decoders of the zip methods the program reads, one per entry, each
    with its own state: for deflate libdeflate, ISA-L or zlib (DeflateCodecs.cpp),
    libbz2, liblzma for LZMA and xz, libzstd, and 7-Zip's decoders for
    Deflate64 and PPMd (SevenZipCodecs.cpp). They know nothing of the archive:
    they take the entry's compressed bytes from an Input and hand out its data. */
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

        /** The next size bytes copied out, all of them or false. */
        virtual bool copyOut (std::uint8_t* to, size_t size);
    };

    class Codec
    {
    public:
        virtual ~Codec() = default;

        static constexpr int spoilt             = -1; // the stream is spoilt or cut short
        static constexpr int longerThanDeclared = -2; // it holds more data than the entry declares

        /** Up to size bytes of the entry's data: how many, 0 at the end of the
            compressed stream, or one of the failures above. */
        virtual int decode (std::uint8_t* out, int size) = 0;
    };

    struct Sizes
    {
        std::uint64_t compressed = 0, uncompressed = 0;
    };

    /** The codec of a method, or nothing for a method the program does not
        read. The flags and the sizes are the entry's: LZMA streams may end at
        the size instead of an end marker, and a deflated entry small enough
        is decoded whole, with the memory it needs taken from the shared memory
        (when there is one). */
    std::unique_ptr<Codec> forMethod (unsigned method, std::uint16_t flags, Sizes, Input&, WholeEntryMemory*);

    /** Deflate: whole with libdeflate where the entry fits, else streamed
        with ISA-L (x86-64) or zlib. The choice depends on the sizes alone. */
    std::unique_ptr<Codec> deflate (Input&, Sizes, WholeEntryMemory*);

    /** 7-Zip's decoders. */
    std::unique_ptr<Codec> deflate64 (Input&);
    std::unique_ptr<Codec> ppmd (Input&, std::uint64_t uncompressedSize);

    /** The loop every streaming codec shares: input in as the codec's step
        takes it, output until the buffer is full or the stream ends. A step
        returns 1 at the stream's end, 0 to go on and -1 on a spoilt stream. */
    template <typename Step>
    int fill (Input& input, std::uint8_t* out, int size, bool& ended, Step step)
    {
        int produced = 0;

        while (produced < size && ! ended)
        {
            const auto [bytes, available] = input.next();
            size_t taken = 0, made = 0;
            const auto result = step (bytes, available, taken, out + produced, (size_t) (size - produced), made);
            input.consume (taken);
            produced += (int) made;

            if (result < 0)
                return Codec::spoilt;

            if (result > 0)
                ended = true;
            else if (taken == 0 && made == 0 && available == 0)
                return Codec::spoilt; // the data ends before its stream does
        }

        return produced;
    }
}
