#!/usr/bin/env bash
# Fetches and unpacks one of Debian's source packages, for the builds that
# compile a library from its source (velmoor's 7-Zip codecs in both builds, and
# the static MinGW libraries of cmake/windows/build-mingw-deps.sh).
#
#   fetch-debian-source.sh PACKAGE FOLDER
#
# Unpacks into FOLDER/src and prints the unpacked source folder. A package
# fetched before into the same FOLDER is reused as it is. The apt configuration
# is a private one in FOLDER, with source entries derived from the machine's own
# binary entries, so nothing here names a package host and the system's apt
# state stays untouched.
set -euo pipefail

pkg=${1:?usage: fetch-debian-source.sh PACKAGE FOLDER}
folder=${2:?usage: fetch-debian-source.sh PACKAGE FOLDER}
mkdir -p "$folder/src"
folder=$(cd "$folder" && pwd)
stamp="$folder/src/.$pkg.fetched"
if [ -f "$stamp" ] && [ -d "$(cat "$stamp")" ]; then
  cat "$stamp"
  exit 0
fi

apt_dir="$folder/apt"
if [ ! -f "$apt_dir/.updated" ]; then
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    sed 's/^Types:.*/Types: deb-src/' "$f" > "$apt_dir/sources/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" > "$apt_dir/sources/$(basename "$f").list"
  done
  shopt -u nullglob
fi
apt_opts=(
  -o Dir::Etc::SourceList=/dev/null
  -o "Dir::Etc::SourceParts=$apt_dir/sources"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o APT::Sandbox::User=root
)
if [ ! -f "$apt_dir/.updated" ]; then
  # A source entry that has no source index only warns; what matters is that
  # the package is found below.
  apt-get -q "${apt_opts[@]}" update >"$folder/apt-update.log" 2>&1 || true
  touch "$apt_dir/.updated"
fi

# Its versions newest first: a mirror may lack the files of the very latest upload.
for version in $(apt-cache "${apt_opts[@]}" showsrc "$pkg" | sed -n 's/^Version: //p' | sort -rV | uniq); do
  work="$folder/src/.$pkg.work"
  rm -rf "$work"
  mkdir -p "$work"
  if (cd "$work" && apt-get -q "${apt_opts[@]}" source "$pkg=$version" >>"$folder/apt-source.log" 2>&1); then
    unpacked=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)
    name=$(basename "$unpacked")
    rm -rf "${folder:?}/src/$name"
    mv "$unpacked" "$folder/src/$name"
    rm -rf "$work"
    echo "$folder/src/$name" >"$stamp"
    echo "fetch-debian-source: $pkg $version" >&2
    cat "$stamp"
    exit 0
  fi
done
echo "fetch-debian-source: could not fetch the source of $pkg (see $folder/apt-source.log, $folder/apt-update.log)" >&2
exit 1
