// Checking an entry's local header against its directory record, and
// decoding its data with the CRC-32 and size checks at its end.
#include "archive/EntryDecoder.h"
#include "archive/ZipFormat.h"

#include <libdeflate.h>

#include <algorithm>

using namespace ZipFormat;

// The entry's bytes: its local header and as much of its data as one read
// ahead takes, then the rest of its data. One read serves the header and the
// whole data of a small entry; each entry has its own buffer, no bigger than
// what it needs (a sound library's presets are small).
class EntryDecoder::Input final : public EntryCodecs::Input
{
public:
    Input (const ArchiveFile& archive, std::uint64_t start, std::uint64_t span)
        : file (archive),
          capacity ((size_t) std::min<std::uint64_t> (bufferSize, std::max<std::uint64_t> (span, 1))),
          buffer (new std::uint8_t[capacity])
    {
        load (start);
    }

    /** The bytes from at, when what was read last holds them all. */
    const std::uint8_t* held (std::uint64_t at, size_t size) const
    {
        if (at < loadedAt || at - loadedAt > loaded || size > loaded - (at - loadedAt))
            return nullptr;

        return buffer.get() + (at - loadedAt);
    }

    /** From now on the entry's data alone is handed out: size bytes from start. */
    void serve (std::uint64_t start, std::uint64_t size)
    {
        end = start + size;

        if (held (start, 0) != nullptr)
        {
            taken  = (size_t) (start - loadedAt);
            filled = (size_t) std::min<std::uint64_t> (loaded, taken + size);
        }
        else
        {
            loadedAt = start;
            loaded = filled = taken = 0;
        }
    }

    std::pair<const std::uint8_t*, size_t> next() override
    {
        const auto position = loadedAt + filled;

        if (taken == filled && position < end && ! failed)
        {
            load (position);

            // The archive got shorter than it was when it was opened.
            failed = loaded == 0;
            filled = (size_t) std::min<std::uint64_t> (loaded, end - position);
            taken  = 0;
        }

        return { buffer.get() + taken, filled - taken };
    }

    void consume (size_t n) override { taken += n; }

    // What is loaded, then the rest straight from the archive into place.
    bool copyOut (std::uint8_t* to, size_t size) override
    {
        const auto loadedPart = std::min (size, filled - taken);
        std::copy (buffer.get() + taken, buffer.get() + taken + loadedPart, to);
        taken += loadedPart;
        const auto rest     = size - loadedPart;
        const auto position = loadedAt + filled;

        if (rest == 0)
            return true;

        if (position > end || rest > end - position || ! file.readExactly ((juce::int64) position, to + loadedPart, rest))
        {
            failed = true;
            return false;
        }

        loadedAt = position + rest;
        loaded = filled = taken = 0;
        return true;
    }

    bool readFailed() const noexcept { return failed; }

private:
    void load (std::uint64_t at)
    {
        const int got = file.readAt ((juce::int64) at, buffer.get(), (int) capacity);
        loadedAt      = at;
        loaded        = got > 0 ? (size_t) got : 0;
    }

    static constexpr size_t bufferSize = 1 << 16;
    const ArchiveFile& file;
    const size_t capacity;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint64_t loadedAt = 0, end = 0;
    size_t loaded = 0, filled = 0, taken = 0;
    bool failed = false;
};

EntryDecoder::EntryDecoder (const ArchiveFile& archive, const ZipDirectory& dir, const ZipDirectory::Entry& e,
                            EntryCodecs::WholeEntryMemory* memory)
    : file (archive), directory (dir), entry (e), wholeEntryMemory (memory)
{
}

EntryDecoder::~EntryDecoder() = default;

EntryDecoder::Opening EntryDecoder::open()
{
    const auto fileSize = (std::uint64_t) file.size();
    const auto offset   = entry.localHeaderOffset;

    if (offset > fileSize || fileSize - offset < (std::uint64_t) localHeaderSize)
        return Opening::inconsistentHeaders;

    // The header, its name, its extra fields as long as the directory's and
    // some more, the data and a descriptor, as far as one read goes.
    constexpr std::uint64_t extraRoom = 1024, descriptorRoom = 24;
    const auto nameRoom = (std::uint64_t) localHeaderSize + directory.rawName (entry).size() + extraRoom + descriptorRoom;
    input               = std::make_unique<Input> (file, offset, nameRoom + std::min<std::uint64_t> (entry.compressedSize, 1 << 16));
    const auto* header  = input->held (offset, localHeaderSize);

    if (header == nullptr || ! isSignature (header, 3, 4))
        return Opening::inconsistentHeaders;

    const size_t variableLength = (size_t) le16 (header + 26) + le16 (header + 28);
    const auto dataStart        = offset + localHeaderSize + variableLength;
    const auto* variable        = input->held (offset + localHeaderSize, variableLength);
    std::vector<std::uint8_t> readApart;

    if (dataStart > fileSize)
        return Opening::inconsistentHeaders;

    if (variable == nullptr)
    {
        readApart.resize (variableLength);

        if (! file.readExactly ((juce::int64) (offset + localHeaderSize), readApart.data(), readApart.size()))
            return Opening::inconsistentHeaders;

        variable = readApart.data();
    }

    if (! localHeaderMatches (header, variable, variableLength))
        return Opening::inconsistentHeaders;

    if (entry.compressedSize > fileSize - dataStart)
        return Opening::unreadable;

    if ((le16 (header + 6) & Flag::dataDescriptor) != 0)
        descriptorAt = (juce::int64) (dataStart + entry.compressedSize);

    input->serve (dataStart, entry.compressedSize);
    codec = EntryCodecs::forMethod (entry.method, entry.flags, { entry.compressedSize, entry.uncompressedSize }, *input, wholeEntryMemory);
    return codec != nullptr ? Opening::ok : Opening::unreadable;
}

bool EntryDecoder::localHeaderMatches (const std::uint8_t* header, const std::uint8_t* variable, size_t variableLength) const
{
    const auto flags = le16 (header + 6);
    const auto name  = directory.rawName (entry);

    if (le16 (header + 8) != entry.method || ((flags ^ entry.flags) & Flag::encrypted) != 0
        || name.size() != le16 (header + 26)
        || ! std::equal (name.begin(), name.end(), variable, [] (char a, std::uint8_t b) { return (std::uint8_t) a == b; }))
        return false;

    // A data descriptor after the data carries what the header could not
    // know yet; the directory has it all the same.
    if ((flags & Flag::dataDescriptor) != 0)
        return true;

    std::uint64_t compressed = le32 (header + 18), uncompressed = le32 (header + 22);
    const auto* extra      = variable + name.size();
    const auto extraLength = variableLength - name.size();

    for (size_t at = 0; at + 4 <= extraLength;)
    {
        const auto id = le16 (extra + at), size = le16 (extra + at + 2);

        if (at + 4 + size > extraLength)
            break;

        if (id == 0x0001)
        {
            size_t used = 0;

            for (auto* field : { &uncompressed, &compressed })
                if (*field == unknown32 && used + 8 <= size)
                {
                    *field = le64 (extra + at + 4 + used);
                    used += 8;
                }
        }

        at += 4u + size;
    }

    return le32 (header + 14) == entry.crc32 && compressed == entry.compressedSize && uncompressed == entry.uncompressedSize;
}

int EntryDecoder::read (void* buffer, int size)
{
    if (codec == nullptr || failure != ReadFailure::none)
    {
        if (failure == ReadFailure::none)
            failure = ReadFailure::unreadable;

        return -1;
    }

    if (ended || size <= 0)
        return 0;

    auto* out     = static_cast<std::uint8_t*> (buffer);
    const int got = codec->decode (out, size);

    if (got < 0)
    {
        failure = input->readFailed()                             ? ReadFailure::unreadable
                  : got == EntryCodecs::Codec::longerThanDeclared ? ReadFailure::size
                                                                  : ReadFailure::checksum;
        return -1;
    }

    if (got > 0)
    {
        crc = libdeflate_crc32 (crc, out, (size_t) got);
        produced += (std::uint64_t) got;
        return got;
    }

    failure = input->readFailed() ? ReadFailure::unreadable : finalCheck();

    if (failure != ReadFailure::none)
        return -1;

    ended = true;
    return 0;
}

EntryDecoder::ReadFailure EntryDecoder::finalCheck() const
{
    if (produced != entry.uncompressedSize)
        return ReadFailure::size;

    if (crc != entry.crc32 || (descriptorAt >= 0 && ! descriptorMatches()))
        return ReadFailure::checksum;

    return ReadFailure::none;
}

// The descriptor's CRC-32, with or without the descriptor's signature before it.
bool EntryDecoder::descriptorMatches() const
{
    std::uint8_t bytes[8] {};
    int got = sizeof (bytes);

    if (const auto* held = input->held ((std::uint64_t) descriptorAt, sizeof (bytes)))
        std::copy (held, held + sizeof (bytes), bytes);
    else
        got = file.readAt (descriptorAt, bytes, (int) sizeof (bytes));

    if (got >= 8 && isSignature (bytes, 7, 8))
        return le32 (bytes + 4) == entry.crc32;

    return got >= 4 && le32 (bytes) == entry.crc32;
}
