// Checking an entry's local header against its directory record, and
// decoding its data with the CRC-32 and size checks at its end.
#include "EntryDecoder.h"
#include "ZipFormat.h"

#include <zlib.h>

#include <algorithm>

using namespace ZipFormat;

// The entry's compressed bytes, from its data's start to its declared end.
class EntryDecoder::Input final : public EntryCodecs::Input
{
public:
    Input (const ArchiveFile& archive, std::uint64_t start, std::uint64_t size)
        : file (archive), position (start), end (start + size), buffer (bufferSize)
    {
    }

    std::pair<const std::uint8_t*, size_t> next() override
    {
        if (taken == filled && position < end && ! failed)
        {
            const auto wanted = (int) std::min<std::uint64_t> (bufferSize, end - position);
            const int got     = file.readAt ((juce::int64) position, buffer.data(), wanted);

            // The archive got shorter than it was when it was opened.
            failed = got <= 0;
            filled = failed ? 0 : (size_t) got;
            taken  = 0;
            position += filled;
        }

        return { buffer.data() + taken, filled - taken };
    }

    void consume (size_t n) override { taken += n; }

    bool readFailed() const noexcept { return failed; }

private:
    static constexpr size_t bufferSize = 1 << 16;
    const ArchiveFile& file;
    std::uint64_t position, end;
    std::vector<std::uint8_t> buffer;
    size_t filled = 0, taken = 0;
    bool failed = false;
};

EntryDecoder::EntryDecoder (const ArchiveFile& archive, const ZipDirectory& dir, const ZipDirectory::Entry& e)
    : file (archive), directory (dir), entry (e)
{
}

EntryDecoder::~EntryDecoder() = default;

EntryDecoder::Opening EntryDecoder::open()
{
    const auto fileSize = (std::uint64_t) file.size();
    const auto offset   = entry.localHeaderOffset;
    std::uint8_t header[localHeaderSize];

    if (offset > fileSize || fileSize - offset < (std::uint64_t) localHeaderSize
        || ! file.readExactly ((juce::int64) offset, header, sizeof (header)) || ! isSignature (header, 3, 4))
        return Opening::inconsistentHeaders;

    const size_t nameLength = le16 (header + 26), extraLength = le16 (header + 28);
    const auto dataStart = offset + localHeaderSize + nameLength + extraLength;
    std::vector<std::uint8_t> variable (nameLength + extraLength);

    if (dataStart > fileSize || ! file.readExactly ((juce::int64) (offset + localHeaderSize), variable.data(), variable.size()))
        return Opening::inconsistentHeaders;

    if (! localHeaderMatches (header, variable))
        return Opening::inconsistentHeaders;

    if (entry.compressedSize > fileSize - dataStart)
        return Opening::unreadable;

    if ((le16 (header + 6) & Flag::dataDescriptor) != 0)
        descriptorAt = (juce::int64) (dataStart + entry.compressedSize);

    input = std::make_unique<Input> (file, dataStart, entry.compressedSize);
    codec = EntryCodecs::forMethod (entry.method, entry.flags, entry.uncompressedSize, *input);
    return codec != nullptr ? Opening::ok : Opening::unreadable;
}

bool EntryDecoder::localHeaderMatches (const std::uint8_t* header, const std::vector<std::uint8_t>& variable) const
{
    const auto flags = le16 (header + 6);
    const auto name  = directory.rawName (entry);

    if (le16 (header + 8) != entry.method || ((flags ^ entry.flags) & Flag::encrypted) != 0
        || name.size() != le16 (header + 26)
        || ! std::equal (name.begin(), name.end(), variable.begin(), [] (char a, std::uint8_t b) { return (std::uint8_t) a == b; }))
        return false;

    // A data descriptor after the data carries what the header could not
    // know yet; the directory has it all the same.
    if ((flags & Flag::dataDescriptor) != 0)
        return true;

    std::uint64_t compressed = le32 (header + 18), uncompressed = le32 (header + 22);
    const auto* extra      = variable.data() + name.size();
    const auto extraLength = variable.size() - name.size();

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
        failure = input->readFailed() ? ReadFailure::unreadable : ReadFailure::checksum;
        return -1;
    }

    if (got > 0)
    {
        crc = (std::uint32_t) crc32 (crc, out, (uInt) got);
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
    const int got = file.readAt (descriptorAt, bytes, (int) sizeof (bytes));

    if (got >= 8 && isSignature (bytes, 7, 8))
        return le32 (bytes + 4) == entry.crc32;

    return got >= 4 && le32 (bytes) == entry.crc32;
}
