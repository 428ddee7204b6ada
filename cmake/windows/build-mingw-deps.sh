#!/usr/bin/env bash
# Builds the static 32-bit MinGW libraries velmoor.exe needs beyond the
# compiler's own, from Debian's own source packages: libpng and libjpeg-turbo
# for JUCE's image code (Debian's JUCE no longer bundles them), and libarchive
# for reading zip archives, with the codecs of the zip methods it reads:
# bzip2, liblzma (xz-utils) and zstd. zlib comes ready-made
# (libz-mingw-w64-dev).
#
#   build-mingw-deps.sh PREFIX
#
# Installs into PREFIX/{include,lib}. A finished PREFIX (marked by a stamp) is
# reused as it is, so the cost is paid once per build tree.
set -euo pipefail

prefix=${1:?usage: build-mingw-deps.sh PREFIX}
here=$(cd "$(dirname "$0")" && pwd)
stamp_text="libpng+libjpeg-turbo+bzip2+liblzma+zstd+libarchive for i686-w64-mingw32, v3"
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
# Each build's output goes to a log in $work, which stays when a step fails.
trap 'echo "mingw deps: a step failed; its log is in $work" >&2' ERR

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
# the packages are found below.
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

# --- zip reading -----------------------------------------------------------------
# libarchive with the zip reader and what its methods need, nothing else: no
# crypto, iconv, XML, lz4, ACLs or programs. Each library is built as the one
# static target libarchive links, not the package's whole build.

# bzip2 has no build for this target: its seven library sources, compiled
# directly. On Windows bzlib.h declares its functions as pointers to load
# from a DLL unless BZ_EXPORT is defined, so the library and everything
# including it (libarchive below) define it.
fetch_source bzip2
bz_src=$(find "$work/src" -maxdepth 1 -type d -name 'bzip2-*' | head -n1)
mkdir -p "$work/build-bzip2"
for c in blocksort huffman crctable randtable compress decompress bzlib; do
  echo "$bz_src/$c.c"
done | xargs -P "$jobs" -I{} sh -c 'i686-w64-mingw32-gcc-posix -O2 -DBZ_EXPORT -D_FILE_OFFSET_BITS=64 -c "$1" -o "$2/$(basename "$1" .c).o"' _ {} "$work/build-bzip2" \
  >"$work/bzip2.log" 2>&1
i686-w64-mingw32-ar rcs "$prefix/lib/libbz2.a" "$work"/build-bzip2/*.o >>"$work/bzip2.log" 2>&1
cp "$bz_src/bzlib.h" "$prefix/include/"

# liblzma alone (no xz or xzdec programs).
fetch_source xz-utils
xz_src=$(find "$work/src" -maxdepth 1 -type d -name 'xz-utils-*' | head -n1)
cmake -S "$xz_src" -B "$work/build-xz" "${cmake_common[@]}" \
  -DBUILD_SHARED_LIBS=OFF >"$work/xz.log" 2>&1
cmake --build "$work/build-xz" -j "$jobs" --target liblzma >>"$work/xz.log" 2>&1
cmake --install "$work/build-xz" --component liblzma_Development >>"$work/xz.log" 2>&1

# zstd's decoder only: velmoor reads zstd entries and writes none.
fetch_source libzstd
zstd_src=$(find "$work/src" -maxdepth 1 -type d -name 'libzstd-*' | head -n1)
make -C "$zstd_src/lib" -j "$jobs" libzstd.a \
  CC=i686-w64-mingw32-gcc-posix AR=i686-w64-mingw32-ar \
  ZSTD_LIB_COMPRESSION=0 ZSTD_LIB_DICTBUILDER=0 ZSTD_LIB_DEPRECATED=0 \
  ZSTD_LEGACY_SUPPORT=0 >"$work/zstd.log" 2>&1
cp "$zstd_src/lib/libzstd.a" "$prefix/lib/"
cp "$zstd_src/lib/zstd.h" "$zstd_src/lib/zstd_errors.h" "$prefix/include/"

# libarchive's static library. Its configure check for ZLIB_WINAPI would run
# a test program (under Wine, in a prefix of its own); the answer for
# Debian's MinGW zlib is known: it is not a WINAPI build.
fetch_source libarchive
la_src=$(find "$work/src" -maxdepth 1 -type d -name 'libarchive-*' | head -n1)
zlib_lib=/usr/i686-w64-mingw32/lib/libz.a
cmake -S "$la_src" -B "$work/build-libarchive" "${cmake_common[@]}" \
  -DCMAKE_C_FLAGS="-DBZ_EXPORT" \
  -DZLIB_INCLUDE_DIR=/usr/i686-w64-mingw32/include -DZLIB_LIBRARY="$zlib_lib" \
  -DZLIB_WINAPI=0 -DZLIB_WINAPI_WITH_LIB="$zlib_lib" \
  -DBZIP2_INCLUDE_DIR="$prefix/include" -DBZIP2_LIBRARIES="$prefix/lib/libbz2.a" \
  -DLIBLZMA_INCLUDE_DIR="$prefix/include" -DLIBLZMA_LIBRARY="$prefix/lib/liblzma.a" \
  -DZSTD_INCLUDE_DIR="$prefix/include" -DZSTD_LIBRARY="$prefix/lib/libzstd.a" \
  -DENABLE_ZLIB=ON -DENABLE_BZip2=ON -DENABLE_LZMA=ON -DENABLE_ZSTD=ON \
  -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
  -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
  -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF \
  -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DPOSIX_REGEX_LIB=NONE \
  -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF \
  -DENABLE_WERROR=OFF -DENABLE_INSTALL=OFF >"$work/libarchive.log" 2>&1
for have in HAVE_LIBZ HAVE_LIBBZ2 HAVE_LIBLZMA HAVE_LIBZSTD; do
  grep -q "^#define $have 1" "$work/build-libarchive/config.h" \
    || { echo "mingw deps: libarchive was configured without $have (see $work/libarchive.log)" >&2; exit 1; }
done
cmake --build "$work/build-libarchive" -j "$jobs" --target archive_static >>"$work/libarchive.log" 2>&1
cp "$work/build-libarchive/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
cp "$la_src/libarchive/archive.h" "$la_src/libarchive/archive_entry.h" "$prefix/include/"

for lib in libpng16.a libjpeg.a libbz2.a liblzma.a libzstd.a libarchive.a; do
  [ -f "$prefix/lib/$lib" ] || { echo "mingw deps: $lib was not installed" >&2; exit 1; }
done
rm -rf "$work"
echo "$stamp_text" > "$prefix/.complete"
echo "mingw deps: installed in $prefix"
