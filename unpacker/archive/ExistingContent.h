#pragma once

#include "archive/OutputFile.h"

#include <memory>

/** An existing file's content, compared with new data as the data streams in,
    byte for byte: a file that already holds exactly what an entry holds need
    not be written again. */
class ExistingContent
{
public:
    /** Opens the file for reading; isOpen() says whether that worked. */
    explicit ExistingContent (const juce::File& existing);
    ~ExistingContent();

    ExistingContent (const ExistingContent&)            = delete;
    ExistingContent& operator= (const ExistingContent&) = delete;

    bool isOpen() const noexcept { return input != nullptr; }

    /** Compares the next bytes of the file with these. Once a comparison has
        failed, every later one fails too. */
    bool matches (const void* data, size_t size);

    /** How many bytes from the start have matched. */
    juce::int64 matchedBytes() const noexcept { return matched; }

    /** Writes the bytes that matched, read again from the file, so that a new
        file can take up from where the data first differed. */
    bool copyMatchedStartTo (OutputFile&);

    /** Lets the file go, so that it can be replaced. */
    void close();

private:
    std::unique_ptr<juce::FileInputStream> input;
    juce::HeapBlock<char> buffer;
    juce::int64 matched = 0;
    bool differs        = false;
};
