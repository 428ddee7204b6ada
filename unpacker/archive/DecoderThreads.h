#pragma once

/** How many threads decode a run's entries: one per core the program may
    run on (its affinity, so that a program pinned to two cores uses two),
    at most maxThreads.

    VELMOOR_DECODER_THREADS, from 1 to maxThreads, sets the number instead,
    whatever the machine has: a setting for tests and measurements (one
    thread against several on the same machine), not for users. */
namespace DecoderThreads
{
    constexpr int maxThreads = 8;

    int forThisRun();
}
