#include "TargetFile.h"
#include "EntryPaths.h"

using namespace juce;

namespace
{
    constexpr size_t outputBufferSize = 32768;
    const String temporaryPrefix (".velmoor-");
    const String temporarySuffix (".tmp");
    constexpr int randomDigits = 8;

    File temporaryFileBeside (const File& target)
    {
        Random random;

        for (;;)
        {
            const auto name = temporaryPrefix + String::toHexString (random.nextInt()).paddedLeft ('0', randomDigits)
                               + temporarySuffix;
            const auto candidate = target.getSiblingFile (name);

            if (! candidate.exists())
                return candidate;
        }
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

void TargetFile::Folders::clearLeftoversOnce (const File& folder)
{
    if (! cleared.insert (folder.getFullPathName()).second)
        return;

    for (const auto& entry : RangedDirectoryIterator (folder, false, temporaryPrefix + "*" + temporarySuffix,
                                                      File::findFiles))
        if (isTemporaryName (entry.getFile().getFileName()) && ! entry.getFile().isSymbolicLink())
            entry.getFile().deleteFile();
}

TargetFile::TargetFile (const File& targetToReplace, Folders& foldersOfTheRun)
    : target (targetToReplace), folders (foldersOfTheRun)
{
}

TargetFile::~TargetFile()
{
    output = nullptr;
    temporary = nullptr;    // removes the temporary file if it was not moved
}

TargetFile::Opening TargetFile::open()
{
    if (target.isDirectory() && ! target.deleteFile())
        return Opening::folderInTheWay;

    if (target.existsAsFile() && EntryPaths::isReadOnly (target))
        return Opening::readOnly;

    const auto folder = target.getParentDirectory();

    if (! folder.createDirectory().wasOk())
        return Opening::noParentFolder;

    folders.clearLeftoversOnce (folder);

    temporary = std::make_unique<TemporaryFile> (target, temporaryFileBeside (target));
    output = std::make_unique<FileOutputStream> (temporary->getFile(), outputBufferSize);

    if (! output->openedOk())
    {
        output = nullptr;
        return Opening::cannotWrite;
    }

    return Opening::ok;
}

bool TargetFile::write (const void* data, size_t size)
{
    return output != nullptr && output->write (data, size);
}

bool TargetFile::commit (Time time)
{
    if (output == nullptr)
        return false;

    output->flush();
    const bool written = output->getStatus().wasOk();
    output = nullptr;

    if (! written || ! EntryPaths::replaceWith (temporary->getFile(), target))
        return false;

    target.setCreationTime (time);
    target.setLastModificationTime (time);
    target.setLastAccessTime (time);
    return true;
}
