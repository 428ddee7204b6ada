#!/usr/bin/env bash
# Instructions per isochronous packet and per 256-byte bulk stage, counted by
# callgrind, split into the driver's own code, the substitute and corvane-ctl.
# See bench/README.md.
#   bash bench/cost.sh
exec bash "$(dirname "$0")/run-sim.sh" cost "$@"
