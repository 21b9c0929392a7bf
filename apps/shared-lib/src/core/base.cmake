velmor_library(velmor_core_base SOURCES result.cpp event_sink.cpp DEPS nlohmann_json::nlohmann_json)
