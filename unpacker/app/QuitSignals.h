#pragma once

#include <juce_events/juce_events.h>
#include <functional>

/** Turns the system's request to end the program into a call on the message
    thread. On Linux that request is SIGTERM, SIGHUP (the session ending) or
    SIGINT, which would otherwise kill the process in the middle of writing a
    file, or (JUCE's own SIGINT handler) break the worker's file calls. On
    Windows JUCE itself delivers the request, so this does nothing there. */
class QuitSignals
{
public:
    explicit QuitSignals (std::function<void()> onQuitRequested);
    ~QuitSignals();

private:
#if JUCE_LINUX
    std::function<void()> callback;
    bool installed = false;
#endif

    JUCE_DECLARE_NON_COPYABLE (QuitSignals)
};
