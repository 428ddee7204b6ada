// Comparing an existing file with an entry's data as it streams in.
#include "archive/ExistingContent.h"

using namespace juce;

namespace
{
    constexpr int bufferSize = 65536;
}

ExistingContent::ExistingContent (const File& existing)
    : input (std::make_unique<FileInputStream> (existing))
{
    if (input->openedOk())
        buffer.malloc ((size_t) bufferSize);
    else
        input = nullptr;
}

ExistingContent::~ExistingContent() = default;

bool ExistingContent::matches (const void* data, size_t size)
{
    if (differs || input == nullptr)
        return false;

    auto bytes = static_cast<const char*> (data);

    for (size_t done = 0; done < size;)
    {
        const auto wanted = (int) jmin ((size_t) bufferSize, size - done);

        // A short read counts as a difference: the file ended before the data did. A file longer
        // than the data still matches, so its size must be compared elsewhere.
        if (input->read (buffer.get(), wanted) != wanted || memcmp (buffer.get(), bytes + done, (size_t) wanted) != 0)
        {
            differs = true;
            return false;
        }

        done += (size_t) wanted;
    }

    // Counted only for a whole call: if 100000 bytes differ after the first 65536, none of them
    // are added.
    matched += (int64) size;
    return true;
}

bool ExistingContent::copyMatchedStartTo (OutputFile& output)
{
    // This moves the position that matches() reads from, so comparing cannot go on afterwards.
    if (input == nullptr || ! input->setPosition (0))
        return false;

    for (int64 done = 0; done < matched;)
    {
        const auto wanted = (int) jmin ((int64) bufferSize, matched - done);

        if (input->read (buffer.get(), wanted) != wanted || ! output.write (buffer.get(), (size_t) wanted))
            return false;

        done += wanted;
    }

    return true;
}

void ExistingContent::close()
{
    // From here matches() and copyMatchedStartTo() return false; matchedBytes() keeps its count.
    input = nullptr;
}
