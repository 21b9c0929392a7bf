# Paths only: the logger needs them, so this library must not log.
velmor_library(velmor_utils_paths SOURCES app_paths.cpp DEPS velmor_core_base)
# The configuration directory and its marker files (these log).
velmor_library(velmor_utils_markers SOURCES markers.cpp DEPS velmor_utils_paths PRIVATE_DEPS velmor_logger)
