#pragma once

#include <juce_events/juce_events.h>

/*  The message thread and the worker, and what each may touch.

    The message thread makes, updates and destroys the window, its panel and
    its timer; JUCE_ASSERT_MESSAGE_THREAD says so where it matters. The worker
    reads the manifest and the archives and writes files, each of which can
    block for as long as the disk takes, so it must never run on the message
    thread; it reaches the window only through the progress state, under the
    window's lock, and never touches a component. The threads the worker
    starts (ArchiveExtraction's decoder threads, each DurableBatch's mover)
    keep its rule: the decoder threads reach the window only to ask whether
    to stop and to publish the percentage, which takes the lock.

    The program is built with JUCE_LOG_ASSERTIONS, so these checks (and JUCE's
    own, such as a component's test that the message thread holds it) are
    made and logged in every build, not only in debug builds.
*/

/** Put at the start of a job that belongs to the worker. */
#define VELMOOR_ASSERT_WORKER_THREAD \
    jassert (! juce::MessageManager::existsAndIsCurrentThread());
