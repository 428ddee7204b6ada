#include "StartupFolders.h"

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

juce::File destinationFolder (const juce::File& executable)
{
    return executable.getLinkedTarget()
                     .getParentDirectory()
                     .getParentDirectory()
                     .getParentDirectory();
}

}
