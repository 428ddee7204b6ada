#include "ZipWriter.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace velmoor_e2e
{
namespace
{

void put16 (std::string& out, unsigned v)   { out.push_back ((char) (v & 0xff)); out.push_back ((char) ((v >> 8) & 0xff)); }
void put32 (std::string& out, uint32_t v)   { put16 (out, v & 0xffff); put16 (out, v >> 16); }

unsigned dosTime (const DosTime& t)   { return (unsigned) ((t.hour << 11) | (t.minute << 5) | (t.second / 2)); }
unsigned dosDate (const DosTime& t)   { return (unsigned) (((t.year - 1980) << 9) | (t.month << 5) | t.day); }

// The run of fields that a local header and its central directory entry
// share, from the version needed to the name's length.
void putEntryFields (std::string& out, unsigned method, const DosTime& time, uint32_t crc,
                     uint32_t storedSize, uint32_t declaredSize, size_t nameLength)
{
    put16 (out, 20); put16 (out, 0x0800); put16 (out, method);
    put16 (out, dosTime (time)); put16 (out, dosDate (time));
    put32 (out, crc); put32 (out, storedSize); put32 (out, declaredSize);
    put16 (out, (unsigned) nameLength);
}

std::string rawDeflate (const std::string& data)
{
    z_stream z {};

    if (deflateInit2 (&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error ("deflateInit2 failed");

    std::string out (deflateBound (&z, (uLong) data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*> (const_cast<char*> (data.data()));
    z.avail_in = (uInt) data.size();
    z.next_out = reinterpret_cast<Bytef*> (out.data());
    z.avail_out = (uInt) out.size();
    const int result = deflate (&z, Z_FINISH);
    out.resize (z.total_out);
    deflateEnd (&z);

    if (result != Z_STREAM_END)
        throw std::runtime_error ("deflate did not finish");

    return out;
}

} // namespace

void writeZip (const std::filesystem::path& archive, const std::vector<ZipEntrySpec>& entries)
{
    std::string body, directory;

    for (const auto& entry : entries)
    {
        auto stored = entry.deflate ? rawDeflate (entry.data) : entry.data;

        if (entry.corruptData)
            for (size_t i = stored.size() / 2; i < stored.size() / 2 + 64 && i < stored.size(); ++i)
                stored[i] = (char) 0xff;

        const auto crc = (uint32_t) crc32 (0, reinterpret_cast<const Bytef*> (entry.data.data()), (uInt) entry.data.size());
        const auto offset = (uint32_t) body.size();
        const auto declared = entry.declaredSize.value_or ((uint32_t) entry.data.size());
        const unsigned method = entry.deflate ? 8 : 0;
        const bool isFolder = ! entry.name.empty() && entry.name.back() == '/';

        put32 (body, 0x04034b50);
        putEntryFields (body, method, entry.time, crc, (uint32_t) stored.size(), declared, entry.name.size());
        put16 (body, 0);
        body += entry.name;
        body += stored;

        put32 (directory, 0x02014b50);
        put16 (directory, 20);
        putEntryFields (directory, method, entry.time, crc, (uint32_t) stored.size(), declared, entry.name.size());
        put16 (directory, 0); put16 (directory, 0);
        put16 (directory, 0); put16 (directory, 0); put32 (directory, isFolder ? 0x10u : 0u);
        put32 (directory, offset);
        directory += entry.name;
    }

    std::string end;
    put32 (end, 0x06054b50);
    put16 (end, 0); put16 (end, 0);
    put16 (end, (unsigned) entries.size()); put16 (end, (unsigned) entries.size());
    put32 (end, (uint32_t) directory.size()); put32 (end, (uint32_t) body.size());
    put16 (end, 0);

    std::ofstream out (archive, std::ios::binary | std::ios::trunc);
    out << body << directory << end;

    if (! out)
        throw std::runtime_error ("cannot write " + archive.string());
}

}
