# A tiny program that writes one entry, run under other names to check the source tag.
add_executable(logger_probe "${CMAKE_CURRENT_LIST_DIR}/logger_probe.cpp")
target_link_libraries(logger_probe PRIVATE velmor_logger)

velmor_test(logger_test SOURCES logger_test.cpp DEPS velmor_logger nlohmann_json::nlohmann_json)
target_compile_definitions(logger_test PRIVATE LOGGER_PROBE="$<TARGET_FILE:logger_probe>")
add_dependencies(logger_test logger_probe)
