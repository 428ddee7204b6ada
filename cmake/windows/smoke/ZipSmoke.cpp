// zip-smoke.exe: reads a zip archive the way velmoor.exe reads one, through
// libarchive's seekable zip reader fed by Win32 file callbacks, and reports
// what libarchive made of every entry: the header status, the three forms of
// the name as bytes, and the status of the data read. With an output folder
// it also writes each entry's data there as <index>.bin, for the caller to
// compare with what went in.
//
//   zip-smoke.exe ARCHIVE [OUTPUT-FOLDER] [--user-locale] [--options=OPTIONS]
//
// --user-locale sets the user's locale first (the program stays in the "C"
// locale otherwise, as velmoor.exe does); --options passes libarchive reader
// options such as zip:hdrcharset=CP437.
//
// One line per entry on stdout, then one "end" line:
//   entry <index> header=<status> mbs=<hex|null> wcs=<hex units|null>
//         utf8=<hex|null> size=<bytes|unset> data=<status> [message]
//   end <status> [message]
// Exits 0 once the archive was read to its end, 1 when it could not be opened
// or reading stopped on a fatal error, 2 on bad arguments.
#include <archive.h>
#include <archive_entry.h>

#include <windows.h>
#include <shellapi.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {
// Owns a Win32 handle.
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : handle(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return handle; }
    bool valid() const { return handle != INVALID_HANDLE_VALUE; }
    void reset(HANDLE h = INVALID_HANDLE_VALUE)
    {
        if (valid()) CloseHandle(handle);
        handle = h;
    }

private:
    HANDLE handle;
};

// The archive's bytes for libarchive: a Win32 file opened by its wide name,
// read in blocks and positioned with 64-bit offsets.
class ArchiveFile {
public:
    explicit ArchiveFile(std::wstring pathIn) : path(std::move(pathIn)) {}

    static int open(archive* a, void* self) { return static_cast<ArchiveFile*>(self)->open(a); }
    static int close(archive*, void* self)
    {
        static_cast<ArchiveFile*>(self)->file.reset();
        return ARCHIVE_OK;
    }

    static la_ssize_t read(archive* a, void* self, const void** buffer)
    {
        auto& f = *static_cast<ArchiveFile*>(self);
        DWORD got = 0;
        if (!ReadFile(f.file.get(), f.block.data(), static_cast<DWORD>(f.block.size()), &got, nullptr)) {
            archive_set_error(a, static_cast<int>(GetLastError()), "ReadFile failed");
            return -1;
        }
        *buffer = f.block.data();
        return static_cast<la_ssize_t>(got);
    }

    static la_int64_t seek(archive* a, void* self, la_int64_t offset, int whence)
    {
        auto& f = *static_cast<ArchiveFile*>(self);
        const DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
        LARGE_INTEGER distance, position;
        distance.QuadPart = offset;
        if (!SetFilePointerEx(f.file.get(), distance, &position, method)) {
            archive_set_error(a, static_cast<int>(GetLastError()), "SetFilePointerEx failed");
            return ARCHIVE_FATAL;
        }
        return position.QuadPart;
    }

    static la_int64_t skip(archive* a, void* self, la_int64_t request)
    {
        const auto before = seek(a, self, 0, SEEK_CUR);
        const auto after = seek(a, self, request, SEEK_CUR);
        return before < 0 || after < 0 ? 0 : after - before;
    }

private:
    int open(archive* a)
    {
        file.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            archive_set_error(a, static_cast<int>(GetLastError()), "CreateFileW failed");
            return ARCHIVE_FATAL;
        }
        return ARCHIVE_OK;
    }

    std::wstring path;
    Handle file;
    std::vector<unsigned char> block = std::vector<unsigned char>(64 * 1024);
};

const char* statusName(int status)
{
    switch (status) {
    case ARCHIVE_OK: return "ok";
    case ARCHIVE_EOF: return "eof";
    case ARCHIVE_RETRY: return "retry";
    case ARCHIVE_WARN: return "warn";
    case ARCHIVE_FAILED: return "failed";
    case ARCHIVE_FATAL: return "fatal";
    default: return "other";
    }
}

std::string hexBytes(const char* s)
{
    if (s == nullptr) return "null";
    std::string out;
    char digits[3];
    for (; *s != 0; ++s) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(*s));
        out += digits;
    }
    return out.empty() ? "empty" : out;
}

std::string hexUnits(const wchar_t* s)
{
    if (s == nullptr) return "null";
    std::string out;
    char digits[5];
    for (; *s != 0; ++s) {
        std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(*s));
        out += digits;
    }
    return out.empty() ? "empty" : out;
}

// The last error of the archive, on one line.
std::string messageOf(archive* a)
{
    std::string text = archive_error_string(a) != nullptr ? archive_error_string(a) : "";
    for (auto& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// Reads the current entry's data into `out` (when open) and returns the
// status of the read: the first status other than ok, or eof.
int readData(archive* a, HANDLE out)
{
    for (;;) {
        const void* buffer = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &buffer, &size, &offset);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return r;
        if (out != INVALID_HANDLE_VALUE && size > 0) {
            LARGE_INTEGER at;
            at.QuadPart = offset;
            DWORD written = 0;
            if (!SetFilePointerEx(out, at, nullptr, FILE_BEGIN) ||
                !WriteFile(out, buffer, static_cast<DWORD>(size), &written, nullptr) || written != size) {
                std::fprintf(stderr, "zip-smoke: writing the data failed (%lu)\n", GetLastError());
                return ARCHIVE_FATAL;
            }
        }
        if (r == ARCHIVE_WARN) return r;
    }
}

int run(const std::wstring& archivePath, const std::wstring& outputFolder, const std::string& options)
{
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    ArchiveFile file(archivePath);
    archive_read_support_format_zip_seekable(a.get());
    if (!options.empty() && archive_read_set_options(a.get(), options.c_str()) != ARCHIVE_OK) {
        std::printf("end fatal options: %s\n", messageOf(a.get()).c_str());
        return 2;
    }
    archive_read_set_open_callback(a.get(), ArchiveFile::open);
    archive_read_set_read_callback(a.get(), ArchiveFile::read);
    archive_read_set_seek_callback(a.get(), ArchiveFile::seek);
    archive_read_set_skip_callback(a.get(), ArchiveFile::skip);
    archive_read_set_close_callback(a.get(), ArchiveFile::close);
    archive_read_set_callback_data(a.get(), &file);
    if (archive_read_open1(a.get()) != ARCHIVE_OK) {
        std::printf("end fatal %s\n", messageOf(a.get()).c_str());
        return 1;
    }

    for (int index = 0;; ++index) {
        archive_entry* entry = nullptr;
        const int header = archive_read_next_header(a.get(), &entry);
        if (header == ARCHIVE_EOF) {
            std::printf("end eof\n");
            return 0;
        }
        if (header == ARCHIVE_FATAL) {
            std::printf("end fatal %s\n", messageOf(a.get()).c_str());
            return 1;
        }
        const std::string headerMessage = header != ARCHIVE_OK ? messageOf(a.get()) : "";
        // Every form is asked for after the header, in this order, as a
        // reader would: the byte form first, then the wide and UTF-8 forms.
        const std::string mbs = hexBytes(archive_entry_pathname(entry));
        const std::string wcs = hexUnits(archive_entry_pathname_w(entry));
        const std::string utf8 = hexBytes(archive_entry_pathname_utf8(entry));
        const std::string size = archive_entry_size_is_set(entry) ? std::to_string(archive_entry_size(entry)) : "unset";

        Handle out;
        if (!outputFolder.empty()) {
            const std::wstring target = outputFolder + L"\\" + std::to_wstring(index) + L".bin";
            out.reset(
                CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!out.valid()) {
                std::fprintf(stderr, "zip-smoke: cannot create %ls (%lu)\n", target.c_str(), GetLastError());
                return 1;
            }
        }
        const int data = header == ARCHIVE_FAILED ? ARCHIVE_FAILED : readData(a.get(), out.get());
        const std::string dataMessage = data != ARCHIVE_EOF ? messageOf(a.get()) : "";
        std::printf("entry %d header=%s mbs=%s wcs=%s utf8=%s size=%s data=%s", index, statusName(header), mbs.c_str(),
                    wcs.c_str(), utf8.c_str(), size.c_str(), data == ARCHIVE_EOF ? "ok" : statusName(data));
        if (!headerMessage.empty()) std::printf(" [header: %s]", headerMessage.c_str());
        if (!dataMessage.empty()) std::printf(" [data: %s]", dataMessage.c_str());
        std::printf("\n");
        if (data == ARCHIVE_FATAL) {
            std::printf("end fatal\n");
            return 1;
        }
    }
}
}  // namespace

int main()
{
    // The wide command line: the archive's name may be anything Windows allows.
    int argc = 0;
    std::unique_ptr<LPWSTR, decltype(&LocalFree)> argv(CommandLineToArgvW(GetCommandLineW(), &argc), LocalFree);
    std::vector<std::wstring> args;
    bool userLocale = false;
    std::string options;
    const std::wstring optionsFlag = L"--options=";
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv.get()[i];
        if (arg == L"--user-locale")
            userLocale = true;
        else if (arg.compare(0, optionsFlag.size(), optionsFlag) == 0)
            for (const wchar_t c : arg.substr(optionsFlag.size())) options += static_cast<char>(c < 0x80 ? c : '?');
        else
            args.push_back(arg);
    }
    if (args.empty() || args.size() > 2) {
        std::fprintf(stderr, "usage: zip-smoke.exe ARCHIVE [OUTPUT-FOLDER] [--user-locale] [--options=OPTIONS]\n");
        return 2;
    }
    // The program's locale stays "C" unless asked, as in velmoor.exe.
    if (userLocale) std::setlocale(LC_ALL, "");
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    const int status = run(args[0], args.size() > 1 ? args[1] : std::wstring(), options);
    std::fflush(stdout);
    return status;
}
