#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, as root.
# Package lists live in scripts/deps/*.txt (one package a line, # comments);
# scripts/deps/*.sh run first, for set-up that a package list cannot say
# (an extra architecture, say).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

for step in "$here"/deps/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done

wanted=$(cat "$here"/deps/*.txt 2>/dev/null | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
