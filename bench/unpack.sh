#!/usr/bin/env bash
# Times velmoor against unzip, bsdtar and 7zz on three generated sound-library
# workloads, for first installs and replacements, each pinned to 1, 2 and 4
# cores, and shows velmoor's peak memory at two sizes ten times apart. See
# bench/README.md.
#   bash bench/unpack.sh [--cpu-list 8,9,10,11] [--cores 1,2,4] [--scale 0.1] [--runs N]
#                        [--workloads a,b] [--modes first,replace]
exec bash "$(dirname "$0")/run-unpack.sh" unpack --modes first,replace --memory "$@"
