#pragma once

#include "archive/ZipDirectory.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

/** What becomes of each entry of an archive before anything is read or
    written: its name and its place below the destination (or why it has
    none), what kind of thing it makes, and the jobs that the decoder threads
    take the entries in.

    A job is entries that must be taken one after another, in the directory's
    order, by one thread: two entries for the same place, and an entry for a
    file together with every entry whose place lies below it (the file stands
    where they need a folder, or goes where they made one). Any two entries
    of different jobs touch different places, beyond making the folders both
    lie in, so the jobs can run at once and still leave what a run that takes
    the entries one by one leaves. Two entries that only make the same folder
    need no order. Places are compared as the system compares names (on
    Windows without regard to case, and without the dots and spaces it drops
    at the ends of names); a false likeness only puts two entries in one job.

    Jobs come in the order of their first entries. */
class ExtractionPlan
{
public:
    enum class Kind : std::uint8_t
    {
        file,
        folder,
        other // a link, a FIFO, a device or a socket: nothing is made for it
    };

    enum class Unplaced : std::uint8_t
    {
        no,
        nameNotUtf8,
        outsideDestination,
        reservedName // the form of the program's own temporary files
    };

    ExtractionPlan (const ZipDirectory&, const juce::File& destination);

    size_t entries() const noexcept { return unplaced.size(); }
    Unplaced whyUnplaced (size_t entry) const noexcept { return unplaced[entry]; }
    const juce::File& target (size_t entry) const noexcept { return targets[entry]; }
    Kind kind (size_t entry) const noexcept { return kinds[entry]; }

    size_t jobs() const noexcept { return jobStart.size(); }

    /** The entries of a job, in the directory's order. */
    std::vector<std::uint32_t> entriesOf (size_t job) const;

    /** For several threads: the jobs of each folder in their order, the
        folders taking turns, so that threads taking jobs one after another
        work in different folders. A folder takes one new name at a time,
        and the file system hands out the places of a folder's files from
        one group. */
    void spreadOverFolders();

private:
    void groupByPlace();

    juce::File destination;
    std::vector<juce::File> targets;
    std::vector<Unplaced> unplaced;
    std::vector<Kind> kinds;
    std::vector<std::uint32_t> jobStart, nextInJob; // nextInJob: the entry itself at a job's end
};
