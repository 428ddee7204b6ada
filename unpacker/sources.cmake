# What velmoor is made of, for every build of it (the native Linux build in
# this folder and the Windows cross build): include this file, then use
#   VELMOOR_SOURCES     the classes, shared by the program and the unit tests
#   VELMOOR_MAIN        the application object and the program entry
#   VELMOOR_ARTWORK     the images compiled in with juce_add_binary_data
#   VELMOOR_ICON_BIG    the program icon, 256x256 PNG
#   VELMOOR_ICON_SMALL  the program icon, 48x48 PNG with alpha
#   VELMOOR_JUCE_MODULES and VELMOOR_DEFINITIONS for the JUCE set-up, and
#   velmoor_add_juce_headers() for the target that carries them
#   velmoor_add_codecs() for the target with the codecs the sources decode with
# VELMOOR_SOURCES read zip archives with their own reader and decode the
# entries with libdeflate, ISA-L (x86-64 only) or zlib, libbz2, liblzma, libzstd
# and 7-Zip's Deflate64 and PPMd decoders: the build makes velmoor_codecs with
# velmoor_add_codecs() and links them with it.
set(VELMOOR_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(VELMOOR_REPOSITORY "${VELMOOR_DIR}/.." ABSOLUTE)

set(VELMOOR_SOURCES
  # app/: the application, its window with the worker, the panel and the look
  ${VELMOOR_DIR}/app/FontSubstitute.cpp
  ${VELMOOR_DIR}/app/LoadProgressComponent.cpp
  ${VELMOOR_DIR}/app/ManifestText.cpp
  ${VELMOOR_DIR}/app/OrrinLookandFeel.cpp
  ${VELMOOR_DIR}/app/QuitSignals.cpp
  ${VELMOOR_DIR}/app/ResourceCtlWindow.cpp
  ${VELMOOR_DIR}/app/StartupFolders.cpp
  # archive/: reading archives, entry names and paths, writing the files
  ${VELMOOR_DIR}/archive/ArchiveExtraction.cpp
  ${VELMOOR_DIR}/archive/ArchiveFile.cpp
  ${VELMOOR_DIR}/archive/DecoderThreads.cpp
  ${VELMOOR_DIR}/archive/DeflateCodecs.cpp
  ${VELMOOR_DIR}/archive/DurableBatch.cpp
  ${VELMOOR_DIR}/archive/EntryCodecs.cpp
  ${VELMOOR_DIR}/archive/EntryDecoder.cpp
  ${VELMOOR_DIR}/archive/EntryNames.cpp
  ${VELMOOR_DIR}/archive/EntryPaths.cpp
  ${VELMOOR_DIR}/archive/ExistingContent.cpp
  ${VELMOOR_DIR}/archive/ExtractionPlan.cpp
  ${VELMOOR_DIR}/archive/FileTimes.cpp
  ${VELMOOR_DIR}/archive/OutputFile.cpp
  ${VELMOOR_DIR}/archive/RegularFiles.cpp
  ${VELMOOR_DIR}/archive/TargetFile.cpp
  ${VELMOOR_DIR}/archive/WholeEntryMemory.cpp
  ${VELMOOR_DIR}/archive/ZipDirectory.cpp)

set(VELMOOR_MAIN ${VELMOOR_DIR}/app/Velmoor.cpp)

set(VELMOOR_FRAME_PIECES
  frameTopLeft frameTopRight frameBottomRight frameBottomLeft
  frameLeft frameRight frameBottom frameTop frameCentre)
set(VELMOOR_ARTWORK)
foreach(piece IN LISTS VELMOOR_FRAME_PIECES)
  list(APPEND VELMOOR_ARTWORK ${VELMOOR_DIR}/artwork/${piece}.png)
endforeach()
set(VELMOOR_ICON_BIG ${VELMOOR_DIR}/artwork/icon256.png)
set(VELMOOR_ICON_SMALL ${VELMOOR_DIR}/artwork/icon48.png)

set(VELMOOR_JUCE_MODULES
  juce_core juce_events juce_graphics juce_data_structures juce_gui_basics)

# The project uses JUCE under the GPL v3, so no splash screen; nothing of the
# network or the web view is needed. Assertions are logged in every build (see
# ThreadRules.h): the tests run release builds, and they fail on any logged.
set(VELMOOR_DEFINITIONS
  JUCE_LOG_ASSERTIONS=1
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_STANDALONE_APPLICATION=1
  JUCE_APPLICATION_NAME_STRING="Velmoor"
  JUCE_APPLICATION_VERSION_STRING="1.0.1")

# JUCE's module targets add their sources to whoever links them, so a build
# compiles them once, into one library, and gives the code compiled against
# them this interface target instead: the modules' include folders and
# settings, and velmoor's own, without their sources.
function(velmoor_add_juce_headers target)
  add_library(${target} INTERFACE)
  foreach(module IN LISTS VELMOOR_JUCE_MODULES)
    target_include_directories(${target} INTERFACE
      $<TARGET_PROPERTY:juce::${module},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} INTERFACE
      $<TARGET_PROPERTY:juce::${module},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
  target_compile_definitions(${target} INTERFACE ${VELMOOR_DEFINITIONS})
endfunction()

# The codecs of the zip methods velmoor reads, as the target velmoor_codecs:
# the libraries libdeflate (deflate whole, CRC-32), zlib (streamed deflate),
# libbz2, liblzma (LZMA, xz) and libzstd, which the build finds for its system
# and hands over in the targets named by the arguments, ISA-L's igzip
# (streamed deflate on x86-64, in place of zlib) when ISAL_TARGET names one,
# and 7-Zip's own Deflate64 and PPMd (variant I) decoders, for which no
# library exists: their sources are compiled here from Debian's 7zip source
# package, fetched into FOLDER (cmake/fetch-debian-source.sh). Only the
# decoders are taken, never 7-Zip's archive handling; the wrapper around them
# is unpacker/archive/SevenZipCodecs.cpp.
#   velmoor_add_codecs(FOLDER [ISAL_TARGET target] LIBRARY_TARGETS...)
function(velmoor_add_codecs folder)
  cmake_parse_arguments(PARSE_ARGV 1 codecs "" "ISAL_TARGET" "")
  execute_process(
    COMMAND bash "${VELMOOR_REPOSITORY}/cmake/fetch-debian-source.sh" 7zip "${folder}"
    OUTPUT_VARIABLE seven_zip OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE fetched)
  if(NOT fetched EQUAL 0 OR NOT EXISTS "${seven_zip}/C/Ppmd8Dec.c")
    message(FATAL_ERROR "Debian's 7zip source package could not be fetched into ${folder}")
  endif()
  set(files
    C/Alloc.c C/Ppmd8.c C/Ppmd8Dec.c
    CPP/7zip/Common/InBuffer.cpp CPP/7zip/Common/OutBuffer.cpp
    CPP/7zip/Compress/BitlDecoder.cpp CPP/7zip/Compress/DeflateDecoder.cpp
    CPP/7zip/Compress/LzOutWindow.cpp)
  if(NOT WIN32)
    list(APPEND files CPP/Common/MyWindows.cpp)
  endif()
  list(TRANSFORM files PREPEND "${seven_zip}/")
  add_library(velmoor_7zip_codecs STATIC ${files} "${VELMOOR_DIR}/archive/SevenZipCodecs.cpp")
  target_include_directories(velmoor_7zip_codecs PRIVATE "${seven_zip}" "${seven_zip}/CPP/7zip/Compress" "${VELMOOR_DIR}")
  # Their code, their warnings: ours (SevenZipCodecs.cpp) keeps -Wall -Wextra.
  set_source_files_properties(${files} PROPERTIES COMPILE_OPTIONS "-w")
  set_source_files_properties("${VELMOOR_DIR}/archive/SevenZipCodecs.cpp" PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra")
  set_target_properties(velmoor_7zip_codecs PROPERTIES POSITION_INDEPENDENT_CODE ON)

  add_library(velmoor_codecs INTERFACE)
  target_link_libraries(velmoor_codecs INTERFACE velmoor_7zip_codecs ${codecs_UNPARSED_ARGUMENTS})
  if(codecs_ISAL_TARGET)
    target_link_libraries(velmoor_codecs INTERFACE ${codecs_ISAL_TARGET})
    target_compile_definitions(velmoor_codecs INTERFACE VELMOOR_WITH_ISAL=1)
  endif()
endfunction()
