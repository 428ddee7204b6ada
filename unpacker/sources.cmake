# What velmoor is made of, for every build of it (the native Linux build in
# this folder and the Windows cross build): include this file, then use
#   VELMOOR_SOURCES     the classes, shared by the program and the unit tests
#   VELMOOR_MAIN        the application object and the program entry
#   VELMOOR_ARTWORK     the images compiled in with juce_add_binary_data
#   VELMOOR_ICON_BIG    the program icon, 256x256 PNG
#   VELMOOR_ICON_SMALL  the program icon, 48x48 PNG with alpha
#   VELMOOR_JUCE_MODULES and VELMOOR_DEFINITIONS for the JUCE set-up, and
#   velmoor_add_juce_headers() for the target that carries them
# VELMOOR_SOURCES read archives with libarchive: the build links them with the
# target LibArchive::LibArchive (on Linux from find_package(LibArchive)).
set(VELMOOR_DIR ${CMAKE_CURRENT_LIST_DIR})

set(VELMOOR_SOURCES
  ${VELMOOR_DIR}/ArchiveExtraction.cpp
  ${VELMOOR_DIR}/CentralDirectory.cpp
  ${VELMOOR_DIR}/CopierWork.cpp
  ${VELMOOR_DIR}/EntryNames.cpp
  ${VELMOOR_DIR}/EntryPaths.cpp
  ${VELMOOR_DIR}/ExistingContent.cpp
  ${VELMOOR_DIR}/FontSubstitute.cpp
  ${VELMOOR_DIR}/LoadProgressComponent.cpp
  ${VELMOOR_DIR}/ManifestText.cpp
  ${VELMOOR_DIR}/OrrinLookandFeel.cpp
  ${VELMOOR_DIR}/OutputFile.cpp
  ${VELMOOR_DIR}/QuitSignals.cpp
  ${VELMOOR_DIR}/RegularFiles.cpp
  ${VELMOOR_DIR}/ReplacementBatch.cpp
  ${VELMOOR_DIR}/ResourceCtlWindow.cpp
  ${VELMOOR_DIR}/StartupFolders.cpp
  ${VELMOOR_DIR}/TargetFile.cpp
  ${VELMOOR_DIR}/ZipArchiveReader.cpp)

set(VELMOOR_MAIN ${VELMOOR_DIR}/Velmoor.cpp)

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
