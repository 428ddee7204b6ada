// Each entry's place and kind, and the jobs that keep the entries sharing a
// place in order.
#include "archive/ExtractionPlan.h"
#include "archive/EntryNames.h"
#include "archive/EntryPaths.h"
#include "archive/TargetFile.h"
#include "archive/ZipFormat.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace
{
    using Kind = ExtractionPlan::Kind;

    // What an entry is, beyond a name that ends in "/": the type of a Unix
    // mode from the systems that store one, the MS-DOS directory attribute
    // from the systems that have it.
    Kind kindOf (const ZipDirectory::Entry& entry)
    {
        if (ZipFormat::hasUnixMode (entry.madeBy))
        {
            const auto type = (entry.externalAttributes >> 16) & 0170000u;
            return type == 0040000u ? Kind::folder : type == 0100000u || type == 0 ? Kind::file
                                                                                   : Kind::other;
        }

        if (ZipFormat::hasDosAttributes (entry.madeBy) && (entry.externalAttributes & 0x10) != 0)
            return Kind::folder;

        return Kind::file;
    }

    // FNV-1a, one byte at a time, so that the hash of a path's folder is the
    // state at the separator before its file name.
    struct PathHash
    {
        std::uint64_t value = 14695981039346656037ull;
        void add (char c) noexcept { value = (value ^ (std::uint8_t) c) * 1099511628211ull; }
    };

    // The hashes of a place's folders below the destination, and of the place.
    template <typename Visit>
    void hashesOf (const juce::String& key, int relativeFrom, Visit visit)
    {
        const auto utf8 = key.toRawUTF8();
        const auto size = (int) key.getNumBytesAsUTF8();
        PathHash hash;

        for (int i = relativeFrom; i < size; ++i)
        {
            if (utf8[i] == juce::File::getSeparatorChar() && i > relativeFrom)
                visit (hash.value, false);

            hash.add (utf8[i]);
        }

        visit (hash.value, true);
    }

    class Jobs
    {
    public:
        explicit Jobs (size_t entries) : parent (entries)
        {
            std::iota (parent.begin(), parent.end(), 0u);
        }

        std::uint32_t root (std::uint32_t e)
        {
            while (parent[e] != e)
                e = parent[e] = parent[parent[e]];
            return e;
        }

        void join (std::uint32_t a, std::uint32_t b)
        {
            a = root (a);
            b = root (b);
            if (a != b)
                parent[std::max (a, b)] = std::min (a, b);
        }

    private:
        std::vector<std::uint32_t> parent;
    };
}

ExtractionPlan::ExtractionPlan (const ZipDirectory& directory, const juce::File& destinationFolder)
    : destination (destinationFolder)
{
    const auto& list = directory.entries();
    targets.resize (list.size());
    unplaced.resize (list.size(), Unplaced::no);
    kinds.resize (list.size(), Kind::other);

    for (size_t i = 0; i < list.size(); ++i)
    {
        const auto& entry = list[i];
        const auto name   = EntryNames::decide ({ directory.rawName (entry), directory.unicodeName (entry),
                                                  (entry.flags & ZipFormat::Flag::utf8Name) != 0, entry.madeBy });

        if (! name.has_value())
        {
            unplaced[i] = Unplaced::nameNotUtf8;
            continue;
        }

        const auto target = EntryPaths::targetFor (destination, *name);

        if (! target.has_value())
        {
            unplaced[i] = Unplaced::outsideDestination;
            continue;
        }

        // A later run would take such a file for a leftover of its own and remove it.
        if (TargetFile::isTemporaryName (target->file.getFileName()))
        {
            unplaced[i] = Unplaced::reservedName;
            continue;
        }

        targets[i] = target->file;
        kinds[i]   = target->isFolder ? Kind::folder : kindOf (entry);
    }

    groupByPlace();
}

// Every entry that makes a file is found by its place's hash; every entry
// with a place looks up its own place and each of its folders among them.
void ExtractionPlan::groupByPlace()
{
    const auto relativeFrom = (int) EntryPaths::keyOf (destination).getNumBytesAsUTF8();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> files;
    std::vector<std::uint64_t> placeHash (targets.size());

    for (std::uint32_t i = 0; i < (std::uint32_t) targets.size(); ++i)
    {
        if (unplaced[i] != Unplaced::no)
            continue;

        hashesOf (EntryPaths::keyOf (targets[i]), relativeFrom, [&] (std::uint64_t hash, bool isPlace) {
            if (isPlace)
                placeHash[i] = hash;
        });

        if (kinds[i] == Kind::file)
            files.emplace_back (placeHash[i], i);
    }

    std::sort (files.begin(), files.end());
    Jobs groups (targets.size());

    const auto joinWithFilesAt = [&] (std::uint64_t hash, std::uint32_t entry) {
        for (auto it = std::lower_bound (files.begin(), files.end(), std::make_pair (hash, 0u));
             it != files.end() && it->first == hash; ++it)
            groups.join (entry, it->second);
    };

    for (std::uint32_t i = 0; i < (std::uint32_t) targets.size(); ++i)
    {
        if (unplaced[i] != Unplaced::no || kinds[i] == Kind::other)
            continue;

        hashesOf (EntryPaths::keyOf (targets[i]), relativeFrom, [&] (std::uint64_t hash, bool) { joinWithFilesAt (hash, i); });
    }

    // Jobs in the order of their first entries, each entry linked to the next of its job.
    std::vector<std::uint32_t> lastOfJob (targets.size(), UINT32_MAX);
    nextInJob.resize (targets.size());

    for (std::uint32_t i = 0; i < (std::uint32_t) targets.size(); ++i)
    {
        if (unplaced[i] != Unplaced::no)
            continue;

        const auto group = groups.root (i);
        nextInJob[i]     = i;

        if (lastOfJob[group] == UINT32_MAX)
            jobStart.push_back (i);
        else
            nextInJob[lastOfJob[group]] = i;

        lastOfJob[group] = i;
    }
}

// Within each folder, and so among the entries of every job, the order stays.
void ExtractionPlan::spreadOverFolders()
{
    const auto relativeFrom = (int) EntryPaths::keyOf (destination).getNumBytesAsUTF8();
    std::vector<std::uint64_t> folderOf (jobStart.size());
    std::vector<std::pair<std::uint64_t, size_t>> firstJobOfFolder;

    for (size_t j = 0; j < jobStart.size(); ++j)
    {
        hashesOf (EntryPaths::keyOf (targets[jobStart[j]].getParentDirectory()), relativeFrom,
                  [&] (std::uint64_t hash, bool isPlace) {
                      if (isPlace)
                          folderOf[j] = hash;
                  });
    }

    // Each folder's jobs in order, then the folders in turn.
    std::vector<size_t> order (jobStart.size());
    std::iota (order.begin(), order.end(), (size_t) 0);
    std::stable_sort (order.begin(), order.end(), [&] (size_t a, size_t b) { return folderOf[a] < folderOf[b]; });

    std::vector<std::pair<size_t, size_t>> folders; // each folder's run in order
    for (size_t i = 0; i < order.size(); ++i)
        if (i == 0 || folderOf[order[i]] != folderOf[order[i - 1]])
            folders.emplace_back (i, i);
    for (size_t f = 0; f < folders.size(); ++f)
        folders[f].second = f + 1 < folders.size() ? folders[f + 1].first : order.size();

    // Folders in the order of their first jobs.
    std::sort (folders.begin(), folders.end(), [&] (const auto& a, const auto& b) { return order[a.first] < order[b.first]; });

    std::vector<std::uint32_t> spread;
    spread.reserve (jobStart.size());

    for (size_t round = 0; spread.size() < jobStart.size(); ++round)
        for (const auto& [from, to] : folders)
            if (from + round < to)
                spread.push_back (jobStart[order[from + round]]);

    jobStart = std::move (spread);
}

std::vector<std::uint32_t> ExtractionPlan::entriesOf (size_t job) const
{
    std::vector<std::uint32_t> list { jobStart[job] };

    while (nextInJob[list.back()] != list.back())
        list.push_back (nextInJob[list.back()]);

    return list;
}
