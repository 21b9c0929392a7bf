# Sanitizer builds of the test suite (make sanitize, make sanitize-thread).
# VELMOR_SANITIZE names the sanitizers ("address,undefined" or "thread").
# Every library is then shared: statically linked, each sanitized test
# program would carry its own copy of everything it uses (tens of GB in all).
# All code is compiled position-independent, so the shared precompiled
# headers still fit every target.
set(VELMOR_SANITIZE "" CACHE STRING "Sanitizers of a sanitizer build: address,undefined or thread; empty: none")
if(VELMOR_SANITIZE)
  set(BUILD_SHARED_LIBS ON)
  add_compile_options(-fsanitize=${VELMOR_SANITIZE} -fno-omit-frame-pointer -fPIC)
  add_link_options(-fsanitize=${VELMOR_SANITIZE})
  # Line tables for the reports, without full debug information.
  set(CMAKE_CXX_FLAGS_DEV "-O1 -g1" CACHE STRING "" FORCE)
  set(CMAKE_C_FLAGS_DEV "-O1 -g1" CACHE STRING "" FORCE)
endif()
