// Reading a zip archive's entries with libarchive, matched with the
// central directory's records.
#include "ZipArchiveReader.h"
#include "CentralDirectory.h"
#include "RegularFiles.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <cwchar>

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

        ScopedUtf8Locale (const ScopedUtf8Locale&)            = delete;
        ScopedUtf8Locale& operator= (const ScopedUtf8Locale&) = delete;

    private:
        locale_t previous = (locale_t) 0;
    };
#else
    struct ScopedUtf8Locale
    {
        ScopedUtf8Locale() {}
    };
#endif

    bool messageStartsWith (archive* a, const char* start)
    {
        const char* message = archive_error_string (a);
        return message != nullptr && std::strncmp (message, start, std::strlen (start)) == 0;
    }
}

// One libarchive reader on its own stream of the file.
struct ZipArchiveReader::Handle
{
    explicit Handle (const File& file) : input (RegularFiles::open (file)) {}

    ~Handle()
    {
        if (reader != nullptr)
        {
            const ScopedUtf8Locale locale;
            archive_read_free (reader);
        }
    }

    Handle (const Handle&)            = delete;
    Handle& operator= (const Handle&) = delete;

    static la_ssize_t readCallback (archive*, void* self, const void** buffer)
    {
        auto& h = *static_cast<Handle*> (self);
        *buffer = h.buffer.getData();
        return h.input->read (h.buffer.getData(), readAheadSize);
    }

    static la_int64_t seekCallback (archive*, void* self, la_int64_t offset, int whence)
    {
        auto& h         = *static_cast<Handle*> (self);
        const auto base = whence == SEEK_CUR   ? h.input->getPosition()
                          : whence == SEEK_END ? h.input->getTotalLength()
                                               : (int64) 0;

        if (base + offset < 0 || ! h.input->setPosition (base + offset))
            return ARCHIVE_FATAL;

        return h.input->getPosition();
    }

    static la_int64_t skipCallback (archive* a, void* self, la_int64_t request)
    {
        auto& h         = *static_cast<Handle*> (self);
        const auto from = h.input->getPosition();
        const auto to   = jmin (from + request, h.input->getTotalLength());
        return seekCallback (a, self, to, SEEK_SET) < 0 ? 0 : to - from;
    }

    bool open (const char* nameOptions)
    {
        if (input == nullptr)
            return false;

        const ScopedUtf8Locale locale;
        reader = archive_read_new();

        if (reader == nullptr)
            return false;

        // Every entry is an entry: Mac resource forks are not folded away.
        archive_read_support_format_zip_seekable (reader);

        if (archive_read_set_options (reader, "zip:!mac-ext") != ARCHIVE_OK
            || (nameOptions != nullptr && archive_read_set_options (reader, nameOptions) != ARCHIVE_OK))
            return false;

        archive_read_set_read_callback (reader, readCallback);
        archive_read_set_seek_callback (reader, seekCallback);
        archive_read_set_skip_callback (reader, skipCallback);
        archive_read_set_callback_data (reader, this);

        return archive_read_open1 (reader) == ARCHIVE_OK;
    }

    // The next header: ARCHIVE_OK, ARCHIVE_WARN, or the end.
    int next()
    {
        const ScopedUtf8Locale locale;
        const int result = archive_read_next_header (reader, &header);
        return result == ARCHIVE_OK || result == ARCHIVE_WARN ? result : ARCHIVE_EOF;
    }

    std::unique_ptr<InputStream> input;
    MemoryBlock buffer { (size_t) readAheadSize };
    archive* reader       = nullptr;
    archive_entry* header = nullptr;
};

struct ZipArchiveReader::State
{
    explicit State (const File& file)
        : main (file)
#if JUCE_WINDOWS
          ,
          utf8View (file)
#endif
    {}

    bool open()
    {
#if JUCE_WINDOWS
        return main.open (nullptr) && utf8View.open ("zip:hdrcharset=UTF-8");
#else
        return main.open (nullptr);
#endif
    }

    // The stored bytes of the current entry's name. On Linux the worker's
    // UTF-8 locale makes the plain form exactly those bytes (a flagged name
    // is checked and copied, an unflagged one copied). Windows' C locale
    // keeps the bytes of unflagged names only, and gives a flagged one as
    // UTF-16: a second reader that takes every name as UTF-8 tells the two
    // apart, as it agrees with the first exactly on flagged (or ASCII) names.
    std::string storedName (int mainResult, int viewResult) const
    {
#if JUCE_WINDOWS
        const wchar_t* wide     = archive_entry_pathname_w (main.header);
        const wchar_t* viewWide = viewResult == ARCHIVE_EOF ? nullptr : archive_entry_pathname_w (utf8View.header);

        if (viewResult == mainResult && wide != nullptr && viewWide != nullptr && std::wcscmp (wide, viewWide) == 0)
            return String (wide).toStdString();
#else
        ignoreUnused (mainResult, viewResult);
#endif

        const char* bytes = archive_entry_pathname (main.header);
        return bytes != nullptr ? bytes : "";
    }

    // The next header of both readers: ARCHIVE_OK, ARCHIVE_WARN or the end.
    int next (int& viewResult)
    {
        const int result = main.next();
#if JUCE_WINDOWS
        viewResult = result == ARCHIVE_EOF ? ARCHIVE_EOF : utf8View.next();
#else
        viewResult = result;
#endif
        return result;
    }

    // The current name, or nothing where its bytes could not be had.
    std::optional<std::string> usableName (int result, int viewResult) const
    {
        const ScopedUtf8Locale locale;
        const bool unusable = archive_entry_pathname (main.header) == nullptr
                              && archive_entry_pathname_w (main.header) == nullptr;

        if (unusable || (result == ARCHIVE_WARN && messageStartsWith (main.reader, "Pathname cannot be converted")))
            return {};

        return storedName (result, viewResult);
    }

    Handle main;
#if JUCE_WINDOWS
    Handle utf8View;
#endif

    // The directory's records, one per entry in the library's order, where
    // they are known to be the entries the library lists.
    std::unique_ptr<InputStream> directoryInput;
    std::vector<CentralDirectory::Record> directory;
    size_t entryIndex                       = 0;
    const CentralDirectory::Record* current = nullptr;
    juce::int64 handedOut                   = 0;
};

namespace
{
    // libarchive turns the backslashes of some names into slashes (names
    // from MS-DOS with no slash): either stands for the other here.
    bool sameName (const std::string& listed, const std::string& recorded)
    {
        const auto separator = [] (char c) { return c == '\\' ? '/' : c; };
        return std::equal (listed.begin(), listed.end(), recorded.begin(), recorded.end(),
                           [&] (char a, char b) { return separator (a) == separator (b); });
    }

    // Only entries without data and folder attributes that libarchive does
    // not read need the directory's own record.
    bool needsItsRecord (const CentralDirectory::Record& record)
    {
        const bool namedAsFolder = ! record.rawName.empty() && record.rawName.back() == '/';
        return ! namedAsFolder && (record.uncompressedSize == 0 || record.compressedSize == 0 || CentralDirectory::hasFolderAttribute (record));
    }
}

// The directory's records are taken only when the library, read once through
// on its own, lists exactly those entries, name by name in the same order. A
// directory that says anything else (damaged, or built to disagree with the
// data) gives nothing, and no entry is then taken to be empty and checked.
void ZipArchiveReader::takeDirectory (const File& file)
{
    auto input = RegularFiles::open (file);

    if (input == nullptr)
        return;

    // The directory is read record by record: a buffer spares a system call
    // for each of their small pieces.
    state->directoryInput = std::make_unique<BufferedInputStream> (input.release(), 65536, true);

    auto records = CentralDirectory::read (*state->directoryInput);

    if (! records.has_value() || std::none_of (records->begin(), records->end(), needsItsRecord))
        return;

    State listing (file);

    if (! listing.open())
        return;

    size_t index   = 0;
    int viewResult = ARCHIVE_EOF;

    for (int result; (result = listing.next (viewResult)) != ARCHIVE_EOF; ++index)
    {
        if (index == records->size())
            return;

        const auto name = listing.usableName (result, viewResult);

        if (name.has_value() && ! sameName (*name, (*records)[index].rawName))
            return;
    }

    if (index == records->size())
        state->directory = std::move (*records);
}

ZipArchiveReader::ZipArchiveReader (const File& archive)
{
    auto opened = std::make_unique<State> (archive);

    if (! opened->open())
        return;

    state = std::move (opened);
    takeDirectory (archive);
}

ZipArchiveReader::~ZipArchiveReader() = default;

bool ZipArchiveReader::nextEntry (Entry& entry)
{
    if (state == nullptr)
        return false;

    failure     = ReadFailure::none;
    entryFailed = false;

    int viewResult   = ARCHIVE_EOF;
    const int result = state->next (viewResult);

    if (result == ARCHIVE_EOF)
    {
        state = nullptr;
        return false;
    }

    const ScopedUtf8Locale locale;
    auto* const header      = state->main.header;
    auto* const reader      = state->main.reader;
    const bool nameUnusable = archive_entry_pathname (header) == nullptr && archive_entry_pathname_w (header) == nullptr;

    entry.rawName = state->storedName (result, viewResult);

    const auto type = archive_entry_filetype (header);
    entry.kind      = type == AE_IFREG   ? EntryKind::file
                      : type == AE_IFDIR ? EntryKind::folder
                                         : EntryKind::other;

    // The directory's record of this entry, if the directory was taken and
    // still names the same entries (the file could have changed since).
    const auto index = state->entryIndex++;
    const auto name  = state->usableName (result, viewResult);
    state->current   = index < state->directory.size()
                             && (! name.has_value() || sameName (*name, state->directory[index].rawName))
                           ? &state->directory[index]
                           : nullptr;
    state->handedOut = 0;

    if (state->current == nullptr)
        state->directory.clear();
    else if (entry.kind == EntryKind::file && CentralDirectory::hasFolderAttribute (*state->current))
        entry.kind = EntryKind::folder;

    entry.problem = result == ARCHIVE_OK                                         ? HeaderProblem::none
                    : messageStartsWith (reader, "Pathname cannot be converted") ? HeaderProblem::nameNotUtf8
                                                                                 : HeaderProblem::inconsistent;
    if (nameUnusable)
        entry.problem = HeaderProblem::nameNotUtf8;

    entry.encrypted    = archive_entry_is_encrypted (header) != 0;
    entry.declaredSize = archive_entry_size_is_set (header) ? (int64) archive_entry_size (header) : 0;
    entry.time         = Time ((int64) archive_entry_mtime (header) * 1000);

    // An entry whose header is wrong gives no data.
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
    auto* const reader = state->main.reader;
    const auto got     = archive_read_data (reader, buffer, (size_t) size);

    if (got > 0)
    {
        state->handedOut += got;
        return (int) got;
    }

    // libarchive compares no checksum for an entry without data: only a
    // declared CRC-32 of 0 matches it.
    if (got == 0)
    {
        if (state->handedOut > 0 || emptyDataMatches())
            return 0;

        entryFailed = true;
        failure     = ReadFailure::checksum;
        return -1;
    }

    // libarchive hands out the last block of an entry whose checksum or size
    // does not match together with a warning, and would go on giving data
    // after it: the first warning ends the entry here.
    entryFailed         = true;
    const char* message = archive_error_string (reader);
    failure             = messageStartsWith (reader, "ZIP bad CRC")                              ? ReadFailure::checksum
                          : message != nullptr && std::strstr (message, "wrong size") != nullptr ? ReadFailure::size
                                                                                                 : ReadFailure::unreadable;
    return -1;
}

bool ZipArchiveReader::emptyDataMatches() const
{
    const auto* record = state->current;

    return record != nullptr && record->crc32 == 0
           && CentralDirectory::localChecksumsAreZero (*state->directoryInput, *record);
}
