// The folders of a run, from its command line and the program's place.
#include "app/StartupFolders.h"

#if JUCE_LINUX
#include <sys/stat.h>
#endif

namespace StartupFolders
{

    juce::String commandLineText (const juce::String& commandLineFromJuce,
                                  const juce::StringArray& arguments)
    {
#if JUCE_WINDOWS
        juce::ignoreUnused (arguments);
        return commandLineFromJuce.trimStart();
#else
        juce::ignoreUnused (commandLineFromJuce);
        return arguments.joinIntoString (" ").trimStart();
#endif
    }

    juce::File commandLineFolder (const juce::String& commandLine)
    {
        // An empty path names no folder; its "Resources" is then looked for at
        // the root, as JUCE resolves a child of an empty File.
        if (commandLine.isEmpty())
            return {};

        return juce::File::getCurrentWorkingDirectory().getChildFile (commandLine);
    }

    juce::File resourcesFolder (const juce::File& commandLineFolder)
    {
        return commandLineFolder.getChildFile ("Resources");
    }

    juce::File manifestFile (const juce::File& resourcesFolder)
    {
        return resourcesFolder.getChildFile ("windows.manifest");
    }

#if JUCE_LINUX
    static bool isSameFile (const juce::File& a, const juce::File& b)
    {
        struct stat infoA, infoB;

        return stat (a.getFullPathName().toRawUTF8(), &infoA) == 0
               && stat (b.getFullPathName().toRawUTF8(), &infoB) == 0
               && infoA.st_dev == infoB.st_dev
               && infoA.st_ino == infoB.st_ino;
    }
#endif

    juce::File runningProgram()
    {
        const auto named = juce::File::getSpecialLocation (juce::File::currentExecutableFile);

#if JUCE_LINUX
        // The name the program was started by is kept when it is right, so that
        // folders reached through links stay as the caller named them.
        const juce::File kernelRecord ("/proc/self/exe");
        const auto real = kernelRecord.getLinkedTarget();

        if (real != kernelRecord && real.existsAsFile() && ! isSameFile (named, real))
            return real;
#endif

        return named;
    }

    juce::File destinationFolder (const juce::File& executable)
    {
        return executable.getLinkedTarget()
            .getParentDirectory()
            .getParentDirectory()
            .getParentDirectory();
    }

}
