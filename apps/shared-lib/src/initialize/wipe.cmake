velmor_library(velmor_initialize SOURCES wipe.cpp
               DEPS velmor_core_base
               PRIVATE_DEPS velmor_logger velmor_utils_paths)
