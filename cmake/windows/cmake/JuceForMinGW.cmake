# Debian's JUCE for a 32-bit MinGW target.
#
# Debian's JUCE package config refuses a 32-bit target (its version file was
# written for 64 bits), but its CMake helpers and the host juceaide work: the
# modules are added one by one here, from a patched copy in the build tree.
# Debian also removed JUCE's bundled zlib, libpng and libjpeg; the MinGW builds
# of those come from libz-mingw-w64-dev and build-mingw-deps.sh.
#
# Defines the interface target corvane_juce_gui: the GUI modules with their
# image libraries. The modules and their settings are velmoor's
# (unpacker/sources.cmake, included first).

set(JUCE_MODULES_SOURCE "/usr/share/juce/modules" CACHE PATH "Debian's JUCE modules (juce-modules-source)")
set(MINGW_DEPS_PREFIX "" CACHE PATH "Prefix of the static MinGW libpng and libjpeg")

file(GLOB _juce_utils "/usr/lib/*/cmake/JUCE-7*/JUCEUtils.cmake")
list(SORT _juce_utils)
if(NOT _juce_utils)
  message(FATAL_ERROR "JUCE's CMake helpers not found under /usr/lib/*/cmake/JUCE-7*: install juce-modules-source")
endif()
list(GET _juce_utils -1 _juce_utils)
get_filename_component(JUCE_HOST_CMAKE_DIR "${_juce_utils}" DIRECTORY)
get_filename_component(_juce_host_lib "${JUCE_HOST_CMAKE_DIR}/../../juce" ABSOLUTE)
if(NOT EXISTS "${_juce_host_lib}/juceaide")
  message(FATAL_ERROR "juceaide not found in ${_juce_host_lib}")
endif()
if(NOT EXISTS "${JUCE_MODULES_SOURCE}/juce_core/juce_core.h")
  message(FATAL_ERROR "No JUCE modules in ${JUCE_MODULES_SOURCE}")
endif()

# juceaide runs on the build machine: binary data and nothing else.
add_executable(juce::juceaide IMPORTED)
set_target_properties(juce::juceaide PROPERTIES IMPORTED_LOCATION "${_juce_host_lib}/juceaide")

include("${JUCE_HOST_CMAKE_DIR}/JUCEModuleSupport.cmake")
include("${JUCE_HOST_CMAKE_DIR}/JUCEUtils.cmake")

# --- the patched copy of the modules --------------------------------------------
# Copied again whenever the patch or the module source changes.
set(JUCE_MINGW_PATCH "${CMAKE_CURRENT_LIST_DIR}/../juce-mingw32.patch" CACHE FILEPATH "The patch applied to the copy of the JUCE modules")
set(_juce_patch "${JUCE_MINGW_PATCH}")
set(JUCE_PATCHED_MODULES "${CMAKE_BINARY_DIR}/juce-modules")
file(SHA256 "${_juce_patch}" _patch_hash)
file(SHA256 "${JUCE_MODULES_SOURCE}/juce_core/juce_core.h" _core_hash)
set(_stamp_text "${JUCE_MODULES_SOURCE} ${_core_hash} ${_patch_hash} ${VELMOOR_JUCE_MODULES}")
set(_stamp "${JUCE_PATCHED_MODULES}/.patched")
set(_stamp_old "")
if(EXISTS "${_stamp}")
  file(READ "${_stamp}" _stamp_old)
endif()
if(NOT _stamp_old STREQUAL _stamp_text)
  message(STATUS "Copying and patching the JUCE modules into ${JUCE_PATCHED_MODULES}")
  file(REMOVE_RECURSE "${JUCE_PATCHED_MODULES}")
  file(MAKE_DIRECTORY "${JUCE_PATCHED_MODULES}")
  foreach(_m IN LISTS VELMOOR_JUCE_MODULES)
    file(COPY "${JUCE_MODULES_SOURCE}/${_m}" DESTINATION "${JUCE_PATCHED_MODULES}")
  endforeach()
  find_program(PATCH_EXECUTABLE patch REQUIRED)
  execute_process(
    COMMAND "${PATCH_EXECUTABLE}" -p1 --binary --forward --batch -i "${_juce_patch}"
    WORKING_DIRECTORY "${JUCE_PATCHED_MODULES}"
    RESULT_VARIABLE _patch_result
    OUTPUT_VARIABLE _patch_output
    ERROR_VARIABLE _patch_output)
  if(NOT _patch_result EQUAL 0)
    message(FATAL_ERROR "The JUCE patch does not apply to ${JUCE_MODULES_SOURCE}:\n${_patch_output}")
  endif()
  file(WRITE "${_stamp}" "${_stamp_text}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${_juce_patch}" "${JUCE_MODULES_SOURCE}/juce_core/juce_core.h")

foreach(_m IN LISTS VELMOOR_JUCE_MODULES)
  juce_add_module("${JUCE_PATCHED_MODULES}/${_m}" ALIAS_NAMESPACE juce)
endforeach()

# --- the image libraries ------------------------------------------------------
find_path(MINGW_PNG_INCLUDE_DIR png.h PATHS "${MINGW_DEPS_PREFIX}/include" NO_DEFAULT_PATH)
find_library(MINGW_PNG_LIBRARY libpng16.a PATHS "${MINGW_DEPS_PREFIX}/lib" NO_DEFAULT_PATH)
find_library(MINGW_JPEG_LIBRARY libjpeg.a PATHS "${MINGW_DEPS_PREFIX}/lib" NO_DEFAULT_PATH)
find_library(MINGW_ZLIB_LIBRARY libz.a)
find_path(MINGW_ZLIB_INCLUDE_DIR zlib.h)
foreach(_v MINGW_PNG_INCLUDE_DIR MINGW_PNG_LIBRARY MINGW_JPEG_LIBRARY MINGW_ZLIB_LIBRARY MINGW_ZLIB_INCLUDE_DIR)
  if(NOT ${_v})
    message(FATAL_ERROR "${_v} not found: run build-mingw-deps.sh and pass -DMINGW_DEPS_PREFIX=, "
                        "and install libz-mingw-w64-dev")
  endif()
endforeach()

# JUCE's modules add their sources to whoever links them; compile them once,
# into corvane_juce_gui, which programs link together with the headers and
# module settings (corvane_juce_headers).
set(JUCE_CONFIG_DEFINITIONS "" CACHE INTERNAL "")
velmoor_add_juce_headers(corvane_juce_headers)
target_include_directories(corvane_juce_headers INTERFACE ${MINGW_PNG_INCLUDE_DIR} ${MINGW_ZLIB_INCLUDE_DIR})
target_compile_definitions(corvane_juce_headers INTERFACE
  JUCE_INCLUDE_ZLIB_CODE=0
  JUCE_ZLIB_INCLUDE_PATH=<zlib.h>
  JUCE_INCLUDE_PNGLIB_CODE=0
  JUCE_INCLUDE_JPEGLIB_CODE=0)

add_library(corvane_juce_gui STATIC)
target_link_libraries(corvane_juce_gui
  PRIVATE juce::juce_gui_basics
  PUBLIC corvane_juce_headers ${MINGW_PNG_LIBRARY} ${MINGW_JPEG_LIBRARY} ${MINGW_ZLIB_LIBRARY})
