// The zip methods read through libbz2, liblzma and libzstd, and stored
// entries, each codec filling the caller's buffer as far as its stream goes;
// deflate is in DeflateCodecs.cpp.
#include "archive/EntryCodecs.h"
#include "archive/ZipFormat.h"

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace EntryCodecs
{
    namespace
    {
        // What a hostile stream may make LZMA and xz reserve for their
        // dictionary; more than any tool's highest setting.
        constexpr std::uint64_t lzmaMemoryLimit = (std::uint64_t) 1 << 28;

        // Stored data has no end mark or check of its own, so this codec never reports a failure:
        // input that stops early shows only as fewer bytes handed out, then 0.
        class Stored final : public Codec
        {
        public:
            explicit Stored (Input& compressed) : input (compressed) {}

            int decode (std::uint8_t* out, int size) override
            {
                int produced = 0;

                while (produced < size)
                {
                    const auto [bytes, available] = input.next();

                    if (available == 0)
                        break;

                    // Bounded by the room left, so n fits an int whatever the input offers.
                    const auto n = std::min (available, (size_t) (size - produced));
                    std::memcpy (out + produced, bytes, n);
                    // next() does not take the bytes it shows; without this the loop would copy
                    // the same ones again.
                    input.consume (n);
                    produced += (int) n;
                }

                return produced;
            }

        private:
            // Held by reference, as in the other codecs here: the Input must outlive its codec.
            Input& input;
        };

        class Bzip2 final : public Codec
        {
        public:
            explicit Bzip2 (Input& compressed) : input (compressed)
            {
                // A constructor has no result to return, so a failed start is kept in ready and
                // reported by the first decode.
                ready = BZ2_bzDecompressInit (&bz, 0, 0) == BZ_OK;
            }

            ~Bzip2() override
            {
                if (ready)
                    BZ2_bzDecompressEnd (&bz);
            }

            int decode (std::uint8_t* out, int size) override
            {
                if (! ready)
                    return -1;

                return fill (input, out, size, ended, [this] (const std::uint8_t* in, size_t available, size_t& taken, std::uint8_t* to, size_t room, size_t& made) {
                    bz.next_in   = reinterpret_cast<char*> (const_cast<std::uint8_t*> (in));
                    // avail_in is 32 bits wide: an uncapped 4 GiB would become 0. What lies beyond
                    // 1 GiB is offered again in a later round, because fill consumes only what was
                    // taken.
                    bz.avail_in  = (unsigned) std::min<size_t> (available, 1 << 30);
                    bz.next_out  = reinterpret_cast<char*> (to);
                    bz.avail_out = (unsigned) room;
                    const int r  = BZ2_bzDecompress (&bz);
                    taken        = (size_t) (reinterpret_cast<const std::uint8_t*> (bz.next_in) - in);
                    made         = room - bz.avail_out;
                    // BZ_OK covers a call that could do nothing for lack of input; fill recognises
                    // that case and reports the stream as cut short.
                    return r == BZ_STREAM_END ? 1 : r == BZ_OK ? 0
                                                               : -1;
                });
            }

        private:
            Input& input;
            // Zero-filled because libbz2 reads the allocator fields at its start, where null
            // selects its own malloc and free.
            bz_stream bz {};
            bool ready = false, ended = false;
        };

        // liblzma for both: xz streams as they are, and zip's LZMA entries
        // (two bytes of version, two of the properties' size, the five bytes
        // of properties, then the raw stream) as the .lzma format, whose
        // header is those properties and the size: the entry's own, or
        // "unknown" when the entry says an end marker closes the stream.
        class Lzma final : public Codec
        {
        public:
            // For a zip LZMA entry this already reads from the input: readHeader takes the nine
            // bytes before the raw stream, so that decode begins at the stream itself. For xz
            // nothing is read yet, and endMarker and size are not used.
            Lzma (Input& compressed, bool xz, bool endMarker, std::uint64_t size) : input (compressed)
            {
                ready = xz ? lzma_stream_decoder (&stream, lzmaMemoryLimit, 0) == LZMA_OK
                           : lzma_alone_decoder (&stream, lzmaMemoryLimit) == LZMA_OK && readHeader (endMarker, size);
            }

            // Needs no test of ready: lzma_end accepts a stream that is still as LZMA_STREAM_INIT
            // left it, or whose decoder failed to start.
            ~Lzma() override { lzma_end (&stream); }

            int decode (std::uint8_t* out, int size) override
            {
                if (! ready)
                    return -1;

                // The .lzma header goes in first, with room for what it lets out.
                int produced = 0;

                if (headerLeft > 0)
                {
                    size_t taken = 0, made = 0;
                    // Points at the first header byte not yet taken: offset 0 with all 13 left,
                    // offset 9 with 4 left.
                    const auto r = step (alone + sizeof (alone) - headerLeft, headerLeft, taken, out, (size_t) size, made);
                    headerLeft -= taken;
                    produced = (int) made;

                    if (r < 0)
                        return -1;

                    ended = r > 0;

                    if (headerLeft > 0 || ended || produced == size)
                        return produced;
                }

                // Continues behind whatever the header step wrote. The header is never offered
                // again, since headerLeft is 0 from here on.
                const int more = fill (input, out + produced, size - produced, ended, [this] (const std::uint8_t* in, size_t available, size_t& taken, std::uint8_t* to, size_t room, size_t& made) {
                    return step (in, available, taken, to, room, made);
                });

                return more < 0 ? -1 : produced + more;
            }

        private:
            int step (const std::uint8_t* in, size_t available, size_t& taken, std::uint8_t* to, size_t room, size_t& made)
            {
                stream.next_in   = in;
                stream.avail_in  = available;
                stream.next_out  = to;
                stream.avail_out = room;
                // LZMA_FINISH tells liblzma that no input will follow, and after it none may be
                // added. That holds because next() stays empty once the entry's data is used up.
                const auto r     = lzma_code (&stream, available == 0 ? LZMA_FINISH : LZMA_RUN);
                taken            = available - stream.avail_in;
                made             = room - stream.avail_out;
                // Every other code ends the entry as spoilt, among them LZMA_MEMLIMIT_ERROR for a
                // dictionary that needs more than lzmaMemoryLimit.
                return r == LZMA_STREAM_END ? 1 : r == LZMA_OK ? 0
                                                               : -1;
            }

            bool readHeader (bool endMarker, std::uint64_t size)
            {
                std::uint8_t header[4];

                // The reads run in the order of the layout, so the size of the properties is
                // checked before they are taken. The two version bytes are read but not checked.
                if (! take (header, sizeof (header)) || ZipFormat::le16 (header + 2) != 5 || ! take (alone, 5))
                    return false;

                // Lowest byte first: a size of 300 (0x012c) gives 0x2c, 0x01 and six zeros. Eight
                // bytes of 0xff are the format's "unknown", which makes the decoder look for the
                // end marker.
                for (int i = 0; i < 8; ++i)
                    alone[5 + i] = endMarker ? 0xff : (std::uint8_t) (size >> (8 * i));

                // Set only once all 13 bytes are filled in, so decode never feeds a partial
                // header.
                headerLeft = sizeof (alone);
                return true;
            }

            // Gathers bytes that may lie across several pieces of input. When it fails, those
            // already copied stay consumed, and the codec is left not ready.
            bool take (std::uint8_t* to, size_t size)
            {
                while (size > 0)
                {
                    const auto [bytes, available] = input.next();

                    if (available == 0)
                        return false;

                    const auto n = std::min (available, size);
                    std::memcpy (to, bytes, n);
                    input.consume (n);
                    to += n;
                    size -= n;
                }

                return true;
            }

            Input& input;
            lzma_stream stream = LZMA_STREAM_INIT;
            std::uint8_t alone[13] {}; // the properties and the size, as .lzma begins
            size_t headerLeft = 0;
            bool ready = false, ended = false;
        };

        // Frame after frame, to the end of the entry's data.
        class Zstd final : public Codec
        {
        public:
            // Creation can fail and leave a null stream, which decode reports as spoilt and
            // ZSTD_freeDStream accepts.
            explicit Zstd (Input& compressed) : input (compressed), stream (ZSTD_createDStream()) {}
            ~Zstd() override { ZSTD_freeDStream (stream); }

            int decode (std::uint8_t* out, int size) override
            {
                if (stream == nullptr)
                    return -1;

                return fill (input, out, size, ended, [this] (const std::uint8_t* in, size_t available, size_t& taken, std::uint8_t* to, size_t room, size_t& made) {
                    // Another frame may follow a finished one, so the end is known only when the
                    // input is empty too. Input that stops inside a frame, or holds no frame at
                    // all, gets past this test and ends as spoilt in fill.
                    if (available == 0 && frameDone)
                        return 1;

                    ZSTD_inBuffer from { in, available, 0 };
                    ZSTD_outBuffer into { to, room, 0 };
                    const auto r = ZSTD_decompressStream (stream, &into, &from);
                    taken        = from.pos;
                    made         = into.pos;

                    if (ZSTD_isError (r))
                        return -1;

                    // zstd returns 0 only when a frame is decoded and wholly flushed. Starting the
                    // next frame makes this false again, so a second frame cut short is not taken
                    // for the end.
                    frameDone = r == 0;
                    return 0;
                });
            }

        private:
            Input& input;
            ZSTD_DStream* stream;
            bool ended = false, frameDone = false;
        };
    }

    // Joins pieces: for 10 bytes from pieces of 6 and 7 it copies 6, then 4, and leaves 3 for the
    // next call. On false, what was copied is already consumed, so the entry cannot be decoded
    // from its start any more.
    bool Input::copyOut (std::uint8_t* to, size_t size)
    {
        while (size > 0)
        {
            const auto [bytes, available] = next();

            if (available == 0)
                return false;

            const auto n = std::min (available, size);
            std::memcpy (to, bytes, n);
            consume (n);
            to += n;
            size -= n;
        }

        return true;
    }

    // Only deflate uses the shared memory, and only LZMA looks at the flags. A codec that failed
    // to start is still returned, so a null result means an unknown method and nothing else.
    std::unique_ptr<Codec> forMethod (unsigned method, std::uint16_t flags, Sizes sizes, Input& input, WholeEntryMemory* memory)
    {
        const auto uncompressedSize = sizes.uncompressed;
        namespace Method            = ZipFormat::Method;

        switch (method)
        {
            case Method::stored: return std::make_unique<Stored> (input);
            case Method::deflate: return deflate (input, sizes, memory);
            case Method::deflate64: return deflate64 (input);
            case Method::bzip2: return std::make_unique<Bzip2> (input);
            case Method::lzma: return std::make_unique<Lzma> (input, false, (flags & ZipFormat::Flag::lzmaEndMarker) != 0, uncompressedSize);
            // An xz stream marks its own end, so the entry's size is not passed on.
            case Method::xz: return std::make_unique<Lzma> (input, true, false, 0);
            case Method::zstd: return std::make_unique<Zstd> (input);
            case Method::ppmd: return ppmd (input, uncompressedSize);
            default: return nullptr;
        }
    }
}
