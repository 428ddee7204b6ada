// Deflate, with the decoder that measures fastest for the entry (figures in
// bench/RESULTS.md): libdeflate for an entry small enough to hold whole,
// compressed and inflated; otherwise streamed, with ISA-L's igzip on x86-64
// and zlib elsewhere (the 32-bit Windows build).
#include "archive/EntryCodecs.h"

#include <libdeflate.h>

#if VELMOOR_WITH_ISAL
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <cstring>

namespace EntryCodecs
{
    namespace
    {
        // The piece of the shared memory an entry holds, from the start of its
        // decoding until its data is handed out: its inflated data, then its
        // compressed data, which goes back once it is inflated.
        class Piece
        {
        public:
            Piece (WholeEntryMemory& shared, size_t inflated, size_t compressed)
                : memory (shared), size (inflated + compressed), start (memory.take (size)), inflatedSize (inflated)
            {
            }

            ~Piece() { memory.giveBack (start, size); }

            std::uint8_t* inflated() const noexcept { return start; }
            std::uint8_t* compressed() const noexcept { return start + inflatedSize; }

            void giveBackCompressed()
            {
                memory.giveBack (compressed(), size - inflatedSize);
                size = inflatedSize;
            }

        private:
            WholeEntryMemory& memory;
            size_t size;
            std::uint8_t* const start;
            const size_t inflatedSize;
        };

        // The whole entry at once: libdeflate has no streaming interface. The
        // inflated data is then handed out in the caller's chunks.
        class WholeDeflate final : public Codec
        {
        public:
            WholeDeflate (Input& compressed, Sizes entrySizes, WholeEntryMemory& shared)
                : input (compressed), sizes (entrySizes), memory (shared)
            {
            }

            int decode (std::uint8_t* out, int size) override
            {
                if (failure == 0 && ! inflated)
                {
                    inflated = true;
                    failure  = inflateAll();
                }

                if (failure != 0)
                    return failure;

                if (piece == nullptr)
                    return 0;

                const auto n = (int) std::min<size_t> ((size_t) size, made - handedOut);
                std::memcpy (out, piece->inflated() + handedOut, (size_t) n);
                handedOut += (size_t) n;

                // All handed out: the memory goes back before the file is finished.
                if (n == 0)
                    piece = nullptr;

                return n;
            }

        private:
            int inflateAll()
            {
                // Room for the inflated data rounded to the piece's alignment,
                // so that the compressed half can go back on its own.
                const auto inSize = (size_t) sizes.compressed, outSize = (size_t) sizes.uncompressed;
                const auto outRoom            = (outSize + 63) & ~(size_t) 63;
                const auto [first, available] = input.next();
                const bool held               = available >= inSize;
                piece                         = std::make_unique<Piece> (memory, outRoom, held ? 0 : inSize);
                const std::uint8_t* in        = first;

                if (! held)
                {
                    if (! input.copyOut (piece->compressed(), inSize))
                        return spoilt;

                    in = piece->compressed();
                }

                const auto decompressor = libdeflate_alloc_decompressor();

                if (decompressor == nullptr)
                    return spoilt;

                size_t taken   = 0;
                const auto got = libdeflate_deflate_decompress_ex (decompressor, in, inSize, piece->inflated(), outSize, &taken, &made);
                libdeflate_free_decompressor (decompressor);

                if (! held)
                    piece->giveBackCompressed();

                if (got == LIBDEFLATE_INSUFFICIENT_SPACE)
                    return longerThanDeclared;

                return got == LIBDEFLATE_SUCCESS ? 0 : spoilt;
            }

            Input& input;
            const Sizes sizes;
            WholeEntryMemory& memory;
            std::unique_ptr<Piece> piece;
            size_t made = 0, handedOut = 0;
            int failure   = 0;
            bool inflated = false;
        };

#if VELMOOR_WITH_ISAL
        class StreamedDeflate final : public Codec
        {
        public:
            // The state is large and initialised by the library: no zero-fill first.
            explicit StreamedDeflate (Input& compressed) : input (compressed), state (new inflate_state)
            {
                isal_inflate_init (state.get());
            }

            int decode (std::uint8_t* out, int size) override
            {
                return fill (input, out, size, ended, [this] (const std::uint8_t* in, size_t available, size_t& taken, std::uint8_t* to, size_t room, size_t& made) {
                    state->next_in   = const_cast<std::uint8_t*> (in);
                    state->avail_in  = (std::uint32_t) std::min<size_t> (available, 1 << 30);
                    state->next_out  = to;
                    state->avail_out = (std::uint32_t) room;
                    const int r      = isal_inflate (state.get());
                    taken            = (size_t) (state->next_in - in);
                    made             = room - state->avail_out;

                    if (r != ISAL_DECOMP_OK)
                        return -1;

                    return state->block_state == ISAL_BLOCK_FINISH ? 1 : 0;
                });
            }

        private:
            Input& input;
            std::unique_ptr<inflate_state> state;
            bool ended = false;
        };
#else
        class StreamedDeflate final : public Codec
        {
        public:
            explicit StreamedDeflate (Input& compressed) : input (compressed)
            {
                ready = inflateInit2 (&z, -MAX_WBITS) == Z_OK;
            }

            ~StreamedDeflate() override
            {
                if (ready)
                    inflateEnd (&z);
            }

            int decode (std::uint8_t* out, int size) override
            {
                if (! ready)
                    return spoilt;

                return fill (input, out, size, ended, [this] (const std::uint8_t* in, size_t available, size_t& taken, std::uint8_t* to, size_t room, size_t& made) {
                    z.next_in   = const_cast<Bytef*> (in);
                    z.avail_in  = (uInt) std::min<size_t> (available, 1 << 30);
                    z.next_out  = to;
                    z.avail_out = (uInt) room;
                    const int r = inflate (&z, Z_NO_FLUSH);
                    taken       = (size_t) (z.next_in - in);
                    made        = room - z.avail_out;
                    return r == Z_STREAM_END ? 1 : r == Z_OK || r == Z_BUF_ERROR ? 0
                                                                                 : -1;
                });
            }

        private:
            Input& input;
            z_stream z {};
            bool ready = false, ended = false;
        };
#endif
    }

    std::unique_ptr<Codec> deflate (Input& input, Sizes sizes, WholeEntryMemory* memory)
    {
        // An empty entry whose stream makes data must be read as a stream to
        // be found too long.
        const bool whole = memory != nullptr && sizes.uncompressed > 0
                           && sizes.compressed <= memory->largestEntry()
                           && sizes.uncompressed <= memory->largestEntry() - sizes.compressed;

        if (whole)
            return std::make_unique<WholeDeflate> (input, sizes, *memory);

        return std::make_unique<StreamedDeflate> (input);
    }
}
