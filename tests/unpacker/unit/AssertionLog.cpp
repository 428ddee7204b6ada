/*
 * Sorts JUCE's log messages while tests run: those that begin with the assertion prefix are kept
 * in a list under a mutex, the rest go to stderr. A test can empty the list and look at what it
 * held; what is left when the test ends becomes a failure of that test, through a gtest listener.
 * One logger object serves both ways, and nothing reaches it until it is installed.
 */
#include "AssertionLog.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <iostream>
#include <mutex>

namespace
{
    const std::string assertionPrefix ("JUCE Assertion failure in ");

    // Assertions can come from any thread: the worker, a mover, JUCE's own.
    class KeepingLogger : public juce::Logger
    {
    public:
        void logMessage (const juce::String& message) override
        {
            const auto text = message.toStdString();

            if (text.rfind (assertionPrefix, 0) != 0)
            {
                std::cerr << text << std::endl;
                return;
            }

            const std::lock_guard<std::mutex> lock (mutex);
            kept.push_back (text);
        }

        std::vector<std::string> take()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            // Reading and emptying happen under one lock, so a message from another thread lands
            // in this result or the next, never in both.
            return std::exchange (kept, {});
        }

    private:
        std::mutex mutex;
        std::vector<std::string> kept;
    };

    KeepingLogger logger;

    class FailOnUntakenAssertions : public ::testing::EmptyTestEventListener
    {
        void OnTestEnd (const ::testing::TestInfo&) override
        {
            for (const auto& assertion : logger.take())
                ADD_FAILURE() << assertion;
        }
    };
}

namespace AssertionLog
{

    void failTestsOnAssertions()
    {
        ::testing::UnitTest::GetInstance()->listeners().Append (new FailOnUntakenAssertions());
    }

    void install() { juce::Logger::setCurrentLogger (&logger); }

    void uninstall() { juce::Logger::setCurrentLogger (nullptr); }

    std::vector<std::string> take() { return logger.take(); }

    std::vector<std::string> filesOf (const std::vector<std::string>& assertions)
    {
        std::vector<std::string> files;

        for (const auto& assertion : assertions)
        {
            // Each text must begin with the prefix, as the kept ones do. "File.cpp:12" is cut at
            // its last colon to "File.cpp".
            const auto name = assertion.substr (assertionPrefix.size());
            files.push_back (name.substr (0, name.rfind (':')));
        }

        return files;
    }

}
