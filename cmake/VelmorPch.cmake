# Shared precompiled headers. Most of a translation unit's compile time goes
# to parsing the standard library, nlohmann/json, fmt and GoogleTest, so these
# are parsed once per build: one header for the program's targets and one,
# adding GoogleTest, for the test programs. Every C++ target reuses one of
# the two (REUSE_FROM), so the build makes two precompiled headers in all.
# A target whose flags differ from its host's gets a -Winvalid-pch warning
# and parses the headers itself: slower, never wrong.
option(VELMOR_PCH "Reuse two shared precompiled headers in every C++ target" ON)

set(VELMOR_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
  <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <future> <limits> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <system_error> <thread>
  <tuple> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)

if(VELMOR_PCH)
  add_library(velmor_pch_lib OBJECT "${CMAKE_SOURCE_DIR}/cmake/pch/anchor.cpp")
  target_link_libraries(velmor_pch_lib PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(velmor_pch_lib PRIVATE ${VELMOR_PCH_HEADERS})

  add_library(velmor_pch_test OBJECT "${CMAKE_SOURCE_DIR}/cmake/pch/anchor.cpp")
  target_link_libraries(velmor_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
  target_precompile_headers(velmor_pch_test PRIVATE ${VELMOR_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# Every C++ target under DIR (recursively) reuses a shared header: the test
# one when it links GoogleTest itself, the program one otherwise.
function(velmor_apply_pch dir)
  if(NOT VELMOR_PCH)
    return()
  endif()
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    if(target MATCHES "^velmor_pch_(lib|test)$")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(disabled ${target} DISABLE_PRECOMPILE_HEADERS)
    if(disabled)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(NOT sources)
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links AND ("GTest::gtest" IN_LIST links OR "GTest::gtest_main" IN_LIST links))
      target_precompile_headers(${target} REUSE_FROM velmor_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM velmor_pch_lib)
    endif()
  endforeach()
  get_property(children DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    velmor_apply_pch("${child}")
  endforeach()
endfunction()
