// Linux's quit signals turned into a call on the message thread; nothing on
// Windows.
#include "app/QuitSignals.h"

#if JUCE_LINUX
#include <csignal>
#include <iterator>
#include <fcntl.h>
#include <unistd.h>

namespace
{
    // A signal handler may only write to a pipe; the message loop reads it.
    int wakeUpPipe[2] = { -1, -1 };
    constexpr int quitSignals[] { SIGTERM, SIGHUP, SIGINT };
    struct sigaction previous[std::size (quitSignals)];

    void noteQuitRequest (int)
    {
        const char byte               = 1;
        [[maybe_unused]] auto written = ::write (wakeUpPipe[1], &byte, 1);
    }

    void drain (int fd)
    {
        char bytes[16];
        while (::read (fd, bytes, sizeof (bytes)) > 0)
        {}
    }
}

QuitSignals::QuitSignals (std::function<void()> onQuitRequested)
    : callback (std::move (onQuitRequested))
{
    if (wakeUpPipe[0] >= 0 || ::pipe2 (wakeUpPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;

    juce::LinuxEventLoop::registerFdCallback (wakeUpPipe[0], [this] (int fd) {
        drain (fd);

        if (callback != nullptr)
            callback();
    });

    struct sigaction action
    {};
    action.sa_handler = noteQuitRequest;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART; // the worker's file calls go on undisturbed

    for (size_t i = 0; i < std::size (quitSignals); ++i)
        sigaction (quitSignals[i], &action, &previous[i]);

    installed = true;
}

QuitSignals::~QuitSignals()
{
    if (! installed)
        return;

    for (size_t i = 0; i < std::size (quitSignals); ++i)
        sigaction (quitSignals[i], &previous[i], nullptr);

    juce::LinuxEventLoop::unregisterFdCallback (wakeUpPipe[0]);
    ::close (wakeUpPipe[0]);
    ::close (wakeUpPipe[1]);
    wakeUpPipe[0] = wakeUpPipe[1] = -1;
}

#else

QuitSignals::QuitSignals (std::function<void()>) {}
QuitSignals::~QuitSignals() = default;

#endif
