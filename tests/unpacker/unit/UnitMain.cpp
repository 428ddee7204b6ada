#include "AssertionLog.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    // JUCE's GUI side is brought up only when tests run, not when they are listed.
    class JuceGui : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            // The program is a standalone application, and JUCE sets up X for one
            // a little differently (its own X error handlers, for one: a bare
            // Xvfb lacks atoms that a window manager would have made). The tests
            // give JUCE the same view of the process; nothing calls this factory.
            juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
            AssertionLog::install();
            gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        }
        void TearDown() override
        {
            gui = nullptr;

            // What JUCE asserts as it goes down fails the run as a whole.
            for (const auto& assertion : AssertionLog::take())
                ADD_FAILURE() << assertion;

            AssertionLog::uninstall();
        }

    private:
        std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    };
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new JuceGui());
    AssertionLog::failTestsOnAssertions();
    return RUN_ALL_TESTS();
}
