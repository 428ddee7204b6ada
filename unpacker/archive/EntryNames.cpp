// Entry names as text: the UTF-8 check, the choice of an entry's encoding,
// the system's OEM code page on Windows and the code page 437 table.
#include "archive/EntryNames.h"
#include "archive/ZipFormat.h"

#if JUCE_WINDOWS
#include <windows.h>
#endif

namespace EntryNames
{

    namespace
    {
        // Code page 437, bytes 0x80 to 0xff; below 0x80 it is ASCII.
        constexpr juce::juce_wchar cp437High[128] {
            // Order carries the meaning here: index c - 0x80 belongs to byte c, so moving one row
            // shifts every name character after it.
            0x00c7,
            0x00fc,
            0x00e9,
            0x00e2,
            0x00e4,
            0x00e0,
            0x00e5,
            0x00e7,
            0x00ea,
            0x00eb,
            0x00e8,
            0x00ef,
            0x00ee,
            0x00ec,
            0x00c4,
            0x00c5,
            0x00c9,
            0x00e6,
            0x00c6,
            0x00f4,
            0x00f6,
            0x00f2,
            0x00fb,
            0x00f9,
            0x00ff,
            0x00d6,
            0x00dc,
            0x00a2,
            0x00a3,
            0x00a5,
            0x20a7,
            0x0192,
            0x00e1,
            0x00ed,
            0x00f3,
            0x00fa,
            0x00f1,
            0x00d1,
            0x00aa,
            0x00ba,
            0x00bf,
            0x2310,
            0x00ac,
            0x00bd,
            0x00bc,
            0x00a1,
            0x00ab,
            0x00bb,
            0x2591,
            0x2592,
            0x2593,
            0x2502,
            0x2524,
            0x2561,
            0x2562,
            0x2556,
            0x2555,
            0x2563,
            0x2551,
            0x2557,
            0x255d,
            0x255c,
            0x255b,
            0x2510,
            0x2514,
            0x2534,
            0x252c,
            0x251c,
            0x2500,
            0x253c,
            0x255e,
            0x255f,
            0x255a,
            0x2554,
            0x2569,
            0x2566,
            0x2560,
            0x2550,
            0x256c,
            0x2567,
            0x2568,
            0x2564,
            0x2565,
            0x2559,
            0x2558,
            0x2552,
            0x2553,
            0x256b,
            0x256a,
            0x2518,
            0x250c,
            0x2588,
            0x2584,
            0x258c,
            0x2590,
            0x2580,
            0x03b1,
            0x00df,
            0x0393,
            0x03c0,
            0x03a3,
            0x03c3,
            0x00b5,
            0x03c4,
            0x03a6,
            0x0398,
            0x03a9,
            0x03b4,
            0x221e,
            0x03c6,
            0x03b5,
            0x2229,
            0x2261,
            0x00b1,
            0x2265,
            0x2264,
            0x2320,
            0x2321,
            0x00f7,
            0x2248,
            0x00b0,
            0x2219,
            0x00b7,
            0x221a,
            0x207f,
            0x00b2,
            0x25a0,
            0x00a0,
        };

        // The length of the sequence that starts at p, or 0 when none does.
        size_t sequenceLength (const unsigned char* p, size_t left) noexcept
        {
            // p[0] is read before left is looked at, so the caller must pass at least one byte;
            // the loop in isValidUtf8() does.
            const unsigned c = p[0];

            if (c < 0x80)
                return 1;

            size_t length = 0;
            unsigned low = 0x80, high = 0xbf; // the range of the second byte

            // Leads 0xc0 and 0xc1 could only spell characters below 0x80 in two bytes, so they
            // fall to the final return 0, as does a continuation byte standing where a sequence
            // should start.
            if (c >= 0xc2 && c <= 0xdf)
                length = 2;
            else if (c == 0xe0)
            {
                length = 3;
                // After 0xe0 a lower second byte would be an overlong form: e0 9f bf would spell
                // U+07FF, which fits in two bytes.
                low    = 0xa0;
            }
            else if (c == 0xed)
            {
                length = 3;
                // ed a0 80 would be U+D800, the first surrogate, so the second byte stops at 0x9f.
                high   = 0x9f;
            } // no surrogates
            else if (c >= 0xe1 && c <= 0xef)
                length = 3;
            else if (c == 0xf0)
            {
                length = 4;
                // The same overlong rule for four bytes: f0 8f bf bf would spell U+FFFF, which
                // fits in three.
                low    = 0x90;
            }
            else if (c >= 0xf1 && c <= 0xf3)
                length = 4;
            else if (c == 0xf4)
            {
                length = 4;
                // f4 90 80 80 would be U+110000, one past the last character.
                high   = 0x8f;
            } // nothing past U+10FFFF
            else
                return 0;

            // The length test must stay first: it keeps p[1], and the later bytes in the loop
            // below, from being read past the end of a name cut short.
            if (left < length || p[1] < low || p[1] > high)
                return 0;

            for (size_t i = 2; i < length; ++i)
                if ((p[i] & 0xc0) != 0x80)
                    return 0;

            return length;
        }
    }

    bool isValidUtf8 (const char* bytes, size_t size) noexcept
    {
        const auto* p = reinterpret_cast<const unsigned char*> (bytes);

        // Steps over whole sequences, none longer than what is left, so i lands exactly on size.
        // Empty input is valid.
        for (size_t i = 0; i < size;)
        {
            const auto length = sequenceLength (p + i, size - i);

            if (length == 0)
                return false;

            i += length;
        }

        return true;
    }

    namespace
    {
        juce::String fromCodePage437 (std::string_view bytes)
        {
            juce::String text;
            // No value in the table is above 0xffff, so three UTF-8 bytes for each stored byte are
            // enough.
            text.preallocateBytes (bytes.size() * 3);

            for (const auto byte : bytes)
            {
                // A plain char may be signed; without the cast, byte 0x80 could be -128, pass as
                // ASCII and never reach the table.
                const auto c = (unsigned char) byte;
                text += juce::String::charToString (c < 0x80 ? (juce::juce_wchar) c : cp437High[c - 0x80]);
            }

            return text;
        }

        std::string_view upToNul (std::string_view bytes)
        {
            // Without a NUL, find() gives npos and substr() keeps the whole view.
            return bytes.substr (0, bytes.find ('\0'));
        }

        juce::String fromUtf8 (std::string_view bytes)
        {
            // Callers check the bytes with isValidUtf8() first. The size is passed because a view
            // need not end in a NUL.
            return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
        }
    }

    juce::String fromOemCodePage (std::string_view bytes)
    {
#if JUCE_WINDOWS
        // MultiByteToWideChar treats a length of 0 as an error, so an empty name is answered
        // before it.
        if (bytes.empty())
            return {};

        const auto codePage = GetOEMCP();
        // The first call has no output buffer and only returns how many wide characters the text
        // needs; the second fills them in.
        const int length    = MultiByteToWideChar (codePage, 0, bytes.data(), (int) bytes.size(), nullptr, 0);

        if (length <= 0)
            return fromCodePage437 (bytes);

        // The extra zeroed element keeps the text terminated, since a call given an explicit
        // length writes no terminator of its own.
        juce::HeapBlock<wchar_t> wide ((size_t) length + 1, true);
        MultiByteToWideChar (codePage, 0, bytes.data(), (int) bytes.size(), wide.get(), length);
        return juce::String (wide.get(), (size_t) length);
#else
        return fromCodePage437 (bytes);
#endif
    }

    std::optional<juce::String> decide (const StoredName& name)
    {
        // The cut comes before any check, so bytes behind a NUL cannot make a flagged name
        // invalid.
        const auto raw = upToNul (name.raw);

        if (name.flaggedUtf8)
        {
            if (! isValidUtf8 (raw.data(), raw.size()))
                return std::nullopt;

            return fromUtf8 (raw);
        }

        // A field that is empty or not valid UTF-8 is passed over, and the raw name is judged by
        // the rules below. The CRC-32 match is the caller's to establish; it is not tested here.
        if (const auto unicode = upToNul (name.unicodePath); ! unicode.empty() && isValidUtf8 (unicode.data(), unicode.size()))
            return fromUtf8 (unicode);

        // The host has to decide because bytes can be valid both ways: c3 a9 is U+00E9 in UTF-8,
        // but U+251C U+2310 in code page 437.
        if (! ZipFormat::hasDosAttributes (name.madeBy) && isValidUtf8 (raw.data(), raw.size()))
            return fromUtf8 (raw);

        return fromOemCodePage (raw);
    }

    juce::String decode (const std::string& storedBytes)
    {
        // The string is judged as a whole: a single invalid byte sends all of it through code page
        // 437, its valid sequences too. The system's OEM page is not used, so the same bytes give
        // the same text on every system.
        if (isValidUtf8 (storedBytes.data(), storedBytes.size()))
            return fromUtf8 (storedBytes);

        return fromCodePage437 (storedBytes);
    }

}
