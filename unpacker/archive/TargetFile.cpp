// One destination file's new content: its temporary name, the compare
// with what is there, and the step that puts it in place.
#include "archive/TargetFile.h"
#include "archive/FileTimes.h"
#include "archive/EntryPaths.h"

using namespace juce;

namespace
{
    const String temporaryPrefix (".velmoor-");
    const String temporarySuffix (".tmp");
    constexpr int randomDigits = 8;
    constexpr int namesToTry   = 16;

    // The name is taken by creating the file: no look beforehand, which
    // would cost a search of the folder for every file.
    std::unique_ptr<OutputFile> temporaryFileBeside (const File& target)
    {
        Random random;

        for (int i = 0; i < namesToTry; ++i)
        {
            const auto name = temporaryPrefix + String::toHexString (random.nextInt()).paddedLeft ('0', randomDigits)
                              + temporarySuffix;
            auto file = std::make_unique<OutputFile> (target.getSiblingFile (name));

            if (file->openedOk())
                return file;
        }

        return nullptr;
    }
}

bool TargetFile::isTemporaryName (const String& fileName)
{
    if (fileName.length() != temporaryPrefix.length() + randomDigits + temporarySuffix.length()
        || ! fileName.startsWith (temporaryPrefix) || ! fileName.endsWith (temporarySuffix))
        return false;

    return fileName.substring (temporaryPrefix.length(), temporaryPrefix.length() + randomDigits)
        .containsOnly ("0123456789abcdef");
}

bool TargetFile::Folders::prepareOnce (const File& folder)
{
    const auto key = EntryPaths::keyOf (folder);
    const std::lock_guard<std::mutex> held (lock);

    if (prepared.count (key) != 0)
        return true;

    if (! folder.createDirectory().wasOk())
        return false;

    prepared.insert (key);

    for (const auto& entry : RangedDirectoryIterator (folder, false, temporaryPrefix + "*" + temporarySuffix,
                                                      File::findFiles))
        if (isTemporaryName (entry.getFile().getFileName()) && ! entry.getFile().isSymbolicLink())
            entry.getFile().deleteFile();

    return true;
}

void TargetFile::Folders::make (const File& folder)
{
    const std::lock_guard<std::mutex> held (lock);
    folder.createDirectory();
}

void TargetFile::Folders::forget (const File& folder)
{
    const std::lock_guard<std::mutex> held (lock);
    prepared.erase (EntryPaths::keyOf (folder));
}

TargetFile::TargetFile (const File& targetToReplace, Folders& foldersOfTheRun)
    : target (targetToReplace), folders (foldersOfTheRun)
{
}

TargetFile::~TargetFile() = default; // the output removes its file if it was not moved

TargetFile::Opening TargetFile::open (int64 declaredSize)
{
    using Kind       = EntryPaths::TargetState::Kind;
    size             = declaredSize;
    const auto state = EntryPaths::stateOf (target);

    // A regular file or none is the usual case, told by one look; anything
    // else (a folder, a link) is looked at again the way JUCE sees it.
    if (state.kind == Kind::other)
    {
        if (target.isDirectory())
        {
            if (! target.deleteFile())
                return Opening::folderInTheWay;

            folders.forget (target);
        }

        replaces = target.existsAsFile();

        if (replaces && EntryPaths::isReadOnly (target))
            return Opening::readOnly;
    }
    else
    {
        replaces = state.kind == Kind::regularFile;

        if (state.readOnly)
            return Opening::readOnly;
    }

    if (! folders.prepareOnce (target.getParentDirectory()))
        return Opening::noParentFolder;

    // A file that cannot be read, held by another program say, is replaced
    // as one with other content would be.
    if (state.kind == Kind::regularFile && state.size == size)
    {
        existing = std::make_unique<ExistingContent> (target);

        if (existing->isOpen())
            return Opening::ok;

        existing = nullptr;
    }

    return startWriting() ? Opening::ok : Opening::cannotWrite;
}

bool TargetFile::startWriting()
{
    if (! replaces)
        output = OutputFile::unnamedIn (target.getParentDirectory());

    if (output == nullptr)
        output = temporaryFileBeside (target);

    if (output == nullptr)
        return false;

    output->startWriteBackAsItGoes();

    if (existing != nullptr)
    {
        const bool copied = existing->copyMatchedStartTo (*output);
        existing          = nullptr;

        if (! copied)
        {
            output = nullptr;
            return false;
        }
    }

    return true;
}

bool TargetFile::write (const void* data, size_t numBytes)
{
    if (existing != nullptr)
    {
        if (existing->matches (data, numBytes))
            return true;

        if (! startWriting())
            return false;
    }

    return output != nullptr && output->write (data, numBytes);
}

TargetFile::Committed TargetFile::commit (Time time, DurableBatch& batch, int tag)
{
    if (existing != nullptr)
    {
        // Every byte matched, and the sizes are the same.
        existing = nullptr;
        FileTimes::set (target, time);
        return Committed::unchanged;
    }

    if (output == nullptr)
        return Committed::failed;

    if (! replaces && ! output->moveOver (target, time))
    {
        output = nullptr;
        return Committed::failed;
    }

    batch.add ({ std::move (output), target, time, size, tag, replaces });
    return Committed::written;
}
