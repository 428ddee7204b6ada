# LibArchive::LibArchive for the 32-bit MinGW build: the static libarchive and
# its codec libraries that build-mingw-deps.sh makes from Debian's sources,
# under the name the native build gets from find_package(LibArchive), so the
# same target_link_libraries line serves both.

set(MINGW_DEPS_PREFIX "" CACHE PATH "Prefix of the static MinGW libraries (build-mingw-deps.sh)")

find_path(MINGW_LIBARCHIVE_INCLUDE_DIR archive.h PATHS "${MINGW_DEPS_PREFIX}/include" NO_DEFAULT_PATH)
find_library(MINGW_LIBARCHIVE_LIBRARY libarchive.a PATHS "${MINGW_DEPS_PREFIX}/lib" NO_DEFAULT_PATH)
find_library(MINGW_BZIP2_LIBRARY libbz2.a PATHS "${MINGW_DEPS_PREFIX}/lib" NO_DEFAULT_PATH)
find_library(MINGW_LZMA_LIBRARY liblzma.a PATHS "${MINGW_DEPS_PREFIX}/lib" NO_DEFAULT_PATH)
find_library(MINGW_ZSTD_LIBRARY libzstd.a PATHS "${MINGW_DEPS_PREFIX}/lib" NO_DEFAULT_PATH)
find_library(MINGW_ZLIB_LIBRARY libz.a)
foreach(_v MINGW_LIBARCHIVE_INCLUDE_DIR MINGW_LIBARCHIVE_LIBRARY MINGW_BZIP2_LIBRARY
           MINGW_LZMA_LIBRARY MINGW_ZSTD_LIBRARY MINGW_ZLIB_LIBRARY)
  if(NOT ${_v})
    message(FATAL_ERROR "${_v} not found: run build-mingw-deps.sh and pass -DMINGW_DEPS_PREFIX=, "
                        "and install libz-mingw-w64-dev")
  endif()
endforeach()

# LIBARCHIVE_STATIC keeps archive.h from declaring its functions as DLL
# imports. advapi32 serves libarchive's Windows code (CryptoAPI digests and
# random numbers, which other formats than zip use).
add_library(LibArchive::LibArchive STATIC IMPORTED)
set_target_properties(LibArchive::LibArchive PROPERTIES
  IMPORTED_LOCATION "${MINGW_LIBARCHIVE_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${MINGW_LIBARCHIVE_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
  INTERFACE_LINK_LIBRARIES
    "${MINGW_BZIP2_LIBRARY};${MINGW_LZMA_LIBRARY};${MINGW_ZSTD_LIBRARY};${MINGW_ZLIB_LIBRARY};advapi32")
