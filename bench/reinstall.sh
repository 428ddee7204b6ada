#!/usr/bin/env bash
# Times a reinstall with velmoor, unzip, bsdtar and 7zz over a tree that
# already holds the archive's files: all identical, and a tenth of them
# differing, with the bytes each tool wrote, each pinned to 1, 2 and 4 cores.
# See bench/README.md.
#   bash bench/reinstall.sh [--cpu-list 8,9,10,11] [--cores 1,2,4] [--scale 0.1] [--runs N] [--workloads a,b]
exec bash "$(dirname "$0")/run-unpack.sh" reinstall --modes identical,tenth "$@"
