#!/usr/bin/env bash
# Times a reinstall with velmoor, unzip, bsdtar and 7z over a tree that
# already holds the archive's files: all identical, and a tenth of them
# differing, with the bytes each tool wrote. See bench/README.md.
#   bash bench/reinstall.sh [--scale 0.1] [--runs N] [--workloads a,b]
exec bash "$(dirname "$0")/run-unpack.sh" reinstall --modes identical,tenth "$@"
