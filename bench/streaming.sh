#!/usr/bin/env bash
# corvane-ctl streaming on the simulated instrument: a million high-speed
# microframes and 100,000 full-speed frames, with and without packet records,
# four reads pending: simulated time over wall time, bytes over the pipe's
# capacity, late packets, gaps, restarts, and peak memory at this length and
# at a tenth of it. See bench/README.md.
#   bash bench/streaming.sh [--runs N] [--pending K] [--scale S]
exec bash "$(dirname "$0")/run-sim.sh" streaming "$@"
