#pragma once

#include <juce_core/juce_core.h>

/** The folders that a run works with, from its command line and from where
    the program lies. */
namespace StartupFolders
{
    /** The command line as one folder path. Windows hands the program its raw
        command line, which JUCE passes on after the program's name. Linux
        hands it separate arguments: they are joined with single spaces and
        taken as they are, never unquoted, so that a path with spaces reaches
        the program the same way on both systems. */
    juce::String commandLineText (const juce::String& commandLineFromJuce,
                                  const juce::StringArray& arguments);

    /** The folder the command line names; a relative path is taken from the
        current working directory. */
    juce::File commandLineFolder (const juce::String& commandLine);

    juce::File resourcesFolder (const juce::File& commandLineFolder);
    juce::File manifestFile (const juce::File& resourcesFolder);

    /** The file of the running program. On Linux JUCE names it after the
        program's first argument, which names some other file, or none, when
        the program was found through PATH or its starter chose the name; the
        kernel's record of the program is taken then. */
    juce::File runningProgram();

    /** Two levels above the folder that holds the program: with the program
        at Base/Suite/bin/velmoor, that is Base. A link to the program is
        followed first. */
    juce::File destinationFolder (const juce::File& executable);
}
