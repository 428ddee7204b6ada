// Deflate, with the decoder that measures fastest for the entry (figures in
// bench/RESULTS.md): libdeflate for an entry small enough to hold whole,
// compressed and inflated; otherwise streamed, with ISA-L's igzip on x86-64
// and zlib elsewhere (the 32-bit Windows build).
#include "EntryCodecs.h"

#include <libdeflate.h>

#if VELMOOR_WITH_ISAL
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstring>
#include <new>

namespace EntryCodecs
{
    namespace
    {
        // Memory for an entry's data. A large block comes straight from the
        // system and goes back to it when freed: the allocator would keep the
        // megabytes that several threads freed. A small one is the
        // allocator's, which is quicker at that size.
        class Block
        {
        public:
            // A failed allocation throws nothing and leaves get() null, so users must test it. A
            // size of 0 still asks for one byte, so null always means failure.
            explicit Block (size_t bytes) : size (bytes)
            {
                if (size < pagedSize)
                    data = new (std::nothrow) std::uint8_t[std::max<size_t> (size, 1)];
                else
                    data = allocatePages();
            }

            ~Block()
            {
                // The same test on the unchanging size picks the way of freeing that matches the
                // allocation. A block of exactly 1 MiB comes from the system.
                if (size < pagedSize)
                    delete[] data;
                else if (data != nullptr)
                    freePages();
            }

            // A copy would free the same memory a second time.
            Block (const Block&)            = delete;
            Block& operator= (const Block&) = delete;

            std::uint8_t* get() const noexcept { return data; }

        private:
            static constexpr size_t pagedSize = 1 << 20;

#if defined(_WIN32)
            std::uint8_t* allocatePages() const
            {
                return static_cast<std::uint8_t*> (VirtualAlloc (nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
            }

            // With MEM_RELEASE the size must be 0; the whole reservation is then freed.
            void freePages() { VirtualFree (data, 0, MEM_RELEASE); }
#else
            std::uint8_t* allocatePages() const
            {
                void* p = mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                // mmap reports failure with MAP_FAILED, which is not null, so it is turned into
                // the null that the rest of the class tests for.
                return p != MAP_FAILED ? static_cast<std::uint8_t*> (p) : nullptr;
            }

            void freePages() { munmap (data, size); }
#endif

            const size_t size;
            std::uint8_t* data = nullptr;
        };

        // The shared memory an entry holds, from the start of its decoding to
        // the end of the entry; its compressed half goes back once inflated.
        class Held
        {
        public:
            // What is taken here is given back exactly once, part of it early and the rest by the
            // destructor. For 300 bytes compressed and 1000 inflated, 1300 are taken, 300 return
            // after inflating and 1000 at the end.
            Held (WholeEntryMemory& shared, size_t bytes) : memory (shared), held (bytes) { memory.take (held); }
            ~Held() { memory.giveBack (held); }

            // bytes must not exceed what is still held, or the unsigned count would wrap.
            void giveBack (size_t bytes)
            {
                memory.giveBack (bytes);
                held -= bytes;
            }

        private:
            WholeEntryMemory& memory;
            size_t held;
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

            // The first call inflates everything; later calls only copy. An entry of 100000 bytes
            // read in chunks of 65536 gives 65536, then 34464, then 0. A failure is remembered and
            // returned again by each later call, without a second attempt.
            int decode (std::uint8_t* out, int size) override
            {
                if (failure == 0 && ! inflated)
                {
                    inflated = true;
                    failure  = inflateAll();
                }

                if (failure != 0)
                    return failure;

                // The output has already been released at the end of the data, so a further call
                // again reports the end.
                if (output == nullptr)
                    return 0;

                const auto n = (int) std::min<size_t> ((size_t) size, made - handedOut);
                std::memcpy (out, output->get() + handedOut, (size_t) n);
                handedOut += (size_t) n;

                // All handed out: the memory goes back before the file is finished.
                if (n == 0)
                {
                    // The block is freed before its share is given back, so the shared count does
                    // not fall while the memory is still in use.
                    output = nullptr;
                    held   = nullptr;
                }

                return n;
            }

        private:
            int inflateAll()
            {
                const auto inSize = (size_t) sizes.compressed, outSize = (size_t) sizes.uncompressed;
                // The share is taken before any block is allocated. The sizes fit the largest
                // entry allowed, as deflate() has checked.
                held                          = std::make_unique<Held> (memory, inSize + outSize);
                output                        = std::make_unique<Block> (outSize);
                const auto [first, available] = input.next();
                const std::uint8_t* in        = first;
                std::unique_ptr<Block> gathered;

                // When the input already shows the whole compressed entry in one piece, it is
                // inflated from there without a copy. Otherwise the pieces are first gathered into
                // one block, since libdeflate needs its input contiguous.
                if (available < inSize)
                {
                    gathered = std::make_unique<Block> (inSize);

                    if (gathered->get() == nullptr || ! gather (gathered->get(), inSize))
                        return spoilt;

                    in = gathered->get();
                }

                if (output->get() == nullptr)
                    return spoilt;

                const auto decompressor = libdeflate_alloc_decompressor();

                if (decompressor == nullptr)
                    return spoilt;

                size_t taken   = 0;
                // Because made is passed, libdeflate accepts a stream that yields less than
                // outSize and stores the real length there. Such an entry is no failure here;
                // decode() just hands out fewer bytes than declared.
                const auto got = libdeflate_deflate_decompress_ex (decompressor, in, inSize, output->get(), outSize, &taken, &made);
                libdeflate_free_decompressor (decompressor);
                // The gathered copy is freed first, then its share is given back, in the same
                // order as at the end of the data.
                gathered = nullptr;
                held->giveBack (inSize);

                // The stream holds more than the declared size. This gets its own result, apart
                // from damaged data, and none of the output is handed out.
                if (got == LIBDEFLATE_INSUFFICIENT_SPACE)
                    return longerThanDeclared;

                return got == LIBDEFLATE_SUCCESS ? 0 : spoilt;
            }

            bool gather (std::uint8_t* to, size_t size)
            {
                while (size > 0)
                {
                    const auto [bytes, available] = input.next();

                    // The input ended before the declared compressed size was reached.
                    if (available == 0)
                        return false;

                    // The last piece may hold more than is still wanted; only the part copied is
                    // consumed.
                    const auto n = std::min (available, size);
                    std::memcpy (to, bytes, n);
                    input.consume (n);
                    to += n;
                    size -= n;
                }

                return true;
            }

            Input& input;
            const Sizes sizes;
            WholeEntryMemory& memory;
            // held is declared before output so that it is destroyed after it: if the entry ends
            // early, the block is likewise freed before its share returns.
            std::unique_ptr<Held> held;
            std::unique_ptr<Block> output;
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
                // The step tells fill how many bytes it took and made, and returns 1 at the end of
                // the stream, 0 to go on and -1 for an error. The zlib variant keeps to the same
                // values.
                return fill (input, out, size, ended, [this] (const std::uint8_t* in, size_t available, size_t& taken, std::uint8_t* to, size_t room, size_t& made) {
                    state->next_in   = const_cast<std::uint8_t*> (in);
                    // The library counts input in 32 bits, so one step offers at most 1 GiB; taken
                    // shows how much of that was used.
                    state->avail_in  = (std::uint32_t) std::min<size_t> (available, 1 << 30);
                    state->next_out  = to;
                    state->avail_out = (std::uint32_t) room;
                    const int r      = isal_inflate (state.get());
                    taken            = (size_t) (state->next_in - in);
                    made             = room - state->avail_out;

                    if (r != ISAL_DECOMP_OK)
                        return -1;

                    // The library also returns OK when it has merely run out of input or room, so
                    // the end of the stream has to be read from the block state.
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
                // Negative window bits select raw deflate, without the zlib header and trailer,
                // which is how zip stores it.
                ready = inflateInit2 (&z, -MAX_WBITS) == Z_OK;
            }

            ~StreamedDeflate() override
            {
                // Only a state that was set up successfully may be ended.
                if (ready)
                    inflateEnd (&z);
            }

            int decode (std::uint8_t* out, int size) override
            {
                if (! ready)
                    return spoilt;

                return fill (input, out, size, ended, [this] (const std::uint8_t* in, size_t available, size_t& taken, std::uint8_t* to, size_t room, size_t& made) {
                    z.next_in = const_cast<Bytef*> (in);
                    z.avail_in = (uInt) std::min<size_t> (available, 1 << 30);
                    z.next_out = to;
                    z.avail_out = (uInt) room;
                    const int r = inflate (&z, Z_NO_FLUSH);
                    taken = (size_t) (z.next_in - in);
                    made = room - z.avail_out;
                    // Z_BUF_ERROR only means that no progress was possible with the present input
                    // and room, and inflating can go on. Other results, such as damaged data or a
                    // wanted dictionary, end the entry.
                    return r == Z_STREAM_END ? 1 : r == Z_OK || r == Z_BUF_ERROR ? 0
                                                                                 : -1;
                });
            }

        private:
            Input& input;
            // Zeroed because inflateInit2 reads the allocator and input fields; null allocators
            // make zlib use its own.
            z_stream z {};
            bool ready = false, ended = false;
        };
#endif
    }

    // Without shared memory the entry is streamed. The limit applies to both sizes together, and
    // is tested by subtraction so that no sum can overflow: with a largest entry of 100, sizes of
    // 30 and 80 are streamed because 80 exceeds 70. The compressed size is compared first, so the
    // subtraction cannot go below zero.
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
