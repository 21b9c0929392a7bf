velmor_library(velmor_core_process
  SOURCES process.cpp
  DEPS velmor_core_base velmor_core_async)
