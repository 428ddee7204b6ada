#!/usr/bin/env bash
# Builds the static 32-bit MinGW libraries that JUCE's image code needs and
# Debian's JUCE no longer bundles: libpng and libjpeg-turbo, from Debian's own
# source packages. zlib comes ready-made (libz-mingw-w64-dev).
#
#   build-mingw-deps.sh PREFIX
#
# Installs into PREFIX/{include,lib}. A finished PREFIX (marked by a stamp) is
# reused as it is, so the cost is paid once per build tree.
set -euo pipefail

prefix=${1:?usage: build-mingw-deps.sh PREFIX}
here=$(cd "$(dirname "$0")" && pwd)
stamp_text="libpng+libjpeg-turbo for i686-w64-mingw32, v2"
if [ -f "$prefix/.complete" ] && [ "$(cat "$prefix/.complete")" = "$stamp_text" ]; then
  echo "mingw deps: reusing $prefix"
  exit 0
fi

jobs=${JOBS:-$(nproc)}
work="$prefix.work"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
prefix=$(cd "$prefix" && pwd)
work=$(cd "$work" && pwd)

# A private apt configuration with source entries derived from the machine's
# own binary entries, so nothing here names a package host and the system's
# apt state stays untouched.
apt_dir="$work/apt"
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
apt_opts=(
  -o Dir::Etc::SourceList=/dev/null
  -o "Dir::Etc::SourceParts=$apt_dir/sources"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o APT::Sandbox::User=root
)
# A source entry that has no source index only warns; what matters is that
# the two packages are found below.
apt-get -q "${apt_opts[@]}" update >"$work/apt-update.log" 2>&1 || true

# Fetches and unpacks a source package into $work/src, trying its versions
# newest first (a mirror may lack the files of the very latest upload).
fetch_source() {
  local pkg=$1 version
  mkdir -p "$work/src"
  for version in $(apt-cache "${apt_opts[@]}" showsrc "$pkg" | sed -n 's/^Version: //p' | sort -rV | uniq); do
    if (cd "$work/src" && apt-get -q "${apt_opts[@]}" source "$pkg=$version" >>"$work/apt-source.log" 2>&1); then
      echo "mingw deps: $pkg $version"
      return 0
    fi
  done
  echo "mingw deps: could not fetch the source of $pkg (see $work/apt-source.log, $work/apt-update.log)" >&2
  return 1
}

toolchain="$here/toolchain-i686-mingw32.cmake"
cmake_common=(
  -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_POSITION_INDEPENDENT_CODE=OFF
)

fetch_source libpng1.6
png_src=$(find "$work/src" -maxdepth 1 -type d -name 'libpng1.6-*' | head -n1)
cmake -S "$png_src" -B "$work/build-png" "${cmake_common[@]}" \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DZLIB_INCLUDE_DIR=/usr/i686-w64-mingw32/include \
  -DZLIB_LIBRARY=/usr/i686-w64-mingw32/lib/libz.a >"$work/png.log" 2>&1
cmake --build "$work/build-png" -j "$jobs" >>"$work/png.log" 2>&1
cmake --install "$work/build-png" >>"$work/png.log" 2>&1

fetch_source libjpeg-turbo
jpeg_src=$(find "$work/src" -maxdepth 1 -type d -name 'libjpeg-turbo-*' | head -n1)
cmake -S "$jpeg_src" -B "$work/build-jpeg" "${cmake_common[@]}" \
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF \
  -DWITH_JAVA=OFF -DCMAKE_INSTALL_LIBDIR="$prefix/lib" >"$work/jpeg.log" 2>&1
cmake --build "$work/build-jpeg" -j "$jobs" >>"$work/jpeg.log" 2>&1
cmake --install "$work/build-jpeg" >>"$work/jpeg.log" 2>&1
# JUCE's JPEG loader reaches into libjpeg's internals.
cp "$jpeg_src/jpegint.h" "$prefix/include/"
# jconfig.h skips its `boolean` typedef when rpcndr.h came first. JUCE includes
# libjpeg inside a namespace of its own after windows.h, where that leaves the
# library's headers without the type; make the typedef unconditional.
jconfig="$prefix/include/jconfig.h"
perl -0pi -e 's/#ifndef __RPCNDR_H__[^\n]*\n(typedef unsigned char boolean;)\n#endif\n/$1\n/' "$jconfig"
grep -q '^typedef unsigned char boolean;' "$jconfig" || { echo "mingw deps: unexpected $jconfig" >&2; exit 1; }
if grep -q '__RPCNDR_H__' "$jconfig"; then echo "mingw deps: boolean still conditional in $jconfig" >&2; exit 1; fi

for lib in libpng16.a libjpeg.a; do
  [ -f "$prefix/lib/$lib" ] || { echo "mingw deps: $lib was not installed" >&2; exit 1; }
done
rm -rf "$work"
echo "$stamp_text" > "$prefix/.complete"
echo "mingw deps: installed in $prefix"
