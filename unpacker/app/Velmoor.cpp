// The application object and the program's entry.
#include "app/OrrinLookandFeel.h"
#include "app/QuitSignals.h"
#include "archive/RegularFiles.h"
#include "app/ResourceCtlWindow.h"
#include "app/StartupFolders.h"

#if JUCE_LINUX
#include <cstdlib>
#include <ctime>
#endif

using namespace juce;

namespace
{
    // Every entry's stored time is read as local time. Without TZ, the C
    // library looks at /etc/localtime again for each conversion (four per
    // entry); naming that same file in TZ has it read once.
    void readTheTimeZoneOnce()
    {
#if JUCE_LINUX
        if (std::getenv ("TZ") == nullptr)
            ::setenv ("TZ", ":/etc/localtime", 0);

        ::tzset();
#endif
    }
}

class Velmoor : public JUCEApplication
{
public:
    Velmoor()           = default;
    ~Velmoor() override = default;

    const String getApplicationName() override { return "Velmoor"; }
    const String getApplicationVersion() override { return "1.0.1"; }
    bool moreThanOneInstanceAllowed() override { return false; }

    void initialise (const String& commandLine) override
    {
        readTheTimeZoneOnce();
        quitSignals = std::make_unique<QuitSignals> ([this] { systemRequestedQuit(); });

        const auto text      = StartupFolders::commandLineText (commandLine, getCommandLineParameterArray());
        const auto resources = StartupFolders::resourcesFolder (StartupFolders::commandLineFolder (text));

        if (! resources.isDirectory())
        {
            quit();
            return;
        }

        const auto manifest = StartupFolders::manifestFile (resources);

        if (! RegularFiles::isRegularFile (manifest))
        {
            quit();
            return;
        }

        const auto destination = StartupFolders::destinationFolder (StartupFolders::runningProgram());

        lookAndFeel = std::make_unique<OrrinLookandFeel>();
        LookAndFeel::setDefaultLookAndFeel (lookAndFeel.get());

        mainWindow = std::make_unique<ResourceCtlWindow>();
        mainWindow->startCopying (resources, destination, manifest);
    }

    void shutdown() override {}

    void anotherInstanceStarted (const String&) override {}

private:
    // Destroyed in reverse order: the window first, which waits for its
    // worker to stop, then the look-and-feel it drew with.
    std::unique_ptr<QuitSignals> quitSignals;
    std::unique_ptr<OrrinLookandFeel> lookAndFeel;
    std::unique_ptr<ResourceCtlWindow> mainWindow;
};

START_JUCE_APPLICATION (Velmoor)
