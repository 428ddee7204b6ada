#!/usr/bin/env bash
# corvane-ctl --capture and --trace on a 100,000-frame high-speed stream:
# wall time against the same stream without them, peak memory at this length
# and at a tenth of it, and the size of the capture. See bench/README.md.
#   bash bench/capture.sh [--runs N] [--pending K] [--scale S]
exec bash "$(dirname "$0")/run-sim.sh" capture "$@"
