include(GoogleTest)

# velmor_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [INCLUDE_ROOT dir]): the one
# library of a folder (static; shared in the sanitizer builds, BUILD_SHARED_LIBS). Its users see INCLUDE_ROOT, the folder its includes are written against
# ("area/file.h"); the default is the shared library's source root. Libraries of ours
# come in through DEPS, so a target sees only the roots of what it links.
function(velmor_library name)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_INCLUDE_ROOT)
    set(ARG_INCLUDE_ROOT "${CMAKE_SOURCE_DIR}/apps/shared-lib/src")
  endif()
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${ARG_INCLUDE_ROOT}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# velmor_test(NAME SOURCES ... [DEPS ...] [PROPERTIES ...]): one GoogleTest executable, its cases
# registered with CTest (PROPERTIES are added to every case). Every program
# runs its tests with a temporary HOME and XDG folders of its own, and every
# case needs the run's sentinel HOME (tests/CMakeLists.txt).
function(velmor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmor_test_home GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED velmor_home_sentinel ${ARG_PROPERTIES})
endfunction()

# Adds every direct sub-folder of DIR that has its own CMakeLists.txt.
function(velmor_add_subfolders dir)
  file(GLOB children RELATIVE "${dir}" "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${dir}/${child}" AND EXISTS "${dir}/${child}/CMakeLists.txt")
      add_subdirectory("${dir}/${child}")
    endif()
  endforeach()
endfunction()
