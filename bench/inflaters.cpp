// The deflate decoders velmoor can use, each on one core over the deflated
// entries of a zip archive: zlib (streaming), ISA-L's igzip (streaming) and
// libdeflate (whole buffer), and the CRC-32 of each library on its own.
// Every decoder's output is checked against the entry's size and CRC-32.
//
//   velmoor_inflate_bench ARCHIVE [SECONDS]
//
// Prints MB/s of inflated data per decoder, the best of several rounds of at
// least SECONDS (default 1) each. Run it pinned to one core (taskset).
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
// Turns a zip archive held in memory into a list of its deflated entries, runs every decoder over
// the whole list and prints a rate for each. An entry only points into the buffer main loads, so
// that buffer must outlive the list. Each decoder is wrapped as an Inflater that returns whether
// the output matched the entry. The timing loop throws on the first false, which ends the run, so
// a printed rate means every entry passed in every round.
struct Entry {
    const std::uint8_t* data = nullptr;
    size_t compressedSize = 0, size = 0;
    std::uint32_t crc = 0;
};

std::uint32_t le32(const std::uint8_t* p)
{
    // The bytes promote to int, so the top one is cast first: shifting 0x80 or more left by 24
    // would not fit a signed int. Bytes 50 4b 05 06 give 0x06054b50.
    return p[0] | p[1] << 8 | p[2] << 16 | (std::uint32_t)p[3] << 24;
}
std::uint16_t le16(const std::uint8_t* p)
{
    return (std::uint16_t)(p[0] | p[1] << 8);
}

// The deflated entries, read from the central directory (no zip64: the
// benchmark's archives have none).
std::vector<Entry> deflatedEntries(const std::vector<std::uint8_t>& zip)
{
    // The end record is 22 bytes without its trailing comment, so the scan starts at the last
    // place it fits and steps back over any comment.
    size_t end = zip.size() - 22;
    while (end > 0 && le32(&zip[end]) != 0x06054b50) --end;
    // The loop also stops at offset 0, which it has not tested, so the signature is checked again.
    if (le32(&zip[end]) != 0x06054b50) throw std::runtime_error("no end record");

    std::vector<Entry> entries;
    size_t at = le32(&zip[end + 16]);
    for (unsigned i = 0, n = le16(&zip[end + 10]); i < n; ++i) {
        const auto* record = &zip[at];
        if (le32(record) != 0x02014b50) throw std::runtime_error("bad central record");
        const auto* local = &zip[le32(record + 42)];
        // Method 8 is deflate; other entries are skipped. The data offset uses the local header's
        // own lengths, because its extra field may differ from the central one: name 9 and extra
        // 28 put the data at 30 + 9 + 28 = 67. Sizes and CRC come from the central record, since a
        // local header may leave them zero.
        if (le16(record + 10) == 8)
            entries.push_back({local + 30 + le16(local + 26) + le16(local + 28), le32(record + 20), le32(record + 24),
                               le32(record + 16)});
        // Skipped entries advance too. A 9-byte name, 24-byte extra field and no comment move on
        // by 79.
        at += 46u + le16(record + 28) + le16(record + 30) + le16(record + 32);
    }
    return entries;
}

using Inflater = std::function<bool(const Entry&)>;

// A decoder with its own state as an Inflater, which must be copyable.
template <typename Decoder, typename... Args>
Inflater make(Args... args)
{
    // Copies of the Inflater share this one decoder, so its library state is freed once, with the
    // last copy. Calls through any of the copies must not overlap.
    auto decoder = std::make_shared<Decoder>(args...);
    return [decoder](const Entry& e) { return (*decoder)(e); };
}

constexpr size_t chunk = 8192;

struct Zlib {
    // Negative window bits select raw deflate: zip entries have no zlib header or trailer, so the
    // CRC has to be computed here.
    explicit Zlib(size_t outSize) : out(outSize) { inflateInit2(&z, -MAX_WBITS); }
    ~Zlib() { inflateEnd(&z); }

    bool operator()(const Entry& e)
    {
        // A reset keeps the allocated state, so memory set-up is not paid again for each entry.
        inflateReset(&z);
        z.next_in = const_cast<Bytef*>(e.data);
        z.avail_in = (uInt)e.compressedSize;
        std::uint32_t crc = 0;
        size_t total = 0;
        int r = Z_OK;
        // Each pass overwrites the buffer, so its bytes are checksummed before the next. Truncated
        // input ends the loop too, as inflate returns Z_BUF_ERROR when it can make no progress.
        while (r == Z_OK) {
            z.next_out = out.data();
            z.avail_out = (uInt)out.size();
            r = inflate(&z, Z_NO_FLUSH);
            const auto made = out.size() - z.avail_out;
            crc = (std::uint32_t)crc32(crc, out.data(), (uInt)made);
            total += made;
        }
        return r == Z_STREAM_END && total == e.size && crc == e.crc;
    }

    // Zeroed so that inflateInit2 finds null allocator hooks and uses zlib's defaults.
    z_stream z{};
    std::vector<std::uint8_t> out;
};

struct Isal {
    Isal(size_t outSize, bool fusedCrc) : out(outSize), fused(fusedCrc) { isal_inflate_init(state.get()); }

    bool operator()(const Entry& e)
    {
        isal_inflate_reset(state.get());
        // Both modes read headerless deflate data; the fused one also keeps a running CRC-32 in
        // the state.
        state->crc_flag = fused ? ISAL_GZIP_NO_HDR : ISAL_DEFLATE;
        state->next_in = const_cast<std::uint8_t*>(e.data);
        state->avail_in = (std::uint32_t)e.compressedSize;
        std::uint32_t crc = 0;
        size_t total = 0;
        while (state->block_state != ISAL_BLOCK_FINISH) {
            state->next_out = out.data();
            state->avail_out = (std::uint32_t)out.size();
            if (isal_inflate(state.get()) != ISAL_DECOMP_OK) return false;
            const auto made = out.size() - state->avail_out;
            if (!fused) crc = crc32_gzip_refl(crc, out.data(), made);
            total += made;
            // Running out of input is not an error to isal_inflate, so without this test a
            // truncated entry would loop forever.
            if (made == 0 && state->avail_in == 0 && state->block_state != ISAL_BLOCK_FINISH) return false;
        }
        return total == e.size && (fused ? state->crc : crc) == e.crc;
    }

    std::unique_ptr<inflate_state> state{new inflate_state()};
    std::vector<std::uint8_t> out;
    bool fused;
};

struct Libdeflate {
    Libdeflate() : d(libdeflate_alloc_decompressor()) {}
    ~Libdeflate() { libdeflate_free_decompressor(d); }

    bool operator()(const Entry& e)
    {
        // Grows to the largest entry seen and never shrinks, so later passes do not allocate.
        if (out.size() < e.size) out.resize(e.size);
        size_t made = 0;
        if (libdeflate_deflate_decompress(d, e.data, e.compressedSize, out.data(), e.size, &made) != LIBDEFLATE_SUCCESS)
            return false;
        // Handed on in the copy loop's chunks, as the program does.
        std::uint32_t crc = 0;
        for (size_t at = 0; at < made; at += chunk)
            crc = libdeflate_crc32(crc, out.data() + at, std::min(chunk, made - at));
        // Passing &made lets a short output count as success, so the size must be compared here.
        return made == e.size && crc == e.crc;
    }

    libdeflate_decompressor* d;
    std::vector<std::uint8_t> out;
};

template <typename Crc>
Inflater crcOnly(Crc crc)
{
    return [crc](const Entry& e) {
        // The compressed bytes stand in for data of that size.
        std::uint32_t value = 0;
        // 20000 bytes are taken as 8192, 8192 and 3616, each call continuing from the previous
        // value.
        for (size_t at = 0; at < e.compressedSize; at += chunk)
            value = crc(value, e.data + at, std::min(chunk, e.compressedSize - at));
        return value != 1;  // anything; keeps the loop
    };
}

double megabytesPerSecond(const std::vector<Entry>& entries, Inflater& inflate, double seconds, bool compressedBytes)
{
    using Clock = std::chrono::steady_clock;
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        size_t bytes = 0;
        const auto start = Clock::now();
        double elapsed = 0;
        // The clock is read only after a full pass, so every round covers all entries at least
        // once and may overrun the requested time.
        do {
            for (const auto& e : entries) {
                if (!inflate(e)) throw std::runtime_error("an entry did not inflate to its size and CRC-32");
                bytes += compressedBytes ? e.compressedSize : e.size;
            }
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < seconds);
        // Decimal megabytes: 500,000,000 bytes in 1.25 s is 400 MB/s. The fastest round is kept,
        // as interference only slows a round down.
        best = std::max(best, (double)bytes / elapsed / 1e6);
    }
    return best;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ARCHIVE [SECONDS]\n", argv[0]);
        return 2;
    }

    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Text that is not a number gives 0, which makes each round a single pass.
    const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;

    try {
        const auto entries = deflatedEntries(zip);
        size_t total = 0, compressed = 0;
        for (const auto& e : entries) total += e.size, compressed += e.compressedSize;
        std::printf("%s: %zu deflated entries, %.1f MiB, %.1f%% of it after deflate\n", argv[1], entries.size(),
                    total / 1048576.0, 100.0 * compressed / total);

        struct Case {
            const char* name;
            Inflater inflate;
            bool crcOnly;
        };
        std::vector<Case> cases;
        // Must stay first: the first measured rate is the baseline for the percentages.
        cases.push_back({"zlib " ZLIB_VERSION ", 8 KiB chunks, zlib crc32", make<Zlib>(chunk), false});
        cases.push_back({"zlib " ZLIB_VERSION ", 64 KiB chunks, zlib crc32", make<Zlib>((size_t)65536), false});
        cases.push_back({"ISA-L igzip, 8 KiB chunks, CRC-32 as it decodes", make<Isal>(chunk, true), false});
        cases.push_back({"ISA-L igzip, 64 KiB chunks, CRC-32 as it decodes", make<Isal>((size_t)65536, true), false});
        cases.push_back({"ISA-L igzip, 64 KiB chunks, crc32_gzip_refl after", make<Isal>((size_t)65536, false), false});
        cases.push_back(
            {"libdeflate " LIBDEFLATE_VERSION_STRING ", whole entry, libdeflate_crc32", make<Libdeflate>(), false});
        cases.push_back({"CRC-32 alone: zlib crc32", crcOnly([](std::uint32_t c, const std::uint8_t* p, size_t n) {
                             return (std::uint32_t)crc32(c, p, (uInt)n);
                         }),
                         true});
        cases.push_back(
            {"CRC-32 alone: libdeflate_crc32",
             crcOnly([](std::uint32_t c, const std::uint8_t* p, size_t n) { return libdeflate_crc32(c, p, n); }),
             true});
        cases.push_back(
            {"CRC-32 alone: ISA-L crc32_gzip_refl",
             crcOnly([](std::uint32_t c, const std::uint8_t* p, size_t n) { return crc32_gzip_refl(c, p, n); }), true});

        double zlibRate = 0;
        for (auto& c : cases) {
            const auto rate = megabytesPerSecond(entries, c.inflate, seconds, c.crcOnly);
            // With a baseline of 400, a rate of 600 prints 50%, and the baseline itself prints 0%.
            // CRC-only rows print a dash, since their rate counts compressed bytes.
            if (zlibRate == 0) zlibRate = rate;
            std::printf(
                "| %s | %.0f MB/s | %s |\n", c.name, rate,
                c.crcOnly ? "-" : (std::to_string((int)std::lround(100 * (rate / zlibRate - 1))) + "%").c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
