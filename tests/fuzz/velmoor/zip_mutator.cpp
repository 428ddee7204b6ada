/*
 * Alters fuzz inputs that hold a manifest and a ZIP archive, aiming the changes at the fields and
 * names a ZIP reader parses, and lists the CRC-32 values an archive declares. mutate() splits the
 * input, finds records by their signatures, applies one kind of change and joins the parts again.
 * The helpers edit the archive in place through le16(), le32() and put(), which stay within its
 * bounds. Record offsets go stale once bytes are inserted or a name changes length, so helpers
 * that move bytes scan again before patching other records.
 */
#include "zip_mutator.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

// Supplied by libFuzzer, so this code links only into a target built with it.
extern "C" std::size_t LLVMFuzzerMutate (std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace velmoorfuzz
{

    namespace
    {

        // ZIP signatures as little-endian numbers: 0x04034b50 is stored as the bytes 50 4b 03 04.
        // They all begin with "PK", which recordsOf() uses as a quick first test.
        constexpr std::uint32_t kLocal      = 0x04034b50;
        constexpr std::uint32_t kCentral    = 0x02014b50;
        constexpr std::uint32_t kEnd        = 0x06054b50;
        constexpr std::uint32_t kEnd64      = 0x06064b50;
        constexpr std::uint32_t kLocator64  = 0x07064b50;
        constexpr std::uint32_t kDescriptor = 0x08074b50;

        std::uint32_t le32 (const std::string& s, std::size_t at)
        {
            // A field that runs past the end reads as 0, so callers can pass offsets taken from a
            // damaged archive.
            if (at + 4 > s.size())
            {
                return 0;
            }
            return std::uint32_t (std::uint8_t (s[at])) | std::uint32_t (std::uint8_t (s[at + 1])) << 8
                   | std::uint32_t (std::uint8_t (s[at + 2])) << 16 | std::uint32_t (std::uint8_t (s[at + 3])) << 24;
        }

        std::uint16_t le16 (const std::string& s, std::size_t at)
        {
            if (at + 2 > s.size())
            {
                return 0;
            }
            return static_cast<std::uint16_t> (std::uint8_t (s[at]) | std::uint8_t (s[at + 1]) << 8);
        }

        // Writes the low `bytes` bytes of value, lowest first, and never lengthens the string:
        // what would fall past the end is dropped.
        void put (std::string& s, std::size_t at, std::uint64_t value, int bytes)
        {
            for (int i = 0; i < bytes && at + std::size_t (i) < s.size(); i++)
            {
                s[at + std::size_t (i)] = static_cast<char> (value >> (8 * i));
            }
        }

        struct Record
        {
            std::uint32_t signature;
            std::size_t at;
        };

        // Tries every offset instead of following the directory, so records are found in a broken
        // archive too, and so are signatures that happen to lie inside an entry's data. The result
        // is in ascending order of offset.
        std::vector<Record> recordsOf (const std::string& archive)
        {
            std::vector<Record> records;
            for (std::size_t at = 0; at + 4 <= archive.size(); at++)
            {
                if (archive[at] != 'P' || archive[at + 1] != 'K')
                {
                    continue;
                }
                const std::uint32_t signature = le32 (archive, at);
                for (auto known : { kLocal, kCentral, kEnd, kEnd64, kLocator64, kDescriptor })
                {
                    if (signature == known)
                    {
                        records.push_back ({ signature, at });
                    }
                }
            }
            return records;
        }

        // Where a record's name is, and the offset of its length field.
        struct NameField
        {
            std::size_t lengthAt = 0;
            std::size_t at       = 0;
            std::size_t length   = 0;
        };
        // False for records without a name and for a name that ends past the archive. A length
        // field beyond the end reads as 0, but the name's start is then past the end as well, so
        // the last test still fails.
        bool nameOf (const std::string& archive, const Record& r, NameField& field)
        {
            if (r.signature == kLocal)
            {
                field.lengthAt = r.at + 26;
                field.at       = r.at + 30;
            }
            else if (r.signature == kCentral)
            {
                field.lengthAt = r.at + 28;
                field.at       = r.at + 46;
            }
            else
            {
                return false;
            }
            field.length = le16 (archive, field.lengthAt);
            return field.at + field.length <= archive.size();
        }

        // Several of these match the files that the extraction fuzzer's Tree creates: "a.txt" and
        // "ro.txt" lie in the destination, while "../Outside/keep.txt" and "dir/../../top.txt"
        // lead from there to files outside it. Keep the two in step.
        const char* const kNames[] = {
            "../Outside/keep.txt",
            "..\\Outside\\keep.txt",
            "/tmp/velmoor-escape",
            "C:\\escape.txt",
            "a.txt",
            "dir/b.bin",
            "Sounds/kick.wav",
            "ro.txt",
            "dir/",
            "a.txt/",
            "dir\\b.bin",
            "./a.txt",
            "dir/../../top.txt",
            "\xC3\xA9t\xC3\xA9.txt",
            "\x82t\x82.txt",
            "\xFF\xFE",
            "",
            " ",
            "a.txt ",
            "Sounds/../a.txt",
            ".velmoor-0000abcd.tmp",
            "dir//b.bin",
            "..",
            ".",
            "Resources/a.zip",
        };

        std::uint64_t interesting (std::mt19937& random, std::uint64_t current)
        {
            // A value can be wider than its field; put() then keeps the low bytes, so 0xFFFFFFFF
            // becomes 0xFFFF in a 2-byte field and 0x100000000 becomes 0 in a 4-byte one. A
            // current of 0 makes current - 1 wrap to all ones.
            const std::uint64_t values[] = { 0,      1,          current + 1, current - 1, 0xFFFFFFFF,
                                             0xFFFF, 0x7FFFFFFF, current * 2, current / 2, 0x100000000ull };
            return values[random() % (sizeof values / sizeof values[0])];
        }

        void mutateField (std::string& archive, const Record& r, std::mt19937& random)
        {
            struct Field
            {
                std::size_t offset;
                int bytes;
            };
            // flags, method, CRC, compressed and uncompressed size (and, centrally, the local header offset)
            static const Field local[] = { { 6, 2 }, { 8, 2 }, { 14, 4 }, { 18, 4 }, { 22, 4 }, { 28, 2 } };
            // Besides the fields named above, 30 is the extra field's length, 38 the external
            // attributes, and byte 5 the upper half of "version made by".
            static const Field central[]
                = { { 8, 2 }, { 10, 2 }, { 16, 4 }, { 20, 4 }, { 24, 4 }, { 30, 2 }, { 38, 4 }, { 42, 4 }, { 5, 1 } };
            // Entry counts (on this disk, in total), the directory's size and offset, and the
            // comment's length; the zip64 record below has 8-byte forms of the first four.
            static const Field end[]        = { { 8, 2 }, { 10, 2 }, { 12, 4 }, { 16, 4 }, { 20, 2 } };
            static const Field end64[]      = { { 24, 8 }, { 32, 8 }, { 40, 8 }, { 48, 8 } };
            static const Field locator[]    = { { 8, 8 } };
            static const Field descriptor[] = { { 4, 4 }, { 8, 4 }, { 12, 4 } };
            const Field* fields             = local;
            // Each count must equal its table's length, since nothing else bounds the random
            // index. These defaults serve the local header.
            std::size_t count               = 6;
            switch (r.signature)
            {
                case kCentral:
                    fields = central;
                    count  = 9;
                    break;
                case kEnd:
                    fields = end;
                    count  = 5;
                    break;
                case kEnd64:
                    fields = end64;
                    count  = 4;
                    break;
                case kLocator64:
                    fields = locator;
                    count  = 1;
                    break;
                case kDescriptor:
                    fields = descriptor;
                    count  = 3;
                    break;
                default: break;
            }
            const Field f         = fields[random() % count];
            std::uint64_t current = 0;
            for (int i = f.bytes - 1; i >= 0; i--)
            {
                // Goes from the highest byte down, so that the lowest ends in the low bits; bytes
                // past the end count as 0.
                current = current << 8
                          | (r.at + f.offset + std::size_t (i) < archive.size()
                                 ? std::uint8_t (archive[r.at + f.offset + std::size_t (i)])
                                 : 0);
            }
            std::uint64_t value = interesting (random, current);
            // Flags have one or two bits flipped and keep the rest: 0x0808 ^ 0x0800 gives 0x0008.
            // Only this one record changes, so an entry's local and central flags can come to
            // disagree.
            if (f.offset == 6 && r.signature == kLocal)
            {
                value = current ^ (random() % 2 ? 0x0800 : 0x0009); // UTF-8 name, encrypted, descriptor
            }
            else if (f.offset == 8 && r.signature == kCentral)
            {
                value = current ^ (random() % 2 ? 0x0800 : 0x0001);
            }
            else if ((f.offset == 8 && r.signature == kLocal) || (f.offset == 10 && r.signature == kCentral))
            {
                // A list, because interesting() cannot reach 93 or 95 from a current value of 8:
                // it gives 0, 1, 4, 7, 9, 16 or something very large.
                const std::uint16_t methods[] = { 0, 8, 9, 12, 14, 93, 95, 98, 99, 1 };
                value                         = methods[random() % (sizeof methods / sizeof methods[0])];
            }
            put (archive, r.at + f.offset, value, f.bytes);
        }

        // One of the central directory's entries, at random.
        bool pickCentral (const std::vector<Record>& records, std::mt19937& random, Record& picked)
        {
            std::vector<Record> central;
            for (const auto& r : records)
            {
                if (r.signature == kCentral)
                {
                    central.push_back (r);
                }
            }
            if (central.empty())
            {
                return false;
            }
            picked = central[random() % central.size()];
            return true;
        }

        void mutateName (std::string& archive, const std::vector<Record>& records, std::mt19937& random)
        {
            // The same new name in a local header and in the central entry that points at it,
            // so that the reader's consistency checks do not end every such mutation.
            Record c;
            if (! pickCentral (records, random, c))
            {
                return;
            }
            const std::string name    = kNames[random() % (sizeof kNames / sizeof kNames[0])];
            // The central entry's pointer to its local header. If no local signature is found
            // there, only the central name changes.
            const std::size_t localAt = le32 (archive, c.at + 42);
            std::vector<Record> targets { c };
            if (localAt + 30 <= archive.size() && le32 (archive, localAt) == kLocal)
            {
                targets.push_back ({ kLocal, localAt });
            }
            // The later record first, so that the earlier one's offset is still right.
            std::sort (targets.begin(), targets.end(), [] (const Record& a, const Record& b) { return a.at > b.at; });
            std::int64_t growth   = 0;
            std::size_t centralAt = c.at;
            for (const auto& r : targets)
            {
                NameField field;
                if (! nameOf (archive, r, field))
                {
                    return;
                }
                archive.replace (field.at, field.length, name);
                // The length field lies before the name, so its offset survives the replacement.
                put (archive, field.lengthAt, name.size(), 2);
                if (r.signature == kLocal)
                {
                    // Only the local header's change counts, as it shifts the entries behind it:
                    // "a.txt" to "Sounds/kick.wav" is 15 - 5 = 10.
                    growth = std::int64_t (name.size()) - std::int64_t (field.length);
                    if (centralAt > r.at)
                    {
                        centralAt = std::size_t (std::int64_t (centralAt) + growth);
                    }
                }
            }
            // What comes after the local header moved: the central entries behind it and the end
            // record's directory offset follow, as an archiver would have written them.
            if (growth != 0 && targets.size() == 2)
            {
                for (const auto& r : recordsOf (archive))
                {
                    if (r.signature == kCentral)
                    {
                        const std::uint32_t offset = le32 (archive, r.at + 42);
                        // Strictly greater, because the renamed header itself did not move. With
                        // localAt 0 and growth 10, an offset of 50 becomes 60 and an offset of 0
                        // stays.
                        if (offset > localAt)
                        {
                            put (archive, r.at + 42, std::uint64_t (std::int64_t (offset) + growth), 4);
                        }
                    }
                    else if (r.signature == kEnd)
                    {
                        const std::uint32_t offset = le32 (archive, r.at + 16);
                        if (offset > localAt)
                        {
                            put (archive, r.at + 16, std::uint64_t (std::int64_t (offset) + growth), 4);
                        }
                    }
                }
            }
        }

        // An extra field the reader uses, added to a central entry: a Unicode
        // Path name (its CRC-32 that of the stored name, or not), an extended
        // timestamp, NTFS times, or zip64 sizes. The end records' directory sizes
        // grow with it, as a writer's would.
        void addExtraField (std::string& archive, const std::vector<Record>& records, std::mt19937& random)
        {
            Record c;
            NameField name;
            if (! pickCentral (records, random, c))
                return;
            if (! nameOf (archive, c, name))
                return;
            const std::size_t extraLength = le16 (archive, c.at + 30);
            // Behind the extra fields already there and before the entry's comment, so both stay
            // intact.
            const std::size_t insertAt    = name.at + name.length + extraLength;
            // The margin of 64 keeps the new total within the 2-byte length field. The NTFS case
            // is the longest now, at 36 bytes; case 0 adds 9 to its name, so a name of more than
            // 55 bytes in kNames would need a wider margin.
            if (insertAt > archive.size() || extraLength > 0xFFFF - 64)
                return;

            std::string field;
            const auto put16 = [&field] (unsigned v) {
                field.push_back (char (v));
                field.push_back (char (v >> 8));
            };
            const auto put32 = [&] (std::uint32_t v) {
                put16 (v & 0xFFFF);
                put16 (v >> 16);
            };
            switch (random() % 4)
            {
                case 0:
                {
                    const std::string utf8   = kNames[random() % (sizeof kNames / sizeof kNames[0])];
                    const std::string stored = archive.substr (name.at, name.length);
                    // Readers use the Unicode name only if this CRC matches the stored name; a
                    // random one, about one time in four, exercises the mismatch.
                    const auto crc           = random() % 4 == 0
                                                   ? std::uint32_t (random())
                                                   : std::uint32_t (crc32 (
                                             0, reinterpret_cast<const Bytef*> (stored.data()), uInt (stored.size())));
                    put16 (0x7075);
                    // A version byte, the 4-byte CRC and the name: "a.txt" gives 5 + 5 = 10.
                    put16 (unsigned (5 + utf8.size()));
                    field.push_back (1);
                    put32 (crc);
                    field += utf8;
                    break;
                }
                case 1:
                    put16 (0x5455);
                    put16 (5);
                    field.push_back (1);
                    put32 (std::uint32_t (random()));
                    break;
                case 2:
                    put16 (0x000a);
                    // 4 reserved bytes, a 2-byte tag, a 2-byte size and three 8-byte times make 4
                    // + 2 + 2 + 24 = 32.
                    put16 (32);
                    put32 (0);
                    put16 (1);
                    put16 (24);
                    for (int i = 0; i < 6; i++)
                        put32 (std::uint32_t (random()));
                    break;
                default:
                    put16 (0x0001);
                    // Three 8-byte values, low half first. Each half is 0 about half of the time,
                    // so values that fit in 32 bits come up often.
                    put16 (24);
                    for (int i = 0; i < 6; i++)
                        put32 (random() % 2 ? std::uint32_t (random()) : 0);
                    break;
            }

            archive.insert (insertAt, field);
            // The length field lies before insertAt, so c.at still leads to it; the records behind
            // the insertion have moved, hence the new scan below.
            put (archive, c.at + 30, extraLength + field.size(), 2);
            for (const auto& r : recordsOf (archive))
            {
                if (r.at <= c.at)
                    continue;
                // The directory got longer but still starts where it did, so its size is patched
                // and its offset left alone.
                if (r.signature == kEnd)
                    put (archive, r.at + 12, le32 (archive, r.at + 12) + field.size(), 4);
                else if (r.signature == kEnd64 && r.at + 48 <= archive.size())
                    put (archive, r.at + 40, le32 (archive, r.at + 40) + field.size(), 4);
            }
        }

        std::string join (const Input& input)
        {
            std::string out;
            // split() reads a 2-byte length, so a longer manifest is cut; otherwise its tail would
            // be read back as part of the archive.
            const std::size_t length = std::min<std::size_t> (input.manifest.size(), 0xFFFF);
            out.push_back (static_cast<char> (length));
            out.push_back (static_cast<char> (length >> 8));
            out += input.manifest.substr (0, length);
            out += input.archive;
            return out;
        }

    } // namespace

    Input split (const std::uint8_t* data, std::size_t size)
    {
        Input input;
        if (size < 2)
        {
            return input;
        }
        // A length beyond the input is cut to what is there: bytes 05 00 followed by four more
        // give a 4-byte manifest and an empty archive.
        const std::size_t length = std::min<std::size_t> (std::size_t (data[0] | data[1] << 8), size - 2);
        input.manifest.assign (reinterpret_cast<const char*> (data + 2), length);
        input.archive.assign (reinterpret_cast<const char*> (data + 2 + length), size - 2 - length);
        return input;
    }

    // Collects from every signature found, so the set can hold more values than a reader would
    // see, such as ones from inside an entry's data. Descriptors and central entries matter
    // because a local header whose entry has a descriptor commonly holds 0 for its CRC.
    std::set<std::uint32_t> declaredCrcs (const std::string& archive)
    {
        std::set<std::uint32_t> crcs;
        for (const auto& r : recordsOf (archive))
        {
            if (r.signature == kLocal)
            {
                crcs.insert (le32 (archive, r.at + 14));
            }
            else if (r.signature == kCentral)
            {
                crcs.insert (le32 (archive, r.at + 16));
            }
            else if (r.signature == kDescriptor)
            {
                crcs.insert (le32 (archive, r.at + 4));
            }
        }
        return crcs;
    }

    std::size_t mutate (std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed)
    {
        std::mt19937 random (seed);
        Input input           = split (data, size);
        const auto records    = recordsOf (input.archive);
        // Nine equal shares: 0 is libFuzzer's own mutation, 1 the manifest, 2 to 4 a field, 5 and
        // 6 a name, 7 an extra field, 8 a copied record.
        const unsigned choice = random() % 9;
        if (records.empty() || choice == 0)
        {
            return LLVMFuzzerMutate (data, size, maxSize);
        }
        if (choice == 1)
        {
            // The manifest's own bytes: separators, paths out of Resources, encodings.
            std::vector<std::uint8_t> text (input.manifest.begin(), input.manifest.end());
            // Room for the manifest to grow, and a real buffer even for an empty one: 5 bytes get
            // 16, 20 bytes get 40. The next line cuts text to the length the mutation returns.
            text.resize (std::max<std::size_t> (text.size() * 2, 16));
            text.resize (LLVMFuzzerMutate (text.data(), input.manifest.size(), text.size()));
            input.manifest.assign (text.begin(), text.end());
        }
        else if (choice <= 4)
        {
            mutateField (input.archive, records[random() % records.size()], random);
        }
        else if (choice <= 6)
        {
            mutateName (input.archive, records, random);
        }
        else if (choice == 7)
        {
            addExtraField (input.archive, records, random);
        }
        else
        {
            // A copy of one record's bytes (up to the next record) somewhere else: duplicate
            // entries, a second end record, an entry inside another's data.
            const Record r  = records[random() % records.size()];
            // Stays at the archive's end for the last record; otherwise the loop lowers it to the
            // nearest later record.
            std::size_t end = input.archive.size();
            for (const auto& other : records)
            {
                if (other.at > r.at)
                {
                    end = std::min (end, other.at);
                }
            }
            const std::string copy = input.archive.substr (r.at, end - r.at);
            // The + 1 lets the copy land at the very end too. No offsets or counts in the archive
            // are adjusted for it.
            input.archive.insert (random() % (input.archive.size() + 1), copy);
        }
        const std::string out = join (input);
        if (out.size() > maxSize)
        {
            // Nothing has been written to data so far, so libFuzzer mutates the original input
            // here, not the oversized result.
            return LLVMFuzzerMutate (data, size, maxSize);
        }
        std::memcpy (data, out.data(), out.size());
        return out.size();
    }

} // namespace velmoorfuzz
