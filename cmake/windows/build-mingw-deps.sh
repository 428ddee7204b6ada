#!/usr/bin/env bash
# Builds the static 32-bit MinGW libraries velmoor.exe needs beyond the
# compiler's own, from Debian's own source packages: libpng and libjpeg-turbo
# for JUCE's image code (Debian's JUCE no longer bundles them), and the codecs
# of the zip methods velmoor reads: libdeflate, bzip2, liblzma (xz-utils) and
# zstd. zlib comes ready-made (libz-mingw-w64-dev).
#
#   build-mingw-deps.sh PREFIX
#
# Installs into PREFIX/{include,lib}. A finished PREFIX (marked by a stamp) is
# reused as it is, so the cost is paid once per build tree.
set -euo pipefail

prefix=${1:?usage: build-mingw-deps.sh PREFIX}
here=$(cd "$(dirname "$0")" && pwd)
stamp_text="libpng+libjpeg-turbo+libdeflate+bzip2+liblzma+zstd for i686-w64-mingw32, v5"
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

# Debian's source packages, unpacked below $work/src.
fetch_source() {
  bash "$here/../fetch-debian-source.sh" "$1" "$work"
}

toolchain="$here/toolchain-i686-mingw32.cmake"
cmake_common=(
  -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_POSITION_INDEPENDENT_CODE=OFF
)

png_src=$(fetch_source libpng1.6)
cmake -S "$png_src" -B "$work/build-png" "${cmake_common[@]}" \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DZLIB_INCLUDE_DIR=/usr/i686-w64-mingw32/include \
  -DZLIB_LIBRARY=/usr/i686-w64-mingw32/lib/libz.a >"$work/png.log" 2>&1
cmake --build "$work/build-png" -j "$jobs" >>"$work/png.log" 2>&1
cmake --install "$work/build-png" >>"$work/png.log" 2>&1

jpeg_src=$(fetch_source libjpeg-turbo)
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
# The codecs of the zip methods velmoor reads besides zlib's deflate:
# libdeflate (deflate held whole, and the CRC-32), bzip2, liblzma (xz-utils)
# and zstd, each built as its one static library, not the package's whole
# build. (Deflate64 and PPMd come from 7-Zip's sources, which both builds
# compile themselves: unpacker/sources.cmake.)

# libdeflate's decompressor and CRC-32 alone, with the x86 code that picks the
# processor's fastest routines at run time.
deflate_src=$(fetch_source libdeflate)
mkdir -p "$work/build-libdeflate"
for c in lib/deflate_decompress.c lib/crc32.c lib/utils.c lib/x86/cpu_features.c; do
  echo "$deflate_src/$c"
done | xargs -P "$jobs" -I{} sh -c 'i686-w64-mingw32-gcc-posix -O2 -I"$3" -c "$1" -o "$2/$(basename "$1" .c).o"' _ {} "$work/build-libdeflate" "$deflate_src" \
  >"$work/libdeflate.log" 2>&1
i686-w64-mingw32-ar rcs "$prefix/lib/libdeflate.a" "$work"/build-libdeflate/*.o >>"$work/libdeflate.log" 2>&1
cp "$deflate_src/libdeflate.h" "$prefix/include/"

# bzip2 has no build for this target: its seven library sources, compiled
# directly. On Windows bzlib.h declares its functions as pointers to load
# from a DLL unless BZ_EXPORT is defined, so the library and everything
# including it (velmoor, through its codec target) define it.
bz_src=$(fetch_source bzip2)
mkdir -p "$work/build-bzip2"
for c in blocksort huffman crctable randtable compress decompress bzlib; do
  echo "$bz_src/$c.c"
done | xargs -P "$jobs" -I{} sh -c 'i686-w64-mingw32-gcc-posix -O2 -DBZ_EXPORT -D_FILE_OFFSET_BITS=64 -c "$1" -o "$2/$(basename "$1" .c).o"' _ {} "$work/build-bzip2" \
  >"$work/bzip2.log" 2>&1
i686-w64-mingw32-ar rcs "$prefix/lib/libbz2.a" "$work"/build-bzip2/*.o >>"$work/bzip2.log" 2>&1
cp "$bz_src/bzlib.h" "$prefix/include/"

# liblzma alone (no xz or xzdec programs).
xz_src=$(fetch_source xz-utils)
cmake -S "$xz_src" -B "$work/build-xz" "${cmake_common[@]}" \
  -DBUILD_SHARED_LIBS=OFF >"$work/xz.log" 2>&1
cmake --build "$work/build-xz" -j "$jobs" --target liblzma >>"$work/xz.log" 2>&1
cmake --install "$work/build-xz" --component liblzma_Development >>"$work/xz.log" 2>&1

# zstd's decoder only: velmoor reads zstd entries and writes none.
zstd_src=$(fetch_source libzstd)
make -C "$zstd_src/lib" -j "$jobs" libzstd.a \
  CC=i686-w64-mingw32-gcc-posix AR=i686-w64-mingw32-ar \
  ZSTD_LIB_COMPRESSION=0 ZSTD_LIB_DICTBUILDER=0 ZSTD_LIB_DEPRECATED=0 \
  ZSTD_LEGACY_SUPPORT=0 >"$work/zstd.log" 2>&1
cp "$zstd_src/lib/libzstd.a" "$prefix/lib/"
cp "$zstd_src/lib/zstd.h" "$zstd_src/lib/zstd_errors.h" "$prefix/include/"

for lib in libpng16.a libjpeg.a libdeflate.a libbz2.a liblzma.a libzstd.a; do
  [ -f "$prefix/lib/$lib" ] || { echo "mingw deps: $lib was not installed" >&2; exit 1; }
done
rm -rf "$work"
echo "$stamp_text" > "$prefix/.complete"
echo "mingw deps: installed in $prefix"
