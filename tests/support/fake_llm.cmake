# Fake OpenAI-compatible and Anthropic servers on the fake HTTP server.
add_library(velmor_test_llm STATIC "${CMAKE_CURRENT_LIST_DIR}/fake_llm_servers.cpp")
target_include_directories(velmor_test_llm PUBLIC "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(velmor_test_llm PUBLIC velmor_test_http nlohmann_json::nlohmann_json PRIVATE GTest::gtest)
