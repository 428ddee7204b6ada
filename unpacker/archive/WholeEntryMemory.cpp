// One region for the entries held whole, shared out first fit, in turn.
#include "archive/WholeEntryMemory.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>

namespace EntryCodecs
{
    namespace
    {
        // Pieces start and end on a cache line.
        size_t rounded (size_t bytes) { return (bytes + 63) & ~(size_t) 63; }
    }

    WholeEntryMemory::WholeEntryMemory (size_t bytes) : capacity (rounded (bytes))
    {
        // Reserved now, in the address space alone; pages become memory as
        // they are first written, and stay.
#if defined(_WIN32)
        region = static_cast<std::uint8_t*> (VirtualAlloc (nullptr, capacity, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
#else
        void* p = mmap (nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        region  = p != MAP_FAILED ? static_cast<std::uint8_t*> (p) : nullptr;
#endif
        // Without a region the list stays empty and take() would never return, so callers must
        // heed largestEntry(), which is 0 then.
        if (region != nullptr)
            free.push_back ({ 0, capacity });
    }

    WholeEntryMemory::~WholeEntryMemory()
    {
        if (region == nullptr)
            return;
#if defined(_WIN32)
        VirtualFree (region, 0, MEM_RELEASE);
#else
        munmap (region, capacity);
#endif
    }

    // Call with the lock held and bytes already rounded, as take() does.
    bool WholeEntryMemory::fits (size_t bytes) const
    {
        return std::any_of (free.begin(), free.end(), [bytes] (const Free& f) { return f.size >= bytes; });
    }

    std::uint8_t* WholeEntryMemory::take (size_t bytes)
    {
        bytes = rounded (bytes);
        std::unique_lock<std::mutex> held (lock);
        const auto ticket = nextTicket++;
        // Only the ticket being served may go on, even if a later, smaller request would fit now;
        // otherwise small pieces could keep a large one waiting without end.
        changed.wait (held, [&] { return ticket == serving && fits (bytes); });
        ++serving;

        // Always finds a piece: fits() was true when the wait ended, and the lock has been held
        // since.
        const auto piece = std::find_if (free.begin(), free.end(), [bytes] (const Free& f) { return f.size >= bytes; });
        const auto at    = piece->at;
        piece->at += bytes;
        piece->size -= bytes;

        if (piece->size == 0)
            free.erase (piece);

        held.unlock();
        changed.notify_all(); // the next in turn may fit too
        return region + at;
    }

    void WholeEntryMemory::giveBack (std::uint8_t* start, size_t bytes)
    {
        const auto at   = (size_t) (start - region);
        // The end is rounded, not the length, so the padding take() added comes back too. With 100
        // bytes taken at 0 (128 held), giving back 30 at 70 frees 58, up to 128; rounding 30 to 64
        // would run past the piece.
        const auto size = rounded (at + bytes) - at;
        {
            const std::lock_guard<std::mutex> held (lock);
            auto next = std::lower_bound (free.begin(), free.end(), at, [] (const Free& f, size_t a) { return f.at < a; });
            next      = free.insert (next, { at, size });

            // Joining neighbours lets a later large request fit: with 0-64 and 128-192 free,
            // returning 64-128 leaves one piece of 192. The following piece goes first, as erasing
            // next below invalidates it.
            if (next + 1 != free.end() && next->at + next->size == (next + 1)->at)
            {
                next->size += (next + 1)->size;
                free.erase (next + 1);
            }

            if (next != free.begin() && (next - 1)->at + (next - 1)->size == next->at)
            {
                (next - 1)->size += next->size;
                free.erase (next);
            }
        }
        changed.notify_all();
    }
}
