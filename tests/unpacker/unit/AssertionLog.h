#pragma once

#include <string>
#include <vector>

/** The assertions that velmoor and JUCE log while the unit tests run. velmoor
    is built with JUCE_LOG_ASSERTIONS, so a failed jassert goes to JUCE's
    logger in the tests' release build too; here the logger keeps it, and the
    test during which it was logged fails, unless the test takes it first. */
namespace AssertionLog
{
    /** Fails every test that ends with an assertion logged and not taken.
        Call once, before the tests run. */
    void failTestsOnAssertions();

    /** Puts the logger in place for the time the tests run, and takes it
        away again; what is logged outside that time goes to stderr. */
    void install();
    void uninstall();

    /** The assertions logged since the last call, as JUCE words them
        ("JUCE Assertion failure in File.cpp:12"); they fail no test then. */
    std::vector<std::string> take();

    /** The names of the source files of the assertions taken, one per
        assertion. */
    std::vector<std::string> filesOf (const std::vector<std::string>& assertions);
}
