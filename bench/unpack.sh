#!/usr/bin/env bash
# Times velmoor against unzip, bsdtar and 7z on three generated sound-library
# workloads, for first installs and replacements, and shows velmoor's peak
# memory at two sizes ten times apart. See bench/README.md.
#   bash bench/unpack.sh [--scale 0.1] [--runs N] [--workloads a,b] [--modes first,replace]
exec bash "$(dirname "$0")/run-unpack.sh" unpack --modes first,replace --memory "$@"
