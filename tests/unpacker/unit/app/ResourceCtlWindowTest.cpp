#include "AssertionLog.h"
#include "app/OrrinLookandFeel.h"
#include "app/ResourceCtlWindow.h"

#include <gtest/gtest.h>

#include <thread>

using namespace juce;

namespace juce
{
    // JUCE's own step of its message loop (juce_linux_Messaging.cpp): the
    // tests dispatch what is queued without running the loop.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

// Reaches the window's private side the way its own timer and worker do.
struct ResourceCtlWindowProbe
{
    static void publish (ResourceCtlWindow& w, const String& text, double percent)
    {
        const ScopedLock sl (w.progressLock);
        w.statusText  = text;
        w.percentDone = percent;
    }

    static void tick (ResourceCtlWindow& w) { w.timerCallback(); }
    static void stopTimer (ResourceCtlWindow& w) { w.stopTimer(); }
    static void runWorkerHere (ResourceCtlWindow& w) { w.run(); }
    static bool timerRunning (ResourceCtlWindow& w) { return w.isTimerRunning(); }
    static bool workerRunning (ResourceCtlWindow& w) { return w.isThreadRunning(); }
    static void waitForWorker (ResourceCtlWindow& w) { w.waitForThreadToExit (-1); }
    static String threadName (ResourceCtlWindow& w) { return w.getThreadName(); }
    static CriticalSection& lock (ResourceCtlWindow& w) { return w.progressLock; }
};

namespace
{

    class Window : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            LookAndFeel::setDefaultLookAndFeel (&orrin);
            window = std::make_unique<ResourceCtlWindow>();
        }
        void TearDown() override
        {
            window = nullptr;
            LookAndFeel::setDefaultLookAndFeel (nullptr);
        }

        OrrinLookandFeel orrin;
        std::unique_ptr<ResourceCtlWindow> window;
    };

    TEST_F (Window, ShowsThePanelAt400By90UnderItsTitle)
    {
        EXPECT_EQ (window->getName(), "Velmoor");
        EXPECT_TRUE (window->isUsingNativeTitleBar());
        EXPECT_TRUE (window->isVisible());
        EXPECT_TRUE (window->isOnDesktop());
        EXPECT_FALSE (window->isResizable());
        EXPECT_EQ (window->getBackgroundColour(), Colours::black);
        EXPECT_EQ (ResourceCtlWindowProbe::threadName (*window), "Copier Thread");

        auto* panel = window->getPanel();
        ASSERT_NE (panel, nullptr);
        EXPECT_EQ (window->getContentComponent(), panel);
        EXPECT_EQ (panel->getWidth(), 400);
        EXPECT_EQ (panel->getHeight(), 90);
        EXPECT_EQ (panel->getMessageLabel()->getBounds(), Rectangle<int> (32, 24, 336, 15));
        EXPECT_EQ (panel->getSlider()->getBounds(), Rectangle<int> (32, 43, 336, 19));
        EXPECT_EQ (panel->getMessageLabel()->getText(), "label text");
        EXPECT_EQ (panel->getSlider()->getValue(), 0.0);

        const auto limits = window->getConstrainer();
        ASSERT_NE (limits, nullptr);
        EXPECT_EQ (limits->getMinimumWidth(), 1);
        EXPECT_EQ (limits->getMinimumHeight(), 1);
        EXPECT_EQ (limits->getMaximumWidth(), 400);
        EXPECT_EQ (limits->getMaximumHeight(), 90);
    }

    TEST_F (Window, CloseButtonChangesNothing)
    {
        window->userTriedToCloseWindow();
        EXPECT_TRUE (window->isVisible());
        EXPECT_TRUE (window->isOnDesktop());
        EXPECT_EQ (window->getPanel()->getMessageLabel()->getText(), "label text");
    }

    TEST_F (Window, TimerHandsTheWorkersProgressToThePanelUntilTheWorkerEnds)
    {
        // The test holds the progress lock (which the timer's tick takes again on
        // this thread), so the worker, which must take it to announce its archive,
        // stays running until the test lets go.
        const TemporaryFile folderHolder;
        const auto folder = folderHolder.getFile();
        ASSERT_TRUE (folder.createDirectory().wasOk());
        const auto manifest = folder.getChildFile ("windows.manifest");
        ASSERT_TRUE (manifest.replaceWithText ("Held.zip\n"));
        ASSERT_TRUE (folder.getChildFile ("Held.zip").replaceWithText ("no archive, but a file"));

        auto held = std::make_unique<ScopedLock> (ResourceCtlWindowProbe::lock (*window));
        window->startCopying (folder, folder.getChildFile ("Base"), manifest);
        ASSERT_TRUE (ResourceCtlWindowProbe::workerRunning (*window));
        EXPECT_TRUE (ResourceCtlWindowProbe::timerRunning (*window));

        auto* panel = window->getPanel();
        const struct
        {
            const char* text;
            double percent, shown;
        } steps[] {
            { "", 0.0, 0.0 },
            { "Copying Sounds to /Base", 0.0, 0.0 },
            { "Copying Sounds to /Base", 37.5, 38.0 },
            { "Copying Sounds to /Base", 37.4, 37.0 },
            { "Copying Voices to /Base", 100.0, 100.0 },
        };

        for (const auto& step : steps)
        {
            ResourceCtlWindowProbe::publish (*window, step.text, step.percent);
            ResourceCtlWindowProbe::tick (*window);
            EXPECT_EQ (panel->getMessageLabel()->getText(), step.text);
            EXPECT_EQ (panel->getSlider()->getValue(), step.shown);
        }

        EXPECT_TRUE (ResourceCtlWindowProbe::workerRunning (*window));
        held = nullptr;
        ResourceCtlWindowProbe::waitForWorker (*window);

        // The tick after the worker's end stops the timer without a last refresh.
        ResourceCtlWindowProbe::publish (*window, "never shown", 5.0);
        ResourceCtlWindowProbe::tick (*window);
        EXPECT_FALSE (ResourceCtlWindowProbe::timerRunning (*window));
        EXPECT_EQ (panel->getMessageLabel()->getText(), "Copying Voices to /Base");
        EXPECT_EQ (panel->getSlider()->getValue(), 100.0);
        folder.deleteRecursively();
    }

    // The worker's end alone ends nothing: the program goes at the timer's
    // tick that finds the worker ended, so that the window shows for a timer
    // period even when there is nothing to unpack. The real timer is stopped,
    // so that only what the worker's end sends is dispatched.
    TEST_F (Window, TheWorkersEndIsSeenByTheNextTickAlone)
    {
        if (MessageManager::getInstance()->hasStopMessageBeenSent())
            GTEST_SKIP() << "an earlier test of this process asked the program to quit";

        const TemporaryFile folderHolder;
        const auto folder = folderHolder.getFile();
        ASSERT_TRUE (folder.createDirectory().wasOk());
        const auto manifest = folder.getChildFile ("windows.manifest");
        ASSERT_TRUE (manifest.replaceWithText ("\n"));

        window->startCopying (folder, folder.getChildFile ("Base"), manifest);
        ResourceCtlWindowProbe::stopTimer (*window);
        ResourceCtlWindowProbe::waitForWorker (*window);

        while (dispatchNextMessageOnSystemQueue (true))
        {}

        EXPECT_FALSE (MessageManager::getInstance()->hasStopMessageBeenSent());
        ResourceCtlWindowProbe::tick (*window);
        EXPECT_TRUE (MessageManager::getInstance()->hasStopMessageBeenSent());
        folder.deleteRecursively();
    }

    // Each side of the window asserts the thread it belongs to, and JUCE's own
    // components assert that the worker keeps off them. The test's thread is the
    // message thread; while it waits for the other thread, the two never run at
    // once.
    TEST_F (Window, EachSideAssertsTheThreadItBelongsTo)
    {
        const auto onAnotherThread = [] (std::function<void()> job) {
            std::thread other (job);
            other.join();
            return AssertionLog::filesOf (AssertionLog::take());
        };
        using Files = std::vector<std::string>;

        ASSERT_TRUE (MessageManager::existsAndIsCurrentThread());
        ResourceCtlWindowProbe::runWorkerHere (*window);
        EXPECT_EQ (AssertionLog::filesOf (AssertionLog::take()), Files { "ResourceCtlWindow.cpp" });

        EXPECT_EQ (onAnotherThread ([this] { ResourceCtlWindowProbe::tick (*window); }),
                   Files { "ResourceCtlWindow.cpp" });

        auto* label        = window->getPanel()->getMessageLabel();
        const auto touched = onAnotherThread ([label] { label->setText ("from the worker", dontSendNotification); });
        EXPECT_FALSE (touched.empty());
        for (const auto& file : touched)
            EXPECT_EQ (file, "juce_Component.cpp");

        window->getPanel()->getMessageLabel()->setText ("on the message thread", dontSendNotification);
        EXPECT_TRUE (AssertionLog::take().empty());
    }

}
