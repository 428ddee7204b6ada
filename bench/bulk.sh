#!/usr/bin/env bash
# Loopback transfers of 256 bytes to 64 KiB on the simulated instrument: bytes
# per second of simulated bus time beside the high-speed bus's bulk limit.
# See bench/README.md.
#   bash bench/bulk.sh
exec bash "$(dirname "$0")/run-sim.sh" bulk "$@"
