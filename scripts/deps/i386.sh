#!/usr/bin/env bash
# wine32 (the 32-bit half of Wine, which runs velmoor.exe) is an i386 package:
# the machine must know that architecture before it can install it. Adding it
# makes every package list stale, so refresh them here at once; install-deps
# would otherwise only update when it finds a package missing.
set -euo pipefail
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "adding the i386 architecture for wine32"
  "${sudo_cmd[@]}" dpkg --add-architecture i386
  "${sudo_cmd[@]}" apt-get update -q
fi
