# 32-bit Windows with Debian's MinGW-w64, the posix thread variant (std::thread
# and friends need winpthreads; the win32 variant has no <mutex> in GCC 12).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(_mingw i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-ranlib CACHE FILEPATH "")

# Third-party static libraries built for this target live in MINGW_DEPS_PREFIX
# (see build-mingw-deps.sh); the compiler's own sysroot holds zlib.
set(MINGW_DEPS_PREFIX "" CACHE PATH "Prefix of the static MinGW libraries (libpng, libjpeg)")
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${MINGW_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: the .exe must need nothing but Windows' own DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Wine runs the cross-built helpers (try_run, tests) when CMake needs it.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
