velmor_library(velmor_core_json
  SOURCES json_text.cpp json_value.cpp json_record.cpp json_messages.cpp json_write.cpp
  DEPS velmor_core_base nlohmann_json::nlohmann_json)
