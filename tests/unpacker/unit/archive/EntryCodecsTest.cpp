// Deflate's decoders against one another: an entry gives the same data and
// the same failure whether it is held whole (libdeflate) or streamed (ISA-L
// or zlib), and which one it gets depends on its sizes alone.
#include "archive/EntryCodecs.h"
#include "ZipWriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using EntryCodecs::Codec;

    std::string deflated (const std::string& data)
    {
        z_stream z {};
        deflateInit2 (&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        std::string out (deflateBound (&z, (uLong) data.size()), '\0');
        z.next_in   = reinterpret_cast<Bytef*> (const_cast<char*> (data.data()));
        z.avail_in  = (uInt) data.size();
        z.next_out  = reinterpret_cast<Bytef*> (out.data());
        z.avail_out = (uInt) out.size();
        deflate (&z, Z_FINISH);
        out.resize (z.total_out);
        deflateEnd (&z);
        return out;
    }

    // The compressed bytes in pieces of a given size, as the archive is read.
    class Pieces final : public EntryCodecs::Input
    {
    public:
        Pieces (std::string bytes, size_t piece) : data (std::move (bytes)), pieceSize (piece) {}

        std::pair<const std::uint8_t*, size_t> next() override
        {
            const auto n = std::min (pieceSize - inPiece, data.size() - at);
            return { reinterpret_cast<const std::uint8_t*> (data.data() + at), n };
        }

        void consume (size_t n) override
        {
            at += n;
            inPiece = (inPiece + n) % pieceSize;
        }

    private:
        const std::string data;
        const size_t pieceSize;
        size_t at = 0, inPiece = 0;
    };

    // What the copy loop makes of a stream: the data, and how it ended. What
    // came before a failure is thrown away, so only a good end keeps its data.
    enum class End
    {
        complete,
        spoilt,
        longerThanDeclared,
        shorterThanDeclared
    };

    struct Decoded
    {
        End end = End::complete;
        std::string data;

        bool operator== (const Decoded& o) const { return end == o.end && data == o.data; }
    };

    // As the copy loop reads: 8192 bytes at a time, one past the declared size at most.
    Decoded
    decode (const std::string& compressed, std::uint64_t declared, EntryCodecs::WholeEntryMemory* memory, size_t piece)
    {
        Pieces input (compressed, piece);
        const auto codec = EntryCodecs::deflate (input, { compressed.size(), declared }, memory);
        std::string data;
        std::vector<std::uint8_t> chunk (8192);

        for (;;)
        {
            const auto wanted = (int) std::min<std::uint64_t> (chunk.size(), declared + 1 - data.size());
            const int got     = codec->decode (chunk.data(), wanted);

            if (got == Codec::spoilt)
                return { End::spoilt, {} };

            if (got == Codec::longerThanDeclared)
                return { End::longerThanDeclared, {} };

            if (got == 0)
                return data.size() == declared ? Decoded { End::complete, data }
                                               : Decoded { End::shorterThanDeclared, {} };

            data.append (reinterpret_cast<const char*> (chunk.data()), (size_t) got);

            if (data.size() > declared)
                return { End::longerThanDeclared, {} };
        }
    }

    struct Stream
    {
        const char* name;
        std::string compressed;
        std::uint64_t declared;
    };

    void PrintTo (const Stream& s, std::ostream* os) { *os << s.name; }

    std::string spoiltHalfWay (std::string bytes)
    {
        for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 16 && i < bytes.size(); ++i)
            bytes[i] = (char) (bytes[i] ^ 0x5a);
        return bytes;
    }

    // A first block of the reserved type 3, which no decoder reads.
    std::string withReservedBlockType (std::string bytes)
    {
        bytes[0] = (char) (bytes[0] | 0x06);
        return bytes;
    }

    const std::string text = [] {
        std::string t;
        for (int i = 0; t.size() < 300000; ++i)
            t += "line " + std::to_string (i * 7919 % 10007) + " of the preset\n";
        return t;
    }();
    const std::string noise = velmoor_e2e::noisy (200000, 4);

    class DeflateDecoders : public ::testing::TestWithParam<Stream>
    {};

    TEST_P (DeflateDecoders, WholeAndStreamedGiveTheSameDataAndTheSameEnd)
    {
        const auto& s = GetParam();
        EntryCodecs::WholeEntryMemory memory (64 << 20);
        const auto whole = decode (s.compressed, s.declared, &memory, 1 << 16);

        for (const size_t piece : { (size_t) 1, (size_t) 7, (size_t) 65536 })
        {
            const auto streamed = decode (s.compressed, s.declared, nullptr, piece);
            EXPECT_EQ ((int) whole.end, (int) streamed.end) << "pieces of " << piece;
            EXPECT_TRUE (whole.data == streamed.data) << "pieces of " << piece;
        }
    }

    INSTANTIATE_TEST_SUITE_P (
        Streams,
        DeflateDecoders,
        ::testing::Values (Stream { "Text", deflated (text), text.size() },
                           Stream { "Noise", deflated (noise), noise.size() },
                           Stream { "OneByte", deflated ("x"), 1 },
                           Stream { "TrailingBytesAfterTheStream", deflated (text) + "after the end", text.size() },
                           Stream { "Spoilt", spoiltHalfWay (deflated (text)), text.size() },
                           Stream { "ReservedBlockType", withReservedBlockType (deflated (text)), text.size() },
                           Stream { "CutShort", deflated (text).substr (0, deflated (text).size() / 2), text.size() },
                           Stream { "EmptyInput", "", 100 },
                           Stream { "LongerThanDeclared", deflated (text), text.size() - 1 },
                           Stream { "ShorterThanDeclared", deflated (text), text.size() + 1 },
                           Stream { "FarLongerThanDeclared", deflated (std::string (8 << 20, '\0')), 1000 },
                           Stream { "DeclaredEmptyButMakesData", deflated ("data"), 0 }),
        [] (const auto& info) { return std::string (info.param.name); });

    TEST (DeflateDecoders, TheFailuresAreTheOnesTheEntryHas)
    {
        EntryCodecs::WholeEntryMemory memory (64 << 20);

        for (auto* shared : { &memory, (EntryCodecs::WholeEntryMemory*) nullptr })
        {
            EXPECT_TRUE (decode (deflated (text), text.size(), shared, 65536) == (Decoded { End::complete, text }));
            EXPECT_EQ (decode (deflated (text), text.size() - 1, shared, 65536).end, End::longerThanDeclared);
            EXPECT_EQ (decode (deflated (text), text.size() + 1, shared, 65536).end, End::shorterThanDeclared);
            EXPECT_EQ (decode (withReservedBlockType (deflated (text)), text.size(), shared, 65536).end, End::spoilt);
        }
    }

    // Two decoders that each need most of the memory take turns; neither
    // fails for want of it, and it is all free again afterwards.
    TEST (DeflateDecoders, EntriesThatNeedMostOfTheMemoryTakeTurns)
    {
        const auto compressed = deflated (noise);
        EntryCodecs::WholeEntryMemory memory (2 * (compressed.size() + noise.size()) + 1000);
        ASSERT_LE (compressed.size() + noise.size(), memory.largestEntry());

        std::vector<Decoded> results (4);
        std::vector<std::thread> threads;
        for (auto& r : results)
            threads.emplace_back ([&] { r = decode (compressed, noise.size(), &memory, 65536); });
        for (auto& t : threads)
            t.join();

        for (const auto& r : results)
            EXPECT_TRUE (r == (Decoded { End::complete, noise }));

        // All of it in one piece again: it would wait for ever if any were still held.
        memory.giveBack (memory.take (2 * memory.largestEntry()), 2 * memory.largestEntry());
    }
}
