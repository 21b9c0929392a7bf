velmor_library(velmor_utils_system_capabilities SOURCES system_capabilities.cpp
               DEPS nlohmann_json::nlohmann_json PRIVATE_DEPS velmor_core_base)
