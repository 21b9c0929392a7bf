# Shared precompiled headers. Most of a translation unit's compile time goes
# to parsing the standard library, nlohmann/json, fmt and GoogleTest, so these
# are parsed once per build: one header for the program's targets and one,
# adding GoogleTest, for every target under tests/. Each C++ target reuses
# one of the two (REUSE_FROM), so the build makes two precompiled headers in
# all. A target whose flags differ from its host's gets a -Winvalid-pch
# warning and parses the headers itself: slower, never wrong.
option(VELMOR_PCH "Reuse two shared precompiled headers in every C++ target" ON)

set(VELMOR_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
  <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <future> <limits> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <system_error> <thread>
  <tuple> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)

# velmor_pch_host(NAME [HEADERS ...] [DEPS ...]): a precompiled header with the
# common headers and HEADERS, compiled with the flags of the calling folder
# and of DEPS.
function(velmor_pch_host name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  if(NOT VELMOR_PCH)
    return()
  endif()
  add_library(${name} OBJECT "${CMAKE_SOURCE_DIR}/cmake/pch/anchor.cpp")
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json fmt::fmt ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${VELMOR_PCH_HEADERS} ${ARG_HEADERS})
  set_property(GLOBAL APPEND PROPERTY VELMOR_PCH_HOSTS ${name})
endfunction()

# Every C++ target under DIR (recursively) reuses a shared header: the test
# one (velmor_pch_test) below tests/, the program one (velmor_pch_lib)
# elsewhere.
function(velmor_apply_pch dir)
  if(NOT VELMOR_PCH)
    return()
  endif()
  get_property(hosts GLOBAL PROPERTY VELMOR_PCH_HOSTS)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    if(target IN_LIST hosts)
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
    get_target_property(source_dir ${target} SOURCE_DIR)
    string(FIND "${source_dir}/" "${CMAKE_SOURCE_DIR}/tests/" at)
    if(at EQUAL 0)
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

velmor_pch_host(velmor_pch_lib)
