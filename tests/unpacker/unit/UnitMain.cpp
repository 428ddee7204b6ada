#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
// JUCE's GUI side is brought up only when tests run, not when they are listed.
class JuceGui  : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // The program is a standalone application, and JUCE sets up X for one
        // a little differently (its own X error handlers, for one: a bare
        // Xvfb lacks atoms that a window manager would have made). The tests
        // give JUCE the same view of the process; nothing calls this factory.
        juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override   { gui = nullptr; }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new JuceGui());
    return RUN_ALL_TESTS();
}
