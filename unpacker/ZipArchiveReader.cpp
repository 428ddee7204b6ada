#include "ZipArchiveReader.h"
#include "RegularFiles.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>

#if ! JUCE_WINDOWS
 #include <locale.h>
#endif

using namespace juce;

namespace
{
    constexpr int readAheadSize = 65536;

   #if ! JUCE_WINDOWS
    // libarchive turns a name flagged UTF-8 into the charset of the calling
    // thread's locale, and copies an unflagged one as it is. With the worker
    // in a UTF-8 locale the first stays exact, its invalid bytes are reported
    // instead of replaced, and the process's locale is left alone.
    class ScopedUtf8Locale
    {
    public:
        ScopedUtf8Locale()
        {
            static const locale_t utf8 = newlocale (LC_CTYPE_MASK, "C.UTF-8", (locale_t) 0);

            if (utf8 != (locale_t) 0)
                previous = uselocale (utf8);
        }

        ~ScopedUtf8Locale()
        {
            if (previous != (locale_t) 0)
                uselocale (previous);
        }

        ScopedUtf8Locale (const ScopedUtf8Locale&) = delete;
        ScopedUtf8Locale& operator= (const ScopedUtf8Locale&) = delete;

    private:
        locale_t previous = (locale_t) 0;
    };
   #else
    struct ScopedUtf8Locale {};
   #endif

    bool messageStartsWith (archive* a, const char* start)
    {
        const char* message = archive_error_string (a);
        return message != nullptr && std::strncmp (message, start, std::strlen (start)) == 0;
    }
}

struct ZipArchiveReader::State
{
    explicit State (const File& file) : input (file) {}

    ~State()
    {
        if (handle != nullptr)
        {
            const ScopedUtf8Locale locale;
            archive_read_free (handle);
        }
    }

    static la_ssize_t readCallback (archive*, void* self, const void** buffer)
    {
        auto& s = *static_cast<State*> (self);
        *buffer = s.buffer.getData();
        return s.input.read (s.buffer.getData(), readAheadSize);
    }

    static la_int64_t seekCallback (archive*, void* self, la_int64_t offset, int whence)
    {
        auto& s = *static_cast<State*> (self);
        const auto base = whence == SEEK_CUR ? s.input.getPosition()
                        : whence == SEEK_END ? s.input.getTotalLength()
                                             : (int64) 0;

        if (base + offset < 0 || ! s.input.setPosition (base + offset))
            return ARCHIVE_FATAL;

        return s.input.getPosition();
    }

    static la_int64_t skipCallback (archive* a, void* self, la_int64_t request)
    {
        auto& s = *static_cast<State*> (self);
        const auto from = s.input.getPosition();
        const auto to = jmin (from + request, s.input.getTotalLength());
        return seekCallback (a, self, to, SEEK_SET) < 0 ? 0 : to - from;
    }

    bool open()
    {
        if (! input.openedOk())
            return false;

        const ScopedUtf8Locale locale;
        handle = archive_read_new();

        if (handle == nullptr)
            return false;

        // Every entry is an entry: Mac resource forks are not folded away.
        archive_read_support_format_zip_seekable (handle);
        archive_read_set_options (handle, "zip:!mac-ext");
        archive_read_set_read_callback (handle, readCallback);
        archive_read_set_seek_callback (handle, seekCallback);
        archive_read_set_skip_callback (handle, skipCallback);
        archive_read_set_callback_data (handle, this);

        return archive_read_open1 (handle) == ARCHIVE_OK;
    }

    FileInputStream input;
    MemoryBlock buffer { (size_t) readAheadSize };
    archive* handle = nullptr;
};

ZipArchiveReader::ZipArchiveReader (const File& archive)
{
    if (! RegularFiles::isRegularFile (archive))
        return;

    auto opened = std::make_unique<State> (archive);

    if (opened->open())
        state = std::move (opened);
}

ZipArchiveReader::~ZipArchiveReader() = default;

bool ZipArchiveReader::nextEntry (Entry& entry)
{
    if (state == nullptr)
        return false;

    const ScopedUtf8Locale locale;
    archive_entry* header = nullptr;
    const int result = archive_read_next_header (state->handle, &header);

    failure = ReadFailure::none;
    entryFailed = false;

    if (result != ARCHIVE_OK && result != ARCHIVE_WARN)
    {
        state = nullptr;
        return false;
    }

    const char* name = archive_entry_pathname (header);
    entry.rawName = name != nullptr ? name : "";

    const auto type = archive_entry_filetype (header);
    entry.kind = type == AE_IFREG ? EntryKind::file
               : type == AE_IFDIR ? EntryKind::folder
                                  : EntryKind::other;

    entry.problem = result == ARCHIVE_OK                                       ? HeaderProblem::none
                  : messageStartsWith (state->handle, "Pathname cannot be converted") ? HeaderProblem::nameNotUtf8
                                                                                      : HeaderProblem::inconsistent;
    if (name == nullptr)
        entry.problem = HeaderProblem::nameNotUtf8;

    entry.encrypted = archive_entry_is_encrypted (header) != 0;
    entry.declaredSize = archive_entry_size_is_set (header) ? (int64) archive_entry_size (header) : 0;
    entry.time = Time ((int64) archive_entry_mtime (header) * 1000);

    // An entry that ends before its data is spoilt from the start.
    if (entry.problem != HeaderProblem::none)
        entryFailed = true;

    return true;
}

int ZipArchiveReader::read (void* buffer, int size)
{
    if (state == nullptr || entryFailed)
    {
        if (failure == ReadFailure::none)
            failure = ReadFailure::unreadable;

        return -1;
    }

    const ScopedUtf8Locale locale;
    const auto got = archive_read_data (state->handle, buffer, (size_t) size);

    if (got >= 0)
        return (int) got;

    // libarchive hands out the last block of an entry whose checksum or size
    // does not match together with a warning, and would go on giving data
    // after it: the first warning ends the entry here.
    entryFailed = true;
    failure = messageStartsWith (state->handle, "ZIP bad CRC")  ? ReadFailure::checksum
            : std::strstr (archive_error_string (state->handle) != nullptr ? archive_error_string (state->handle) : "",
                           "wrong size") != nullptr             ? ReadFailure::size
                                                                : ReadFailure::unreadable;
    return -1;
}
