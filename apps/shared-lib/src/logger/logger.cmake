velmor_library(velmor_logger SOURCES logger.cpp
               DEPS velmor_core_base nlohmann_json::nlohmann_json
               PRIVATE_DEPS velmor_utils_paths)
