# The codec libraries of velmoor's zip methods for the 32-bit MinGW build: the
# static libdeflate, libbz2, liblzma and libzstd that build-mingw-deps.sh makes
# from Debian's sources, and zlib from libz-mingw-w64-dev, as imported targets
# for velmoor_add_codecs() (unpacker/sources.cmake), which adds 7-Zip's
# Deflate64 and PPMd decoders to them. ISA-L's inflater is x86-64 code: this
# build streams deflate with zlib.

set(MINGW_DEPS_PREFIX "" CACHE PATH "Prefix of the static MinGW libraries (build-mingw-deps.sh)")

find_path(MINGW_CODECS_INCLUDE_DIR bzlib.h PATHS "${MINGW_DEPS_PREFIX}/include" NO_DEFAULT_PATH)
find_library(MINGW_DEFLATE_LIBRARY libdeflate.a PATHS "${MINGW_DEPS_PREFIX}/lib" NO_DEFAULT_PATH)
find_library(MINGW_BZIP2_LIBRARY libbz2.a PATHS "${MINGW_DEPS_PREFIX}/lib" NO_DEFAULT_PATH)
find_library(MINGW_LZMA_LIBRARY liblzma.a PATHS "${MINGW_DEPS_PREFIX}/lib" NO_DEFAULT_PATH)
find_library(MINGW_ZSTD_LIBRARY libzstd.a PATHS "${MINGW_DEPS_PREFIX}/lib" NO_DEFAULT_PATH)
find_library(MINGW_ZLIB_LIBRARY libz.a)
foreach(_v MINGW_CODECS_INCLUDE_DIR MINGW_DEFLATE_LIBRARY MINGW_BZIP2_LIBRARY MINGW_LZMA_LIBRARY MINGW_ZSTD_LIBRARY MINGW_ZLIB_LIBRARY)
  if(NOT ${_v})
    message(FATAL_ERROR "${_v} not found: run build-mingw-deps.sh and pass -DMINGW_DEPS_PREFIX=, "
                        "and install libz-mingw-w64-dev")
  endif()
endforeach()

# Static libraries on Windows: bzlib.h loads its functions from a DLL unless
# BZ_EXPORT is defined, and lzma.h declares them as DLL imports unless
# LZMA_API_STATIC is.
add_library(mingw_deflate STATIC IMPORTED)
set_target_properties(mingw_deflate PROPERTIES
  IMPORTED_LOCATION "${MINGW_DEFLATE_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${MINGW_CODECS_INCLUDE_DIR}")
add_library(mingw_bzip2 STATIC IMPORTED)
set_target_properties(mingw_bzip2 PROPERTIES
  IMPORTED_LOCATION "${MINGW_BZIP2_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${MINGW_CODECS_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS BZ_EXPORT)
add_library(mingw_lzma STATIC IMPORTED)
set_target_properties(mingw_lzma PROPERTIES
  IMPORTED_LOCATION "${MINGW_LZMA_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${MINGW_CODECS_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
add_library(mingw_zstd STATIC IMPORTED)
set_target_properties(mingw_zstd PROPERTIES
  IMPORTED_LOCATION "${MINGW_ZSTD_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${MINGW_CODECS_INCLUDE_DIR}")
add_library(mingw_zlib STATIC IMPORTED)
set_target_properties(mingw_zlib PROPERTIES IMPORTED_LOCATION "${MINGW_ZLIB_LIBRARY}")

velmoor_add_codecs("${CMAKE_BINARY_DIR}/debian-sources" mingw_deflate mingw_zlib mingw_bzip2 mingw_lzma mingw_zstd)
