#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace EntryCodecs
{
    /** The memory of the decoders that hold an entry whole (libdeflate's), on
        every thread: one region, taken from the system once and kept, from
        which each entry takes a piece for its compressed and inflated data.
        A decoder waits, in turn with the others, until its piece is free, so
        that the program's peak stays the same whatever the number of
        threads, and the same pages serve entry after entry (fresh pages for
        each entry would cost the system a fault and a zero-fill for every
        4 KiB). */
    class WholeEntryMemory
    {
    public:
        explicit WholeEntryMemory (size_t capacity);
        ~WholeEntryMemory();

        WholeEntryMemory (const WholeEntryMemory&)            = delete;
        WholeEntryMemory& operator= (const WholeEntryMemory&) = delete;

        /** What one entry may take: an entry that needs more is streamed.
            Nothing when the region could not be had. */
        size_t largestEntry() const noexcept { return region != nullptr ? capacity / 2 : 0; }

        /** Waits until that many bytes lie free in one piece, after those
            that asked earlier, and holds them. At most largestEntry(). */
        std::uint8_t* take (size_t bytes);

        /** Gives back a piece taken, or the end of one. */
        void giveBack (std::uint8_t* at, size_t bytes);

    private:
        struct Free
        {
            size_t at, size;
        };

        bool fits (size_t bytes) const;

        const size_t capacity;
        std::uint8_t* region = nullptr;
        std::vector<Free> free; // in the order of their places, none touching
        std::uint64_t nextTicket = 0, serving = 0;
        std::mutex lock;
        std::condition_variable changed;
    };
}
